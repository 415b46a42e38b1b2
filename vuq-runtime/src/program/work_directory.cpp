#include "vuq/runtime/program/work_directory.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include <fmt/format.h>

#include "program/file_error.hpp"
#include "vuq/runtime/program/environment.hpp"

namespace vuq::runtime {

namespace {

RuntimeError refused(const std::filesystem::path& path, std::string_view why) {
    return RuntimeError::message(
        fmt::format("refusing work directory {}: {}", shown_path(path), why));
}

// An existing entry is ours only if it is a directory itself (not a link to
// one), owned by this user and closed to everyone else.
Result<void> check_existing(const std::filesystem::path& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0)
        return std::unexpected(file_error("inspect work directory", path, errno));
    if (S_ISLNK(status.st_mode))
        return std::unexpected(refused(path, "it is a symbolic link"));
    if (!S_ISDIR(status.st_mode))
        return std::unexpected(refused(path, "it exists and is not a directory"));
    if (status.st_uid != ::geteuid())
        return std::unexpected(refused(path, "it belongs to another user"));
    if ((status.st_mode & (S_IRWXG | S_IRWXO)) != 0)
        return std::unexpected(refused(path, "other users have access to it"));
    return {};
}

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

}  // namespace

std::filesystem::path work_directory_path() {
    const std::filesystem::path temporary = environment_path("TMPDIR").value_or("/tmp");
    return temporary / fmt::format("vuq-stack-gemm-{}", ::getpid());
}

Result<void> prepare_work_directory(const std::filesystem::path& path) {
    if (path.has_parent_path()) {
        std::error_code ignored;
        std::filesystem::create_directories(path.parent_path(), ignored);
    }
    if (::mkdir(path.c_str(), 0700) == 0)
        return {};
    const int error = errno;
    if (error != EEXIST)
        return std::unexpected(file_error("create work directory", path, error));
    return check_existing(path);
}

std::error_code remove_work_directory(const std::filesystem::path& path) noexcept {
    return remove_entry(AT_FDCWD, path.c_str(), DT_UNKNOWN, 0);
}

}  // namespace vuq::runtime
