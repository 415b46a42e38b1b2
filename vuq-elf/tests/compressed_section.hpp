#pragma once

// The data of compressed sections, for tests and fuzz seeds: a 12-byte header
// (compression kind, decompressed size, alignment), then a zlib or zstd stream.

#include <zlib.h>
#include <zstd.h>

#include <span>
#include <vector>

#include "vuq/elf/object.hpp"
#include "vuq/support/le.hpp"
#include "vuq/support/types.hpp"

namespace vuq::elf::testing {

// `plain` compressed as `kind` (elfcompress_zlib or elfcompress_zstd).
inline std::vector<u8> compress_stream(u32 kind, std::span<const u8> plain) {
    std::vector<u8> stream;
    if (kind == elfcompress_zlib) {
        uLongf size = compressBound(plain.size());
        stream.resize(size);
        compress(stream.data(), &size, plain.data(), plain.size());
        stream.resize(size);
    } else {
        stream.resize(ZSTD_compressBound(plain.size()));
        stream.resize(ZSTD_compress(stream.data(), stream.size(), plain.data(), plain.size(), 3));
    }
    return stream;
}

// The section data: the header recording `size` and `alignment`, then `stream`.
inline std::vector<u8> compressed_section_data(u32 kind, u32 size, u32 alignment,
                                               std::span<const u8> stream) {
    std::vector<u8> data;
    append_le32(data, kind);
    append_le32(data, size);
    append_le32(data, alignment);
    data.insert(data.end(), stream.begin(), stream.end());
    return data;
}

}  // namespace vuq::elf::testing
