#pragma once

// Which file a path names, so that a program can refuse two settings that
// name one file before it writes either: an output written over the file it
// is about to read, or two outputs of which only the last would survive; and
// which file an open descriptor or an output reaches, so that an output that
// is an input through a descriptor is refused too.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

#include "vuq/support/types.hpp"

namespace vuq {

// One file: an existing one by device and inode, one that does not exist yet
// by the path where it would be made.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    std::string path;  // empty for an existing file

    bool operator==(const FileIdentity&) const = default;
};

// How the file is reached.
enum class FileUse : u8 {
    Read,     // opened by name: a symbolic link is followed to its end
    Written,  // by `OutputFile`: a symbolic link there is replaced itself
};

// The file that `path` names when used so, whatever links and ".." its
// directory part goes through; a missing file by the real path of its
// directory and its name. Nothing for a stream, which is one file with
// nothing: a name of one of the process's descriptors, a FIFO or a character
// device; nothing for an empty path either.
std::optional<FileIdentity> file_identity(const std::filesystem::path& path, FileUse use);

// The regular file that `fd` is open on; nothing for any other kind of file
// or a descriptor that is not open.
std::optional<FileIdentity> open_file_identity(int fd);

// The regular file that opening `path` for reading opens, whatever links
// and names of descriptors (/dev/stdin, /dev/fd/N) lead to it; nothing for
// any other kind of file or nothing there.
std::optional<FileIdentity> read_file_identity(const std::filesystem::path& path);

// How an output reaches an existing file.
enum class OutputReach : u8 {
    Apart,       // not at all
    ByName,      // its name is the file's, or a symbolic link (or a chain of
                 // them) that leads to it: replaced itself, though whoever
                 // names the link means the file
    Descriptor,  // it names a descriptor of the process open on the file,
                 // which is written through
};

// Whether an output to `destination`, written as `OutputFile` writes it,
// would overwrite the existing regular `file` or stand for it, whatever links
// and ".." its directories go through.
OutputReach output_reaches(const std::filesystem::path& destination, const FileIdentity& file);

}  // namespace vuq
