#pragma once

// Helpers for tests of destinations that are not regular files: a Unix-domain
// socket bound at a path, what a pipe or FIFO has been given, and a path
// whose text names /dev/stdout while the system finds an ordinary file.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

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
    std::vector<char> buffer(65536);
    for (ssize_t got; (got = ::read(fd, buffer.data(), buffer.size())) > 0;)
        text.append(buffer.data(), static_cast<std::size_t>(got));
    return text;
}

// A path through a link under `root` and enough ".." after it that its text,
// normalised, is "/dev/stdout"; the system goes up from where the link leads
// and finds `root`/dev/stdout, a directory of which is made here.
inline std::filesystem::path climb_to_named_stdout(const std::filesystem::path& root) {
    const auto levels = std::distance(root.begin(), root.end());
    std::filesystem::path deep = root;
    std::string climb = (root / "link").string();
    for (auto level = levels; level > 0; --level) {
        deep /= "d";
        climb += "/..";
    }
    std::filesystem::create_directories(deep);
    std::filesystem::create_directory_symlink(deep, root / "link");
    std::filesystem::create_directories(root / "dev");
    return climb + "/dev/stdout";
}

}  // namespace vuq::testing_support
