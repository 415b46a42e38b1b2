// The placeholders of closed standard descriptors, each case in a child
// process that closes some of its own first.

#include "vuq/support/standard_descriptors.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "child_process.hpp"
#include "system_call_filter.hpp"
#include "vuq/support/unique_fd.hpp"

namespace vuq {
namespace {

using testing_support::in_child;

constexpr int standard_descriptors[] = {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO};

// 0 when `fd` is a placeholder, else a status for the child to end with: a
// descriptor of a path only, kept by the programs the process starts, on
// which reads and writes fail as on a closed descriptor, which is no
// terminal and, where /proc names it (`named`), which its name there does
// not open again.
int placeholder_status(int fd, bool named) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || (flags & O_PATH) == 0)
        return 30;
    if (::fcntl(fd, F_GETFD) != 0)
        return 31;
    char byte = 0;
    if (::read(fd, &byte, 1) != -1 || errno != EBADF)
        return 32;
    if (::write(fd, "x", 1) != -1 || errno != EBADF)
        return 33;
    if (::isatty(fd) != 0)
        return 34;
    // Which error the open meets is the system's to pick (ENXIO for root,
    // EACCES for another user), so only that it fails is checked.
    const std::string name = fmt::format("/proc/self/fd/{}", fd);
    for (const int mode : {O_RDONLY, O_WRONLY}) {
        const UniqueFd again(::open(name.c_str(), mode | O_CLOEXEC));
        if (named && again)
            return 35;
    }
    return 0;
}

// Whether `status` describes the file that `fd` is open on now.
bool same_file(int fd, const struct stat& status) {
    struct stat now {};
    return ::fstat(fd, &now) == 0 && now.st_dev == status.st_dev && now.st_ino == status.st_ino;
}

// The status of a child that closes `closed`, has them held, and checks the
// placeholders and the descriptors left open: 0 when all is as it should be,
// 77 where no mount namespace can be made. Without /proc (`without_proc`),
// the child runs in a mount namespace whose /proc is an empty file system,
// where no name leads to a descriptor.
int held_status(const std::vector<int>& closed, bool without_proc) {
    return in_child([&] {
        struct stat before[3]{};
        for (const int fd : standard_descriptors) {
            if (::fstat(fd, &before[fd]) != 0)
                return 10;
        }
        if (without_proc && ::unshare(CLONE_NEWNS) != 0)
            return 77;
        if (without_proc && (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                             ::mount("tmpfs", "/proc", "tmpfs", 0, nullptr) != 0))
            return 11;
        for (const int fd : closed)
            ::close(fd);
        if (!hold_closed_standard_descriptors())
            return 20;
        for (const int fd : standard_descriptors) {
            const bool was_closed = std::ranges::find(closed, fd) != closed.end();
            if (!was_closed && !same_file(fd, before[fd]))
                return 21;
            if (const int placeholder = was_closed ? placeholder_status(fd, !without_proc) : 0)
                return placeholder;
        }
        // A file opened now takes none of their places.
        const UniqueFd opened(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        return opened.get() > STDERR_FILENO ? 0 : 22;
    });
}

TEST(StandardDescriptors, EachClosedOneIsHeldByAPlaceholderThatFailsAsAClosedOneDoes) {
    const struct {
        const char* name;
        std::vector<int> closed;
    } cases[] = {
        {"none", {}},
        {"standard input", {STDIN_FILENO}},
        {"standard output", {STDOUT_FILENO}},
        {"standard error", {STDERR_FILENO}},
        {"standard input and error", {STDIN_FILENO, STDERR_FILENO}},
        {"all three", {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(held_status(c.closed, false), 0);
    }
}

// Apart from the others: it needs a mount namespace, which an ordinary user
// may not make.
TEST(StandardDescriptors, WithoutProcEachClosedOneIsStillHeld) {
    const int status = held_status({STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}, true);
    if (status == 77)
        GTEST_SKIP() << "no permission to make a mount namespace";
    EXPECT_EQ(status, 0);
}

TEST(StandardDescriptors, APlaceholderThatCannotBeMadeIsAnErrorAndTheDescriptorStaysClosed) {
    const int status = in_child([] {
        if (const int filtered = testing_support::fail_placeholders())
            return filtered;
        ::close(STDIN_FILENO);
        const auto held = hold_closed_standard_descriptors();
        if (held || held.error() != EMFILE)
            return 20;
        return ::fcntl(STDIN_FILENO, F_GETFD) == -1 && errno == EBADF ? 0 : 21;
    });
    if (status == 77)
        GTEST_SKIP() << "no system call filter here";
    EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace vuq
