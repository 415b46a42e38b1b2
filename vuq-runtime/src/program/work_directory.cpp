#include "vuq/runtime/program/work_directory.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "program/file_error.hpp"
#include "vuq/runtime/program/environment.hpp"
#include "vuq/support/types.hpp"
#include "vuq/support/unique_fd.hpp"

namespace vuq::runtime {

namespace {

std::error_code last_error() {
    return {errno, std::generic_category()};
}

// Directories deeper than this in a work directory are left, and so is
// everything above them: the tools write only files there.
constexpr int deepest_removed = 16;

// The mount a directory is on: by its mount id where the system gives one
// (statx with STATX_MNT_ID, Linux 5.8 and later), which tells a bind mount
// of the same file system apart; else by its device, which tells only
// another file system: on an older kernel, or where statx is refused, as a
// system-call filter older than the call refuses it. Nothing when not even
// the device can be told.
struct Mount {
    u64 id = 0;
    bool by_id = false;
    dev_t device = 0;

    bool operator==(const Mount&) const = default;
};

std::optional<Mount> mount_of(int fd) noexcept {
    struct statx status {};
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &status) == 0) {
        const bool by_id = (status.stx_mask & STATX_MNT_ID) != 0;
        return Mount{.id = by_id ? status.stx_mnt_id : 0,
                     .by_id = by_id,
                     .device = ::makedev(status.stx_dev_major, status.stx_dev_minor)};
    }
    struct stat plain {};
    if (::fstat(fd, &plain) != 0)
        return std::nullopt;
    return Mount{.device = plain.st_dev};
}

// Calls `visit` with the name and type of each entry of directory `fd` but
// "." and "..", from its start; the error of a read that failed.
template <typename Visit>
std::error_code each_entry(int fd, Visit visit) noexcept {
    if (::lseek(fd, 0, SEEK_SET) != 0)
        return last_error();
    alignas(dirent64) char entries[2048];
    for (;;) {
        const ssize_t size = ::getdents64(fd, entries, sizeof entries);
        if (size < 0)
            return last_error();
        if (size == 0)
            return {};
        for (ssize_t at = 0; at < size;) {
            const auto* entry = reinterpret_cast<const dirent64*>(entries + at);
            at += entry->d_reclen;
            const std::string_view name = entry->d_name;
            if (name != "." && name != "..")
                visit(entry->d_name, entry->d_type);
        }
    }
}

std::error_code remove_entry(int at, const char* name, unsigned char type, int depth,
                             const Mount& mount) noexcept;

// Removes everything directory `fd` holds, on `mount` only; the first error,
// if any. Entries are read again from the start after each pass that removed
// some, since removing entries while they are read may skip others.
std::error_code empty_directory(int fd, int depth, const Mount& mount) noexcept {
    std::error_code first_error;
    for (bool removed = true; removed;) {
        removed = false;
        const std::error_code read = each_entry(fd, [&](const char* name, unsigned char type) {
            const std::error_code error = remove_entry(fd, name, type, depth, mount);
            if (!error)
                removed = true;
            else if (!first_error)
                first_error = error;
        });
        if (read)
            return read;
    }
    return first_error;
}

// Removes `name` in directory `at`, a directory with everything in it, and
// never follows a symbolic link nor enters a directory on another mount than
// `mount` (a mount point is not removed either: the system refuses it).
// Nothing here allocates, so that a run whose memory ran out can still clean
// up; a missing entry is no error.
std::error_code remove_entry(int at, const char* name, unsigned char type, int depth,
                             const Mount& mount) noexcept {
    if (type == DT_UNKNOWN) {
        // Unlinking tells a directory only after the checks of the directory
        // it is in, which may fail first.
        struct stat status {};
        if (::fstatat(at, name, &status, AT_SYMLINK_NOFOLLOW) != 0)
            return errno == ENOENT ? std::error_code() : last_error();
        type = S_ISDIR(status.st_mode) ? DT_DIR : DT_REG;
    }
    if (type != DT_DIR)
        return ::unlinkat(at, name, 0) == 0 || errno == ENOENT ? std::error_code() : last_error();
    std::error_code error;
    if (depth < deepest_removed) {
        const int fd = ::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            return errno == ENOENT ? std::error_code() : last_error();
        if (mount_of(fd) == mount)
            error = empty_directory(fd, depth + 1, mount);
        ::close(fd);
    }
    if (::unlinkat(at, name, AT_REMOVEDIR) != 0 && errno != ENOENT && !error)
        error = last_error();
    return error;
}

