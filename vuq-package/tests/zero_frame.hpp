#pragma once

// A zstd frame of zeros built by hand, small however large its content.

#include <algorithm>
#include <vector>

#include "vuq/support/types.hpp"

namespace vuq::package::testing {

// A zstd frame of `size` zero bytes (at least one) in blocks that each repeat
// one byte up to 128 KiB times: four bytes of frame per block, so 4 GiB of
// content take 128 KiB.
inline std::vector<u8> zero_frame(u64 size) {
    // Magic number; a descriptor with no content size, checksum or dictionary;
    // a window of 2^17 bytes, the largest block.
    std::vector<u8> frame = {0x28, 0xb5, 0x2f, 0xfd, 0x00, 0x38};
    constexpr u64 max_block = u64{1} << 17;
    while (size != 0) {
        const u64 block = std::min(size, max_block);
        size -= block;
        const u32 last = size == 0 ? 1 : 0;
        const u32 header = static_cast<u32>(block) << 3 | 1 << 1 | last;  // an RLE block
        frame.insert(frame.end(), {static_cast<u8>(header), static_cast<u8>(header >> 8),
                                   static_cast<u8>(header >> 16), 0x00});
    }
    return frame;
}

}  // namespace vuq::package::testing
