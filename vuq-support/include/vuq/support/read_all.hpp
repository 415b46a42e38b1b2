#pragma once

// Reading a whole file through its descriptor with plain reads: a file stream
// throws when the path names a directory, and callers report every failure as
// a value of their own. Every read has an upper bound, so an endless source
// (a character device, a pipe that never closes) cannot fill memory.

#include <expected>
#include <vector>

#include "vuq/support/types.hpp"

namespace vuq {

// Every byte from the descriptor's position to its end, or the errno of the
// read that failed (interrupted reads are retried). More than `limit` bytes
// give EFBIG, which read(2) never reports itself: a regular file that is too
// long at once, any other source as soon as its bytes pass the limit.
std::expected<std::vector<u8>, int> read_all(int fd, u64 limit);

}  // namespace vuq
