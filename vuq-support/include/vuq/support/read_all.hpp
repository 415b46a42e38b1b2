#pragma once

// Reading a whole file through its descriptor with plain reads: a file stream
// throws when the path names a directory, and callers report every failure as
// a value of their own.

#include <expected>
#include <vector>

#include "vuq/support/types.hpp"

namespace vuq {

// Every byte from the descriptor's position to its end, or the errno of the
// read that failed (interrupted reads are retried).
std::expected<std::vector<u8>, int> read_all(int fd);

}  // namespace vuq
