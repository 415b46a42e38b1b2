#include "vuq/support/read_all.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>

namespace vuq {

std::expected<std::vector<u8>, int> read_all(int fd) {
    std::vector<u8> bytes;
    std::array<u8, 64 * 1024> chunk;
    for (;;) {
        const ssize_t n = ::read(fd, chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::unexpected(errno);
        if (n == 0)
            return bytes;
        bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + n);
    }
}

}  // namespace vuq
