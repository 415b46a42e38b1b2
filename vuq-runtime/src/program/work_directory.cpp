#include "vuq/runtime/program/work_directory.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "program/file_error.hpp"
#include "vuq/runtime/program/environment.hpp"
#include "vuq/support/unique_fd.hpp"

namespace vuq::runtime {

namespace {

std::error_code last_error() {
    return {errno, std::generic_category()};
}

// Directories deeper than this in a work directory are left, and so is
// everything above them: the tools write only files there.
constexpr int deepest_removed = 16;

std::error_code remove_entry(int at, const char* name, unsigned char type, int depth) noexcept;

// Removes everything directory `fd` holds; the first error, if any. Entries
// are read again from the start after each pass that removed some, since
// removing entries while they are read may skip others.
std::error_code empty_directory(int fd, int depth) noexcept {
    std::error_code first_error;
    for (bool removed = true; removed;) {
        removed = false;
        if (::lseek(fd, 0, SEEK_SET) != 0)
            return last_error();
        alignas(dirent64) char entries[2048];
        for (;;) {
            const ssize_t size = ::getdents64(fd, entries, sizeof entries);
            if (size < 0)
                return last_error();
            if (size == 0)
                break;
            for (ssize_t at = 0; at < size;) {
                const auto* entry = reinterpret_cast<const dirent64*>(entries + at);
                at += entry->d_reclen;
                const std::string_view name = entry->d_name;
                if (name == "." || name == "..")
                    continue;
                const std::error_code error = remove_entry(fd, entry->d_name, entry->d_type, depth);
                if (!error)
                    removed = true;
                else if (!first_error)
                    first_error = error;
            }
        }
    }
    return first_error;
}

// Removes `name` in directory `at`, a directory with everything in it, and
// never follows a symbolic link. Nothing here allocates, so that a run whose
// memory ran out can still clean up; a missing entry is no error.
std::error_code remove_entry(int at, const char* name, unsigned char type, int depth) noexcept {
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
        error = empty_directory(fd, depth + 1);
        ::close(fd);
    }
    if (::unlinkat(at, name, AT_REMOVEDIR) != 0 && errno != ENOENT && !error)
        error = last_error();
    return error;
}

// Whether `status` is that of the directory `device` and `inode` name.
bool is_directory(const struct stat& status, dev_t device, ino_t inode) noexcept {
    return S_ISDIR(status.st_mode) && status.st_dev == device && status.st_ino == inode;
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
    return WorkDirectory(std::move(made), std::move(held), status.st_dev, status.st_ino);
}

Result<void> WorkDirectory::check() const {
    struct stat status {};
    if (::lstat(path_.c_str(), &status) != 0)
        return std::unexpected(file_error("inspect work directory", path_, errno));
    if (!is_directory(status, device_, inode_))
        return std::unexpected(RuntimeError::message(fmt::format(
            "work directory {} is no longer the directory this run made", shown_path(path_))));
    return {};
}

std::error_code WorkDirectory::remove() noexcept {
    struct stat status {};
    if (::lstat(path_.c_str(), &status) != 0)
        return errno == ENOENT || errno == ENOTDIR ? std::error_code() : last_error();
    // Anything else at the name (a file, a link, another directory) is left
    // alone, and so is the directory made, wherever it went.
    if (!is_directory(status, device_, inode_))
        return {};
    std::error_code error = empty_directory(held_.get(), 1);
    // Asked again just before the name goes: it may have been given to
    // another directory while this one was emptied.
    if (names_directory(path_.c_str(), device_, inode_) &&
        ::unlinkat(AT_FDCWD, path_.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT && !error)
        error = last_error();
    return error;
}

}  // namespace vuq::runtime
