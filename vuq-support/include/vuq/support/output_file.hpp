#pragma once

// A file written whole or not at all, where the destination allows it. What
// happens is decided on the destination itself, never on what a symbolic link
// there points to:
//
// - A name of one of the process's open descriptors ("/dev/stdout",
//   "/dev/stderr", "/dev/stdin", "/dev/fd/N", "/proc/self/fd/N",
//   "/proc/thread-self/fd/N", "/proc/{own pid}/fd/N", or a symbolic link whose
//   chain of targets reaches one of these names) is written through that
//   descriptor as it stands: at its position, with its flags (so a shell's
//   `>>` appends), nothing opened by name, truncated, created or renamed.
// - A missing file, a regular file or a symbolic link is replaced: the bytes
//   go to a new temporary file ".{name}.{16 hex digits}.tmp" created
//   exclusively in the destination's directory, and `commit` flushes it and
//   renames it over the destination, then flushes the directory. A replaced
//   regular file keeps its permission bits, and its owner and group where the
//   process may set them; a new file gets mode 0644 less the umask. Until the
//   rename, and on every failure, the destination is left as it was. A
//   symbolic link is replaced itself; what it points to is never touched.
// - A FIFO or character device that is itself the destination is opened and
//   written directly.
// - A directory ("Is a directory"), a block device or a socket ("Operation
//   not supported") is refused.
//
// A regular file that cannot be replaced is written in place, truncated
// first, with a warning (target "vuq_support") that the write is not atomic:
// when its directory refuses the temporary file for lack of permission, or
// when the rename is refused because the destination is a mount point or on
// another device. Nothing is ever created, renamed or removed in /dev or
// /proc: there a temporary file counts as refused for lack of permission.
//
// While a temporary file exists, SIGHUP, SIGINT and SIGTERM, when their
// action is the default one, remove it before the process ends as the signal
// would have ended it. An ignored signal stays ignored, and a signal with a
// handler of the program's keeps that handler.

#include <sys/stat.h>

#include <expected>
#include <filesystem>
#include <string>

#include "vuq/support/types.hpp"
#include "vuq/support/unique_fd.hpp"

namespace vuq {

class OutputFile {
  public:
    // How the bytes reach the destination.
    enum class Way : u8 {
        Replace,     // a temporary file renamed over the destination
        Direct,      // a FIFO or character device opened by name
        Descriptor,  // a copy of one of the process's descriptors
        InPlace,     // the existing regular file, truncated: not atomic
    };

    // Opens what the bytes go to, or gives the errno of the failure (ENOENT
    // for an empty destination, EBADF for a descriptor that is not open).
    static std::expected<OutputFile, int> create(const std::filesystem::path& destination);

    OutputFile(OutputFile&& other) noexcept;
    OutputFile& operator=(OutputFile&&) = delete;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    // Removes the temporary file unless it was committed.
    ~OutputFile();

    // Where the bytes go, written from its current position; owned by this
    // object.
    int fd() const { return fd_.get(); }
    // As decided by `create`; `commit` may turn Replace into InPlace.
    Way way() const { return way_; }

    // Finishes the write: for Replace, flushes the temporary file, renames it
    // over the destination and flushes the directory; for InPlace, flushes
    // the file; then closes it. Gives the errno of the first failure, after
    // which no temporary file is left.
    std::expected<void, int> commit();

  private:
    OutputFile(Way way, UniqueFd fd, std::filesystem::path destination)
        : fd_(std::move(fd)), destination_(std::move(destination)), way_(way) {}
    // `replaced`: the regular file replaced, whose owner and mode are kept.
    std::expected<void, int> create_temporary(const struct stat* replaced);
    void remove_temporary();
    void abandon();
    std::expected<void, int> replace();
    // After the rename failed with `reason`.
    std::expected<void, int> copy_in_place(int reason);

    UniqueFd fd_;
    std::filesystem::path destination_;
    Way way_;
    // For Replace: the destination's directory, whether it was opened for
    // reading (so it can be flushed), the destination's and the temporary
    // file's names in it, and the temporary file's place in the list that
    // the signal handler removes.
    UniqueFd directory_;
    bool directory_readable_ = false;
    std::string name_;
    std::string temporary_;
    int registration_ = -1;
    bool pending_ = true;  // `commit` has not run yet
};

}  // namespace vuq
