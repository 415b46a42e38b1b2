#include "blob_codec.hpp"

#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <memory>

#include "vuq/support/try.hpp"

namespace vuq::package {
namespace {

std::unexpected<PackageError> zstd_error(usize code) {
    return std::unexpected(PackageError::io(ZSTD_getErrorName(code)));
}

std::unexpected<PackageError> zstd_error(ZSTD_ErrorCode code) {
    return std::unexpected(PackageError::io(ZSTD_getErrorString(code)));
}

struct FreeDctx {
    void operator()(ZSTD_DCtx* ctx) const { ZSTD_freeDCtx(ctx); }
};

// First output buffer of a decompression: the recorded size of a blob comes
// from the file and may be far beyond its content, so the buffer grows with
// the content actually produced instead of being reserved whole.
constexpr usize initial_output = 64 * 1024;

}  // namespace

Result<std::span<const u8>> BlobCompressor::compress(std::span<const u8> bytes) {
    // Made at the first blob, so that a package without blobs needs none.
    if (!context_) {
        context_.reset(ZSTD_createCCtx());
        if (!context_)
            return zstd_error(ZSTD_error_memory_allocation);
    }
    const usize bound = ZSTD_compressBound(bytes.size());
    if (frame_.size() < bound)
        frame_.resize(bound);
    // Single-shot compression at a level sets every parameter afresh, so a
    // reused context gives the frame a fresh one gives.
    const usize size = ZSTD_compressCCtx(context_.get(), frame_.data(), bound, bytes.data(),
                                         bytes.size(), blob_compression_level);
    if (ZSTD_isError(size))
        return zstd_error(size);
    return std::span<const u8>(frame_.data(), size);
}

Result<std::vector<u8>> compress_blob(std::span<const u8> bytes) {
    BlobCompressor compressor;
    VUQ_TRY_ASSIGN(const std::span<const u8> frame, compressor.compress(bytes));
    return std::vector<u8>(frame.begin(), frame.end());
}

Result<std::vector<u8>> decompress_blob(std::span<const u8> frames, u64 capacity) {
    const std::unique_ptr<ZSTD_DCtx, FreeDctx> ctx(ZSTD_createDCtx());
    if (!ctx)
        return zstd_error(ZSTD_error_memory_allocation);
    // One byte of room beyond the capacity tells content that does not fit
    // from content that fills it exactly.
    const u64 limit = std::min<u64>(capacity, SIZE_MAX - 1) + 1;
    std::vector<u8> out;
    usize produced = 0;
    ZSTD_inBuffer in{frames.data(), frames.size(), 0};
    usize pending = 0;  // non-zero while a frame is unfinished
    while (in.pos < in.size || pending != 0) {
        if (produced == out.size()) {
            const u64 grown =
                std::max<u64>({initial_output, 16 * u64{frames.size()}, 2 * u64{out.size()}});
            out.resize(static_cast<usize>(std::min(limit, grown)));
        }
        ZSTD_outBuffer output{out.data(), out.size(), produced};
        const usize consumed_before = in.pos;
        pending = ZSTD_decompressStream(ctx.get(), &output, &in);
        if (ZSTD_isError(pending))
            return zstd_error(pending);
        const bool progress = output.pos != produced || in.pos != consumed_before;
        produced = output.pos;
        if (produced > capacity)
            return zstd_error(ZSTD_error_dstSize_tooSmall);
        if (!progress)
            break;
    }
    if (pending != 0)
        return zstd_error(ZSTD_error_srcSize_wrong);
    out.resize(produced);
    return out;
}

}  // namespace vuq::package
