#include "vuq/runtime/program/work_directory.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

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

void remove_work_directory(const std::filesystem::path& path) {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

}  // namespace vuq::runtime
