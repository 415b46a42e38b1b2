#pragma once

// Helpers for tests of what a replaced file keeps and of directories that
// refuse changes: an extended attribute read whole, an ACL entry set by the
// system's own tool, and an inode flag (append-only, immutable) held on a
// directory for a scope.

#include <fcntl.h>
#include <linux/fs.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "vuq/support/unique_fd.hpp"

extern char** environ;

namespace vuq::testing_support {

// The value of the attribute `name` of `path` itself (a link is not
// followed), or nothing when it has none.
inline std::optional<std::string> attribute(const std::filesystem::path& path, const char* name) {
    const ssize_t size = ::lgetxattr(path.c_str(), name, nullptr, 0);
    if (size < 0)
        return std::nullopt;
    std::string value(static_cast<std::size_t>(size), '\0');
    if (::lgetxattr(path.c_str(), name, value.data(), value.size()) != size)
        return std::nullopt;
    return value;
}

// Whether `setfacl -m {entries}` (with `-d` for a directory's default ACL)
// set the entries on `path`: false where the tool or the file system's ACLs
// are missing.
inline bool set_acl(const std::filesystem::path& path, const std::string& entries,
                    bool as_default = false) {
    std::string program = "setfacl";
    std::string modify = as_default ? "-dm" : "-m";
    std::string argument = entries;
    std::string target = path.string();
    char* argv[] = {program.data(), modify.data(), argument.data(), target.data(), nullptr};
    pid_t pid = 0;
    if (::posix_spawnp(&pid, "setfacl", nullptr, nullptr, argv, environ) != 0)
        return false;
    int status = 0;
    return ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// An inode flag (FS_APPEND_FL, FS_IMMUTABLE_FL) set on a directory for the
// life of this object; not held where the file system lacks such flags or the
// process may not set them.
class DirectoryFlag {
  public:
    DirectoryFlag(const std::filesystem::path& directory, int flag)
        : fd_(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)), flag_(flag) {
        held_ = change(true);
    }
    ~DirectoryFlag() { release(); }
    DirectoryFlag(const DirectoryFlag&) = delete;
    DirectoryFlag& operator=(const DirectoryFlag&) = delete;

    bool held() const { return held_; }
    void release() {
        if (held_)
            held_ = !change(false);
    }

  private:
    bool change(bool set) {
        int flags = 0;
        if (!fd_ || ::ioctl(fd_.get(), FS_IOC_GETFLAGS, &flags) != 0)
            return false;
        flags = set ? flags | flag_ : flags & ~flag_;
        return ::ioctl(fd_.get(), FS_IOC_SETFLAGS, &flags) == 0;
    }

    UniqueFd fd_;
    int flag_;
    bool held_ = false;
};

}  // namespace vuq::testing_support
