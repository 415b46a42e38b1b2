/*
 * Decodes a zlib or zstd section stream into a vector whose final length must equal the recorded
 * size. Each decoder first refuses a size above max_decompressed_section. It then grows the output
 * one chunk at a time up to size + 1, so memory follows what the stream really yields. Each maps
 * the library's status to an ObjectError with a fixed message, and a stream that ends early, runs
 * past its size or fails to decode is refused.
 */
#include "decompress.hpp"

#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <memory>

#include "vuq/support/try.hpp"

namespace vuq::elf {

namespace {

// Output growth step; memory is only added as the decoder fills the previous step.
constexpr usize chunk = 64 * 1024;

ObjectError error(const char* text) {
    return ObjectError{text};
}

ObjectResult<void> check_size(u32 size) {
    if (size > max_decompressed_section) {
        return std::unexpected(error("decompressed size exceeds 64 MiB"));
    }
    return {};
}

// Grows `out` by at most one chunk without passing `size`.
usize grow(std::vector<u8>& out, u32 size) {
    const usize before = out.size();
    out.resize(std::min<usize>(size, before + chunk));
    return before;
}

}  // namespace

ObjectResult<std::vector<u8>> inflate_zlib(std::span<const u8> stream, u32 size) {
    VUQ_TRY(check_size(size));
    z_stream z{};
    if (inflateInit(&z) != Z_OK)
        return std::unexpected(error("zlib initialisation failed"));
    std::unique_ptr<z_stream, decltype(&inflateEnd)> guard(&z, inflateEnd);
    // zlib's input pointer is not const, but inflate only reads through it.
    z.next_in = const_cast<Bytef*>(stream.data());
    z.avail_in = static_cast<uInt>(stream.size());
    std::vector<u8> out;
    // One spare byte past the recorded size reveals a stream that is too long.
    const u32 limit = size + 1;
    for (;;) {
        const usize before = grow(out, limit);
        z.next_out = out.data() + before;
        z.avail_out = static_cast<uInt>(out.size() - before);
        const int rc = inflate(&z, Z_NO_FLUSH);
        // Trims the unwritten tail so the vector holds exactly the bytes decoded so far.
        out.resize(out.size() - z.avail_out);
        if (rc == Z_STREAM_END)
            break;
        // Checked before the status codes, so a stream that fills the spare byte without ending is
        // reported as too long.
        if (out.size() > size)
            return std::unexpected(error("zlib data exceeds its recorded size"));
        // Z_BUF_ERROR with input still left means only the output was full; with no input left,
        // the stream stopped before its end.
        if (rc == Z_BUF_ERROR && z.avail_in == 0) {
            return std::unexpected(error("zlib data is truncated"));
        }
        if (rc != Z_OK && rc != Z_BUF_ERROR)
            return std::unexpected(error("zlib data is corrupt"));
    }
    // The stream can end with fewer bytes than recorded, or exactly at the spare byte.
    if (out.size() != size) {
        return std::unexpected(error(out.size() > size
                                         ? "zlib data exceeds its recorded size"
                                         : "zlib data is shorter than its recorded size"));
    }
    return out;
}

ObjectResult<std::vector<u8>> decompress_zstd(std::span<const u8> stream, u32 size) {
    VUQ_TRY(check_size(size));
    std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> ctx(ZSTD_createDCtx(), ZSTD_freeDCtx);
    if (!ctx)
        return std::unexpected(error("zstd initialisation failed"));
    ZSTD_inBuffer in{stream.data(), stream.size(), 0};
    std::vector<u8> out;
    const u32 limit = size + 1;
    for (;;) {
        const usize before = grow(out, limit);
        ZSTD_outBuffer buffer{out.data() + before, out.size() - before, 0};
        // The result is 0 once a frame is fully decoded and flushed; any other non-error value
        // means more work remains.
        const usize rc = ZSTD_decompressStream(ctx.get(), &buffer, &in);
        out.resize(before + buffer.pos);
        if (ZSTD_isError(rc))
            return std::unexpected(error("zstd data is corrupt"));
        if (rc == 0)
            break;  // a whole frame decoded
        if (out.size() > size)
            return std::unexpected(error("zstd data exceeds its recorded size"));
        // Free output space while all input is consumed means the decoder still wanted more input
        // than the stream holds.
        if (in.pos == in.size && buffer.pos < buffer.size) {
            return std::unexpected(error("zstd data is truncated"));
        }
    }
    if (out.size() != size) {
        return std::unexpected(error(out.size() > size
                                         ? "zstd data exceeds its recorded size"
                                         : "zstd data is shorter than its recorded size"));
    }
    return out;
}

}  // namespace vuq::elf
