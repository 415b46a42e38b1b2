#pragma once

// The GEMM program's work directory, where the SDK tools leave their outputs.
// Its usual name, "vuq-stack-gemm-{pid}" in the temporary directory, is not
// this run's alone: runs in PID namespaces over one TMPDIR get the same
// process id, and a failure keeps its directory for inspection under the id
// that a later run may get again. So a run works only in a directory that it
// has just created itself, exclusively and private (mode 0700): the usual
// name when nothing has it, else a new name beside it.
//
// The run holds that directory open. What the program makes there (the
// objects and the metadata) it makes through what it holds, anew and
// exclusively, and what it reads back it reads there without following a
// link. A directory that holds anything when it is opened just after it was
// made is not the run's (another one was put in its place in between), and
// the run fails. Removal empties what is held and stays on its mount: it
// never enters another one, told by the mount ID where the system gives it
// (Linux 5.8 and later), else by the device, which tells another file system
// but not a bind mount of the same one; and it removes the name only while
// it still leads to the directory made. So the program never makes a file
// in, or removes, a directory it did not make, whoever made it.
//
// The SDK tools are started as the SDK expects them, with the container's
// path under `path()`: they go wherever the name leads while they run. The
// program checks the name before and after each compile, so a name that
// leads elsewhere at either point stops the run. What it cannot tell apart:
// an empty directory put in its place between the two steps of making it,
// which is then taken for the run's; a name that another process of the same
// user (or root) points elsewhere during a compile and back before it ends,
// which makes the compiler driver write its container there and the dumper
// read one from there into the run's own files; and the container the tools
// read by name in the directory, which such a process could exchange between
// two tools.

#include <sys/types.h>

#include <filesystem>
#include <system_error>
#include <utility>

#include "vuq/runtime/error.hpp"
#include "vuq/support/unique_fd.hpp"

namespace vuq::runtime {

// The usual name: TMPDIR when set (even empty: the name alone, relative),
// else "/tmp", joined with "vuq-stack-gemm-" and the process id.
std::filesystem::path usual_work_directory_path();

// One directory that this run made, known by its identity (device and inode)
// as well as its name, so that whatever takes its name later is told apart.
class WorkDirectory {
  public:
    // Creates `usual` (its missing parents as usual) or, when that name is
    // taken by anything at all, "{usual}-XXXXXX" beside it with a fresh
    // suffix; either with mode 0700.
    static Result<WorkDirectory> make(const std::filesystem::path& usual);

    const std::filesystem::path& path() const { return path_; }
    // The directory made, held open: what the run works through.
    int fd() const { return held_.get(); }

    // Fails unless `path()` still names the directory made, so that no
    // message or tool names a directory that has taken its place.
    Result<void> check() const;

    // Whether the directory that holds `path`'s last component, as the system
    // resolves it, is the directory made or lies in it.
    bool holds(const std::filesystem::path& path) const;

    // Removes the directory made and everything in it, never following a
    // symbolic link nor entering another mount, when `path()` still names it;
    // anything else there is left alone, and so is a name that leads nowhere,
    // without error. It needs no memory, so a run whose memory ran out still
    // cleans up; the first error, if any, says why some of it is left.
    std::error_code remove() noexcept;

  private:
    WorkDirectory(std::filesystem::path path, UniqueFd held, dev_t device, ino_t inode)
        : path_(std::move(path)), held_(std::move(held)), device_(device), inode_(inode) {}

    std::filesystem::path path_;
    // Held open for the life of the run: while it is, no other directory can
    // get this inode number, so a comparison by number is a comparison of
    // directories; and the removal empties it through this descriptor.
    UniqueFd held_;
    dev_t device_;
    ino_t inode_;
};

}  // namespace vuq::runtime
