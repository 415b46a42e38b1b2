#include "vuq/support/standard_descriptors.hpp"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "vuq/support/try.hpp"
#include "vuq/support/unique_fd.hpp"

namespace vuq {

namespace {

// A descriptor of a path only (O_PATH), on which reads and writes fail with
// EBADF. Its file is an anonymous one, which /proc cannot open again by the
// descriptor's name: a path to a real file there would open that file.
std::expected<UniqueFd, int> placeholder() {
    const UniqueFd anonymous(::eventfd(0, EFD_CLOEXEC));
    if (!anonymous)
        return std::unexpected(errno);
    // Made without allocating: nothing here may throw.
    char name[32];
    std::snprintf(name, sizeof name, "/proc/self/fd/%d", anonymous.get());
    UniqueFd place(::open(name, O_PATH | O_CLOEXEC));
    // Without /proc no name leads to a descriptor, and any path will do.
    if (!place && errno == ENOENT)
        place.reset(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!place)
        return std::unexpected(errno);
    return place;
}

}  // namespace

std::expected<void, int> hold_closed_standard_descriptors() {
    for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
            continue;
        VUQ_TRY_ASSIGN(const UniqueFd place, placeholder());
        // Without close-on-exec: a program started from here finds the
        // descriptor held as this one does.
        if (::dup2(place.get(), fd) < 0)
            return std::unexpected(errno);
    }
    return {};
}

}  // namespace vuq
