#pragma once

// A file written whole or not at all. The bytes go to a new temporary file
// beside the destination, created exclusively (so never through a symbolic
// link planted there) with mode 0644 less the umask; `commit` flushes it to
// disk and renames it over the destination. Until then, and on every failure,
// an existing destination is left as it was, and the temporary file is removed
// when its owner goes. A destination that is a symbolic link is replaced
// itself; the file it points to is never touched.
//
// An existing destination that is not a regular file or a directory (a
// character device such as /dev/stdout, a FIFO) cannot be replaced by a
// rename: it is opened and written directly, as the user named it.

#include <sys/types.h>

#include <expected>
#include <filesystem>

#include "vuq/support/unique_fd.hpp"

namespace vuq {

class OutputFile {
  public:
    // Opens the file the bytes go to, or gives the errno of the failure.
    static std::expected<OutputFile, int> create(const std::filesystem::path& destination);

    OutputFile(OutputFile&& other) noexcept;
    OutputFile& operator=(OutputFile&&) = delete;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    // Removes the temporary file unless it was committed.
    ~OutputFile();

    // Where the bytes go; owned by this object.
    int fd() const { return fd_.get(); }
    // The temporary file, or the destination when it is written directly.
    const std::filesystem::path& path() const { return path_; }
    bool direct() const { return direct_; }

    // Flushes and closes the file and renames it over the destination (for a
    // direct destination: closes it). Gives the errno of the first failure,
    // after which the temporary file is gone.
    std::expected<void, int> commit();

  private:
    OutputFile(UniqueFd fd, std::filesystem::path destination, std::filesystem::path path,
               bool direct)
        : fd_(std::move(fd)),
          destination_(std::move(destination)),
          path_(std::move(path)),
          direct_(direct) {}
    void abandon();

    UniqueFd fd_;
    std::filesystem::path destination_;
    std::filesystem::path path_;
    bool direct_ = false;
    bool pending_ = true;  // a temporary file that is still to be renamed or removed
};

}  // namespace vuq
