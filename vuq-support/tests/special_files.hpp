#pragma once

// Helpers for tests of destinations that are not regular files: a Unix-domain
// socket bound at a path, and what a pipe or FIFO has been given.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "vuq/support/unique_fd.hpp"

namespace vuq::testing_support {

// The socket bound at `path` (short enough for a socket address), or an
// empty descriptor when it cannot be made.
inline UniqueFd bind_unix_socket(const std::filesystem::path& path) {
    UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    if (!socket || path.native().size() >= sizeof address.sun_path)
        return UniqueFd();
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.native().size());
    if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
        return UniqueFd();
    return socket;
}

// Everything read from `fd` until a read gives nothing: what a non-blocking
// descriptor holds without waiting, or a blocking one up to its end.
inline std::string read_available(int fd) {
    std::string text;
    char buffer[65536];
    for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(got));
    return text;
}

}  // namespace vuq::testing_support
