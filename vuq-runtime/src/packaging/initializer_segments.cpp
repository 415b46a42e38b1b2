// Initializer segments. The initializers of a tile are merged by address
// range first and filled afterwards, so the result is the same whatever
// order the initializers came in: a shared byte is either equal in both
// initializers or a conflict, and the conflict names only the tile.
#include "vuq/runtime/packaging/initializer_segments.hpp"

#include <utility>

#include <fmt/format.h>

#include "vuq/runtime/packaging/tile_memory.hpp"
#include "vuq/support/checked.hpp"
#include "vuq/support/try.hpp"

namespace vuq::runtime {

namespace {

// What the bootloader is told about an initializer segment.
constexpr u32 initializer_segment_flags = 3;

Result<AddressRange> initializer_range(const InitializerKey& key, const std::vector<u8>& bytes) {
    VUQ_TRY_ASSIGN(const u32 length, narrow<u32>(bytes.size()));
    const std::optional<u32> end = checked_add(key.address, length);
    if (!end)
        return std::unexpected(RuntimeError::message("initializer range overflow"));
    return AddressRange{key.address, *end};
}

// Maximal unions of the tile's non-empty initializer ranges; touching ranges
// are joined.
Result<std::vector<AddressRange>> merged_ranges(const InitializerMap& initial, u16 logical) {
    std::vector<AddressRange> ranges;
    for (auto it = initial.lower_bound({logical, 0});
         it != initial.end() && it->first.tile == logical; ++it) {
        if (it->second.empty())
            continue;
        VUQ_TRY_ASSIGN(const AddressRange range, initializer_range(it->first, it->second));
        ranges.push_back(range);
    }
    return merge_ranges(std::move(ranges));
}

// The bytes of one merged range. Every initializer that starts inside it lies
// wholly inside it.
Result<std::vector<u8>> merged_bytes(const InitializerMap& initial, u16 logical,
                                     const AddressRange& merged) {
    const u32 size = merged.end - merged.start;
    std::vector<u8> bytes(size);
    std::vector<bool> initialized(size);
    for (auto it = initial.lower_bound({logical, merged.start});
         it != initial.end() && it->first.tile == logical && it->first.address < merged.end; ++it) {
        const std::vector<u8>& entry = it->second;
        const usize offset = it->first.address - merged.start;
        for (usize i = 0; i < entry.size(); ++i) {
            if (initialized[offset + i] && bytes[offset + i] != entry[i]) {
                return std::unexpected(RuntimeError::message(
                    fmt::format("conflicting initializers on tile {}", logical)));
            }
            bytes[offset + i] = entry[i];
            initialized[offset + i] = true;
        }
    }
    return bytes;
}

}  // namespace

Result<void> append_initial_segments(package::Application& app,
                                     std::vector<package::Segment>& segments,
                                     const InitializerMap& initial, u16 logical) {
    VUQ_TRY_ASSIGN(const std::vector<AddressRange> merged, merged_ranges(initial, logical));
    for (const AddressRange& range : merged) {
        VUQ_TRY_ASSIGN(std::vector<u8> bytes, merged_bytes(initial, logical, range));
        const u32 size = range.end - range.start;
        const u64 blob = app.add_blob(std::move(bytes));
        segments.push_back({.address = range.start,
                            .memory_size = size,
                            .blob = blob,
                            .blob_offset = 0,
                            .file_size = size,
                            .flags = initializer_segment_flags});
    }
    return {};
}

}  // namespace vuq::runtime
