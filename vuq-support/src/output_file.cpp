#include "vuq/support/output_file.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "vuq/support/types.hpp"

namespace vuq {

namespace {

// Tries before giving up on names that another process holds already.
constexpr int temporary_name_attempts = 16;
// Leaves room for the suffix in a file name of at most 255 bytes.
constexpr std::size_t kept_name_bytes = 200;

bool written_directly(const struct stat& status) {
    return !S_ISREG(status.st_mode) && !S_ISDIR(status.st_mode);
}

// The destination itself, opened for writing without creating it, when it
// (or what a symbolic link there names) exists and is neither a regular file
// nor a directory.
std::expected<UniqueFd, int> open_direct(const std::filesystem::path& destination) {
    struct stat status {};
    if (::stat(destination.c_str(), &status) != 0 || !written_directly(status))
        return UniqueFd();
    UniqueFd fd(::open(destination.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC));
    if (!fd)
        return std::unexpected(errno);
    // Replaced in between by something a rename can take over: do that instead.
    if (::fstat(fd.get(), &status) != 0 || !written_directly(status))
        return UniqueFd();
    return fd;
}

// ".{name}.{16 hex digits}.tmp" in the destination's directory.
std::expected<std::filesystem::path, int> temporary_name(const std::filesystem::path& destination) {
    u64 random = 0;
    if (::getrandom(&random, sizeof random, 0) != sizeof random)
        return std::unexpected(errno == 0 ? EIO : errno);
    const std::string name = destination.filename().string().substr(0, kept_name_bytes);
    return destination.parent_path() / fmt::format(".{}.{:016x}.tmp", name, random);
}

}  // namespace

std::expected<OutputFile, int> OutputFile::create(const std::filesystem::path& destination) {
    if (destination.filename().empty())
        return std::unexpected(EISDIR);
    auto direct = open_direct(destination);
    if (!direct)
        return std::unexpected(direct.error());
    if (*direct)
        return OutputFile(*std::move(direct), destination, destination, true);
    for (int attempt = 0; attempt < temporary_name_attempts; ++attempt) {
        auto path = temporary_name(destination);
        if (!path)
            return std::unexpected(path.error());
        UniqueFd fd(
            ::open(path->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (fd)
            return OutputFile(std::move(fd), destination, *std::move(path), false);
        if (errno != EEXIST)
            return std::unexpected(errno);
    }
    return std::unexpected(EEXIST);
}

OutputFile::OutputFile(OutputFile&& other) noexcept
    : fd_(std::move(other.fd_)),
      destination_(std::move(other.destination_)),
      path_(std::move(other.path_)),
      direct_(other.direct_),
      pending_(std::exchange(other.pending_, false)) {}

OutputFile::~OutputFile() {
    abandon();
}

void OutputFile::abandon() {
    fd_.reset();
    if (pending_ && !direct_)
        ::unlink(path_.c_str());
    pending_ = false;
}

std::expected<void, int> OutputFile::commit() {
    if (!pending_)
        return std::unexpected(EBADF);
    const auto fail = [this](int error) -> std::expected<void, int> {
        abandon();
        return std::unexpected(error);
    };
    if (direct_) {
        pending_ = false;
        if (::close(fd_.release()) != 0 && errno != EINTR)
            return std::unexpected(errno);
        return {};
    }
    if (::fsync(fd_.get()) != 0)
        return fail(errno);
    if (::close(fd_.release()) != 0 && errno != EINTR)
        return fail(errno);
    if (::rename(path_.c_str(), destination_.c_str()) != 0)
        return fail(errno);
    pending_ = false;
    return {};
}

}  // namespace vuq
