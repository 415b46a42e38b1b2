#pragma once

#include <span>

#include "vuq/package/application.hpp"
#include "vuq/support/checked.hpp"

namespace vuq::package {

// Whether `address` + `memory_size` fits in 32 bits.
inline bool segment_end_fits(const Segment& segment) {
    return checked_add(segment.address, segment.memory_size).has_value();
}

// The window and blob part of the segment rule: inside the tile memory window,
// no more file bytes than memory, and backed by an existing blob range. A
// blob range whose end does not even fit in 64 bits is not backed.
inline bool segment_fits(const Segment& segment, std::span<const Blob> blobs) {
    const auto end = checked_add(segment.address, segment.memory_size);
    if (!end || segment.address < tile_memory_base || *end > tile_memory_end ||
        segment.file_size > segment.memory_size || segment.blob >= blobs.size()) {
        return false;
    }
    const auto blob_end = checked_add<u64>(segment.blob_offset, segment.file_size);
    return blob_end && *blob_end <= blobs[segment.blob].bytes.size();
}

}  // namespace vuq::package
