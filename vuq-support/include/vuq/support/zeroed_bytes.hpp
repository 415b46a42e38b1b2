#pragma once

// A zeroed byte buffer whose size comes from outside input, such as a
// package: memory that cannot be had for it is the caller's failure to
// report, with its own words, not an exception.

#include <new>
#include <optional>
#include <vector>

#include "vuq/support/types.hpp"

namespace vuq {

// `size` zero bytes, or nothing when they cannot be allocated.
inline std::optional<std::vector<u8>> zeroed_bytes(u64 size) {
    if (size > std::vector<u8>().max_size())
        return std::nullopt;
    try {
        return std::vector<u8>(static_cast<usize>(size));
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}

}  // namespace vuq
