#pragma once

// A Unix-domain socket bound at a path, for tests of what is not a file.

#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>
#include <filesystem>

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

}  // namespace vuq::testing_support
