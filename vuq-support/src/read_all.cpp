#include "vuq/support/read_all.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace vuq {

std::expected<std::vector<u8>, int> read_all(int fd, u64 limit) {
    std::vector<u8> bytes;
    struct stat status {};
    if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) {
        // A regular file says how much is left without being read.
        const off_t at = ::lseek(fd, 0, SEEK_CUR);
        if (at >= 0 && status.st_size > at) {
            const u64 left = static_cast<u64>(status.st_size - at);
            if (left > limit)
                return std::unexpected(EFBIG);
            bytes.reserve(static_cast<usize>(left));
        }
    }
    // On the heap: the program runs under small stack limits too.
    constexpr usize chunk_size = 64 * 1024;
    const auto chunk = std::make_unique_for_overwrite<u8[]>(chunk_size);
    for (;;) {
        // One byte past the limit is enough to know the source is too long.
        const u64 left = limit - bytes.size();
        const usize wanted = left < chunk_size ? static_cast<usize>(left) + 1 : chunk_size;
        const ssize_t n = ::read(fd, chunk.get(), wanted);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::unexpected(errno);
        if (n == 0)
            return bytes;
        if (static_cast<u64>(n) > limit - bytes.size())
            return std::unexpected(EFBIG);
        bytes.insert(bytes.end(), chunk.get(), chunk.get() + n);
    }
}

}  // namespace vuq