// Whether directory `fd` holds any entry but "." and "..", or the error of
// reading it.
std::error_code holds_entries(int fd, bool& found) noexcept {
    found = false;
    return each_entry(fd, [&](const char*, unsigned char) { found = true; });
}

// Whether `status` is that of the directory `device` and `inode` name.
bool is_directory(const struct stat& status, dev_t device, ino_t inode) noexcept {
    return S_ISDIR(status.st_mode) && status.st_dev == device && status.st_ino == inode;
}

RuntimeError no_longer_made(const std::filesystem::path& path) {
    return RuntimeError::message(fmt::format(
        "work directory {} is no longer the directory this run made", shown_path(path)));
}

// Whether `path` itself, not what a link there leads to, is that directory.
bool names_directory(const char* path, dev_t device, ino_t inode) noexcept {
    struct stat status {};
    return ::lstat(path, &status) == 0 && is_directory(status, device, inode);
}

}  // namespace

std::filesystem::path usual_work_directory_path() {
    const std::filesystem::path temporary = environment_path("TMPDIR").value_or("/tmp");
    return temporary / fmt::format("vuq-stack-gemm-{}", ::getpid());
}

Result<WorkDirectory> WorkDirectory::make(const std::filesystem::path& usual) {
    if (usual.has_parent_path()) {
        std::error_code ignored;
        std::filesystem::create_directories(usual.parent_path(), ignored);
    }
    // Only a directory that this call creates is the run's: an existing one
    // may be in use by another run, or kept by a failure for inspection.
    std::string made = usual.native();
    if (::mkdir(made.c_str(), 0700) != 0) {
        if (const int error = errno; error != EEXIST)
            return std::unexpected(file_error("create work directory", usual, error));
        made += "-XXXXXX";
        const std::string pattern = made;
        if (::mkdtemp(made.data()) == nullptr) {
            const int error = errno;
            return std::unexpected(file_error("create work directory", pattern, error));
        }
    }
    UniqueFd held(::open(made.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat status {};
    if (!held || ::fstat(held.get(), &status) != 0) {
        const int error = errno;
        return std::unexpected(file_error("open work directory", made, error));
    }
    // What was made is empty: anything else at the name by now was put there
    // by another process, and is neither used nor removed.
    bool found = false;
    if (const std::error_code error = holds_entries(held.get(), found))
        return std::unexpected(file_error("open work directory", made, error.value()));
    if (found)
        return std::unexpected(no_longer_made(made));
    return WorkDirectory(std::move(made), std::move(held), status.st_dev, status.st_ino);
}

Result<void> WorkDirectory::check() const {
    struct stat status {};
    if (::lstat(path_.c_str(), &status) != 0)
        return std::unexpected(file_error("inspect work directory", path_, errno));
    if (!is_directory(status, device_, inode_))
        return std::unexpected(no_longer_made(path_));
    return {};
}

bool WorkDirectory::holds(const std::filesystem::path& path) const {
    const std::filesystem::path last = path.filename();
    if (last.empty() || last == "." || last == "..")
        return false;
    const std::filesystem::path parent = path.parent_path();
    UniqueFd at(::open(parent.empty() ? "." : parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    // Up through "..", as the system resolves it, to the root, whose ".." is
    // itself.
    for (struct stat status{}; at && ::fstat(at.get(), &status) == 0;) {
        if (is_directory(status, device_, inode_))
            return true;
        UniqueFd up(::openat(at.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
        struct stat above {};
        if (!up || ::fstat(up.get(), &above) != 0 ||
            (above.st_dev == status.st_dev && above.st_ino == status.st_ino))
            return false;
        at = std::move(up);
    }
    return false;
}

std::error_code WorkDirectory::remove() noexcept {
    struct stat status {};
    if (::lstat(path_.c_str(), &status) != 0)
        return errno == ENOENT || errno == ENOTDIR ? std::error_code() : last_error();
    // Anything else at the name (a file, a link, another directory) is left
    // alone, and so is the directory made, wherever it went.
    if (!is_directory(status, device_, inode_))
        return {};
    const std::optional<Mount> mount = mount_of(held_.get());
    if (!mount)
        return last_error();
    std::error_code error = empty_directory(held_.get(), 1, *mount);
    // Asked again just before the name goes: it may have been given to
    // another directory while this one was emptied.
    if (names_directory(path_.c_str(), device_, inode_) &&
        ::unlinkat(AT_FDCWD, path_.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT && !error)
        error = last_error();
    return error;
}

}  // namespace vuq::runtime
