#pragma once

// Helpers for tests of destinations that are not regular files: a Unix-domain
// socket bound at a path, what a pipe or FIFO has been given, a path whose
// text names /dev/stdout while the system finds an ordinary file, and a /dev
// of a test's own for descriptor names.

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "vuq/support/unique_fd.hpp"

namespace vuq::testing_support {

// The socket bound at `path`, or an empty descriptor when it cannot be made.
// A socket's address holds a path of at most 107 bytes; a longer one is bound
// through the name /proc gives a descriptor of its directory, so that the
// socket still lies at `path` however deep that directory is.
inline UniqueFd bind_unix_socket(const std::filesystem::path& path) {
    UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket)
        return UniqueFd();
    sockaddr_un address{};
    std::string name = path.native();
    UniqueFd directory;
    if (name.size() >= sizeof address.sun_path) {
        const std::filesystem::path parent =
            path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
        directory.reset(::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!directory)
            return UniqueFd();
        name = "/proc/self/fd/" + std::to_string(directory.get()) + "/" + path.filename().native();
        if (name.size() >= sizeof address.sun_path)
            return UniqueFd();
    }
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, name.c_str(), name.size());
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

// Gives the calling process, a child of the test's, a mount namespace of its
// own whose /dev holds only /dev/null and the names of descriptors (stdin,
// stdout, stderr and fd, links into /proc/self/fd), so that a test of those
// names never reaches the machine's own. 0 when it is made, else a status for
// the child to end with: 77 where no mount namespace can be made, 10 when
// the /dev cannot be.
inline int own_dev() {
    if (::unshare(CLONE_NEWNS) != 0)
        return 77;
    // The machine's /dev/null, still reached through this descriptor once a
    // file system covers /dev.
    const UniqueFd null(::open("/dev/null", O_PATH | O_CLOEXEC));
    if (!null || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755") != 0)
        return 10;
    const std::string null_name = "/proc/self/fd/" + std::to_string(null.get());
    const UniqueFd bound(::open("/dev/null", O_WRONLY | O_CREAT | O_CLOEXEC, 0666));
    if (!bound || ::mount(null_name.c_str(), "/dev/null", nullptr, MS_BIND, nullptr) != 0)
        return 10;
    const std::pair<const char*, const char*> links[] = {{"/proc/self/fd/0", "/dev/stdin"},
                                                         {"/proc/self/fd/1", "/dev/stdout"},
                                                         {"/proc/self/fd/2", "/dev/stderr"},
                                                         {"/proc/self/fd", "/dev/fd"}};
    for (const auto& [target, link] : links) {
        if (::symlink(target, link) != 0)
            return 10;
    }
    return 0;
}

}  // namespace vuq::testing_support
