#pragma once

#include <zstd.h>

#include <memory>
#include <span>
#include <vector>

#include "vuq/package/error.hpp"

namespace vuq::package {

// Compression level of package blobs.
inline constexpr int blob_compression_level = 3;

// Compresses blob after blob with one compression context and one frame
// buffer: a package has thousands of blobs, most of them small, and a fresh
// context per blob would set up the compressor's tables for each. The frames
// are those of a fresh context.
class BlobCompressor {
  public:
    // One zstd frame of `bytes`, valid until the next call; Io with the
    // compressor's error on failure.
    Result<std::span<const u8>> compress(std::span<const u8> bytes);

  private:
    struct FreeContext {
        void operator()(ZSTD_CCtx* context) const { ZSTD_freeCCtx(context); }
    };
    std::unique_ptr<ZSTD_CCtx, FreeContext> context_;
    std::vector<u8> frame_;
};

// One zstd frame of `bytes`; Io with the compressor's error on failure.
Result<std::vector<u8>> compress_blob(std::span<const u8> bytes);

// The content of the zstd data `frames`, which must fit in `capacity` bytes;
// shorter content is returned at its real length. Io with the decompressor's
// error when it does not fit or does not decode.
Result<std::vector<u8>> decompress_blob(std::span<const u8> frames, u64 capacity);

}  // namespace vuq::package
