#pragma once

// A file written whole or not at all, where the destination allows it. What
// happens is decided on the destination itself, never on what a symbolic link
// there points to; the directories on the way are resolved as the system
// resolves them (a ".." after a linked directory goes up from its target).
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
//   renames it over the destination, then flushes the directory when it may
//   be read (a failure of that last flush is a warning: the file is replaced
//   by then). A replaced regular file keeps its extended attributes, its
//   POSIX ACL among them, and exactly those, its permission bits (not
//   set-user-ID, set-group-ID or sticky), and its owner and group where the
//   process may set them; a new file gets mode 0644 less the umask. Until
//   the rename, and on every failure, the destination is left as it was. A
//   symbolic link is replaced itself; what it points to is never touched.
// - A FIFO or character device that is itself the destination is opened and
//   written directly.
// - A directory or a missing name with a trailing slash ("Is a directory"),
//   any other file with one ("Not a directory"), a block device or a socket
//   ("Operation not supported") is refused.
//
// A regular file that cannot be replaced is written in place, truncated
// first, with a warning (target "vuq_support") that the write is not atomic
// and why: when its directory refuses the temporary file (no permission, a
// read-only file system) or is append-only or immutable, when its extended
// attributes cannot be read or given to the temporary file, or when the
// rename is refused (no permission, as in a sticky directory; a mount point;
// another device). A temporary file that then cannot be removed is named in
// the warning. Nothing is ever created, renamed or removed in the file
// systems mounted on /dev and /proc themselves (others below them, such as
// /dev/shm, are ordinary): there a temporary file counts as refused for lack
// of permission.
//
// While a temporary file exists, the signals that end the process by default
// and that another process or a limit can send (SIGHUP, SIGINT, SIGQUIT,
// SIGTERM, SIGPIPE, SIGALRM, SIGUSR1, SIGUSR2, SIGXCPU, SIGXFSZ, SIGVTALRM,
// SIGPROF and SIGPOLL), when their action is the default one, remove it
// before the process ends as the signal would have ended it: with the same
// status, and a core dump where the signal makes one. An ignored signal stays
// ignored, and a signal with a handler of the program's keeps that handler.
// Signals that mean a crash (SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT,
// SIGTRAP, SIGSYS) are left alone.

#include <sys/stat.h>

#include <expected>
#include <filesystem>
#include <optional>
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
    // for an empty destination, EBADF for a descriptor that is not open or
    // is open as a path only, as the placeholder of a closed standard
    // descriptor is).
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
    // Makes the temporary file for a destination that is missing or a link,
    // or a `regular` file. Gives nothing when it is ready, or why the
    // regular file is to be written in place instead.
    std::expected<std::optional<int>, int> start_replacing(bool regular);
    std::expected<void, int> create_temporary(mode_t mode);
    // Whether the temporary file, if any, was removed.
    bool remove_temporary();
    void abandon();
    std::expected<void, int> replace();
    // After the rename was refused for `reason`.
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
