#pragma once

#include <span>
#include <vector>

#include "vuq/package/error.hpp"

namespace vuq::package {

// Compression level of package blobs.
inline constexpr int blob_compression_level = 3;

// One zstd frame of `bytes`; Io with the compressor's error on failure.
Result<std::vector<u8>> compress_blob(std::span<const u8> bytes);

// The content of the zstd data `frames`, which must fit in `capacity` bytes;
// shorter content is returned at its real length. Io with the decompressor's
// error when it does not fit or does not decode.
Result<std::vector<u8>> decompress_blob(std::span<const u8> frames, u64 capacity);

}  // namespace vuq::package
