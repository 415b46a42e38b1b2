#pragma once

// Decompression of SHF_COMPRESSED section contents. The output grows with what
// the stream really yields and stops at the recorded size, so a forged size
// never allocates more than the data produces.

#include <span>
#include <vector>

#include "vuq/elf/object.hpp"

namespace vuq::elf {

// Largest decompressed section accepted: far beyond a tile's memory.
inline constexpr u32 max_decompressed_section = 64u << 20;

ObjectResult<std::vector<u8>> inflate_zlib(std::span<const u8> stream, u32 size);
ObjectResult<std::vector<u8>> decompress_zstd(std::span<const u8> stream, u32 size);

}  // namespace vuq::elf
