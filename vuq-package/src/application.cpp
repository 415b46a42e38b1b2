/*
 * Lays out part of Application in memory. add_blob stores each distinct byte content once, keyed
 * by its SHA-256 in `blob_indices`. tile_image lays one tile's segments, in list order, over a
 * zero-filled buffer that starts at the tile's lowest segment address. hex_digest formats a digest
 * as text.
 */
#include "vuq/package/application.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cassert>
#include <optional>

#include "segment_bounds.hpp"
#include "sha256.hpp"
#include "vuq/support/hex.hpp"
#include "vuq/support/log.hpp"

namespace vuq::package {

u64 Application::add_blob(std::vector<u8> bytes) {
    const Digest digest = sha256(bytes);
    // Equal bytes give an equal digest, so a repeated blob returns its first position and `blobs`
    // never holds the same content twice.
    if (const auto found = blob_indices.find(digest); found != blob_indices.end()) {
        // Checked only in debug builds. It catches a `blobs` list that was changed without going
        // through add_blob, which leaves `blob_indices` pointing at other bytes.
        assert(found->second < blobs.size() && blobs[found->second].bytes == bytes);
        return found->second;
    }
    const u64 position = blobs.size();
    blobs.push_back(Blob{digest, std::move(bytes)});
    blob_indices.emplace(digest, position);
    return position;
}

Result<std::vector<u8>> Application::tile_image(u32 physical_tile) const {
    const auto tile = std::ranges::find(tiles, physical_tile, &TileImage::physical_tile);
    if (tile == tiles.end()) {
        return std::unexpected(
            PackageError::invalid(fmt::format("unknown tile {}", physical_tile)));
    }
    // This refusal has to come before the minimum below, because std::ranges::min of an empty
    // range is undefined.
    if (tile->segments.empty()) {
        return std::unexpected(PackageError::invalid("tile has no loadable segments"));
    }
    // The loader validates first; the checks below only keep a package that
    // skipped validation from reaching outside its blobs or the tile window.
    for (const Segment& segment : tile->segments) {
        if (!segment_fits(segment, blobs)) {
            return std::unexpected(
                PackageError::invalid(fmt::format("invalid segment on tile {}", physical_tile)));
        }
    }
    // The image spans from the lowest segment start to the furthest segment end. For segments at
    // 0x4c000 (0x800 bytes) and 0xa0000 (0x10 bytes), load_base is 0x4c000 and length is 0xa0000 -
    // 0x4c000 + 0x10 = 0x54010. Gaps between segments stay zero.
    const u32 load_base = std::ranges::min(tile->segments, {}, &Segment::address).address;
    u32 length = 0;
    for (const Segment& segment : tile->segments) {
        length = std::max(length, segment.address - load_base + segment.memory_size);
    }
    std::vector<u8> image(length, 0);
    VUQ_TRACE(
        "vuq_package", "reconstructing tile image", log::Field("physical_tile", physical_tile),
        log::Field("load_base", hex_address(load_base)), log::Field("image_bytes", image.size()));
    // Only `file_size` bytes are copied, so the rest of `memory_size` keeps its zeros. Where
    // segments overlap, a later segment overwrites an earlier one. An empty segment copies
    // nothing.
    for (const Segment& segment : tile->segments) {
        const auto& bytes = blobs[segment.blob].bytes;
        const auto from = bytes.begin() + static_cast<std::ptrdiff_t>(segment.blob_offset);
        std::copy(from, from + segment.file_size, image.begin() + (segment.address - load_base));
    }
    return image;
}

std::string hex_digest(const Digest& digest) {
    return hex_bytes(digest);
}

}  // namespace vuq::package
