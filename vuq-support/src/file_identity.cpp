/*
 * Identifies files by device and inode, so that a destination can be checked against a file
 * already open or read. Only regular files get an identity from an open descriptor or a read. A
 * destination gets one from stat or lstat, or, when it does not exist, a path whose directory is
 * made real. output_reaches uses these to report whether a destination is the given file, through
 * a descriptor it names or by name.
 */
#include "vuq/support/file_identity.hpp"

#include <sys/stat.h>

#include <system_error>

#include "descriptor_name.hpp"

namespace vuq {

namespace {

std::optional<FileIdentity> regular_file(const struct stat& status) {
    if (!S_ISREG(status.st_mode))
        return std::nullopt;
    return FileIdentity{.device = status.st_dev, .inode = status.st_ino, .path = {}};
}

}  // namespace

std::optional<FileIdentity> file_identity(const std::filesystem::path& path, FileUse use) {
    if (path.empty() || named_descriptor(path))
        return std::nullopt;
    struct stat status {};
    // Read follows links, so the identity is the link's target; Written uses lstat, so the
    // identity is the link itself.
    const int found =
        use == FileUse::Read ? ::stat(path.c_str(), &status) : ::lstat(path.c_str(), &status);
    if (found == 0) {
        // FIFOs and character devices get no identity, so they never compare equal to any file.
        if (S_ISFIFO(status.st_mode) || S_ISCHR(status.st_mode))
            return std::nullopt;
        return FileIdentity{.device = status.st_dev, .inode = status.st_ino, .path = {}};
    }
    // A directory that does not resolve either: the path as written, made
    // absolute and normal, is the best name left.
    if (const auto resolved = with_real_directory(path))
        return FileIdentity{.path = resolved->native()};
    std::error_code error;
    return FileIdentity{.path = std::filesystem::absolute(path, error).lexically_normal().native()};
}

std::optional<FileIdentity> open_file_identity(int fd) {
    struct stat status {};
    if (::fstat(fd, &status) != 0)
        return std::nullopt;
    return regular_file(status);
}

std::optional<FileIdentity> read_file_identity(const std::filesystem::path& path) {
    struct stat status {};
    if (path.empty() || ::stat(path.c_str(), &status) != 0)
        return std::nullopt;
    return regular_file(status);
}

OutputReach output_reaches(const std::filesystem::path& destination, const FileIdentity& file) {
    if (const std::optional<int> named = named_descriptor(destination))
        return open_file_identity(*named) == file ? OutputReach::Descriptor : OutputReach::Apart;
    // A link destination is compared under both readings, as the link itself and as what it leads
    // to; either match counts as ByName.
    return file_identity(destination, FileUse::Written) == file ||
                   file_identity(destination, FileUse::Read) == file
               ? OutputReach::ByName
               : OutputReach::Apart;
}

}  // namespace vuq
