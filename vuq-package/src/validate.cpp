// The package rules, checked in a fixed order so that a broken package always
// reports the same first failure.

#include <fmt/format.h>

#include <algorithm>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "segment_bounds.hpp"
#include "vuq/package/application.hpp"
#include "vuq/support/checked.hpp"
#include "vuq/support/flat_hash.hpp"
#include "vuq/support/try.hpp"

namespace vuq::package {
namespace {

// Wraps a message as an invalid-package error, so each check can return it directly as its failed
// Result.
std::unexpected<PackageError> invalid(std::string message) {
    return std::unexpected(PackageError::invalid(std::move(message)));
}

// Each device configuration write needs an offset aligned to 4 bytes, and no two writes may share
// an offset. For example, offsets 0, 4, 8 pass, while 4, 6 fails at 6 and 4, 4 fails at the second
// 4.
Result<void> check_device_config_writes(const std::vector<DeviceConfigWrite>& writes) {
    std::unordered_set<u32> offsets;
    for (const DeviceConfigWrite& write : writes) {
        if (write.offset % 4 != 0 || !offsets.insert(write.offset).second) {
            return invalid("unaligned or duplicate device configuration write");
        }
    }
    return {};
}

// `ranges` is scratch space that the caller keeps from tile to tile.
Result<void> check_overlaps(const TileImage& tile, std::vector<std::pair<u32, u32>>& ranges) {
    // Cleared first because the vector still holds the previous tile's ranges.
    ranges.clear();
    for (const Segment& segment : tile.segments) {
        // Segments of size zero occupy no memory and are left out, so they may sit anywhere, even
        // inside another segment.
        if (segment.memory_size != 0) {
            // The addition cannot wrap here because check_tiles has already rejected any segment
            // whose end overflows.
            ranges.emplace_back(segment.address, segment.address + segment.memory_size);
        }
    }
    // Sorting by start and then by end means only neighbours need comparing. Ranges are half-open,
    // so 0x100..0x200 followed by 0x200..0x300 passes, while 0x100..0x201 followed by 0x200..0x300
    // fails.
    std::ranges::sort(ranges);
    for (usize i = 1; i < ranges.size(); ++i) {
        const auto& [first_start, first_end] = ranges[i - 1];
        const auto& [second_start, second_end] = ranges[i];
        if (first_end > second_start) {
            return invalid(
                fmt::format("overlapping segments on tile {}: 0x{:x}..0x{:x} and "
                            "0x{:x}..0x{:x}",
                            tile.physical_tile, first_start, first_end, second_start, second_end));
        }
    }
    return {};
}

// For each tile, the physical id must be new, then every segment must fit and be backed by a blob.
// Only then are overlaps checked, since check_overlaps adds addresses without overflow checks.
Result<void> check_tiles(const Application& app) {
    FlatHashSet<u32> seen;
    seen.reserve(app.tiles.size());
    std::vector<std::pair<u32, u32>> ranges;
    for (const TileImage& tile : app.tiles) {
        if (!seen.insert(tile.physical_tile).second) {
            return invalid(fmt::format("duplicate physical tile {}", tile.physical_tile));
        }
        for (const Segment& segment : tile.segments) {
            // Tested on its own before segment_fits, which also rejects an end that overflows, so
            // that overflow gets its own message.
            if (!segment_end_fits(segment))
                return invalid("segment address overflow");
            if (!segment_fits(segment, app.blobs)) {
                return invalid(fmt::format("invalid segment on tile {}", tile.physical_tile));
            }
        }
        VUQ_TRY(check_overlaps(tile, ranges));
    }
    return {};
}

// The caller's set holds names across inputs, outputs and weights, so one name cannot appear on
// two lists. Each slice size must fit in 32 bits before its end is computed, and the slice must
// land on an existing tile inside the tile memory window.
Result<void> check_binding(const Binding& binding, std::unordered_set<std::string>& names,
                           const FlatHashSet<u32>& tiles) {
    if (binding.name.empty() || !names.insert(binding.name).second) {
        return invalid(fmt::format("empty or duplicate binding {}", binding.name));
    }
    for (const RegionSlice& slice : binding.slices) {
        const auto size = checked_cast<u32>(slice.size);
        if (!size)
            return invalid(fmt::format("binding {} slice is too large", binding.name));
        const auto end = checked_add(slice.tile_address, *size);
        if (!end)
            return invalid("binding address overflow");
        if (!tiles.contains(slice.tile) || slice.tile_address < tile_memory_base ||
            *end > tile_memory_end) {
            return invalid(fmt::format("binding {} references invalid tile memory", binding.name));
        }
    }
    return {};
}

Result<void> check_bindings(const Application& app) {
    FlatHashSet<u32> tiles;
    tiles.reserve(app.tiles.size());
    for (const TileImage& tile : app.tiles)
        tiles.insert(tile.physical_tile);
    std::unordered_set<std::string> names;
    // Lists are checked in this order, so a name repeated between inputs and weights is reported
    // on the weight.
    for (const auto* list : {&app.inputs, &app.outputs, &app.weights}) {
        for (const Binding& binding : *list)
            VUQ_TRY(check_binding(binding, names, tiles));
    }
    return {};
}

// Page index to page size; nothing when two pages share an index.
std::optional<FlatHashMap<u32, u64>> page_sizes(const HostExchange& host) {
    FlatHashMap<u32, u64> sizes;
    sizes.reserve(host.pages.size());
    for (const HostPage& page : host.pages) {
        if (!sizes.emplace(page.index, page.size).second)
            return std::nullopt;
    }
    return sizes;
}

// Whether `size` bytes at `offset` end within `limit` bytes, without wrapping.
bool fits_within(u64 offset, u64 size, u64 limit) {
    const auto end = checked_add(offset, size);
    return end && *end <= limit;
}

// Each page must be non-empty and within max_host_page_bytes before any sum is taken. The total
// counts each page rounded up to card_host_page_bytes, so a page one byte past a multiple of that
// size counts as one more whole unit.
Result<void> check_host_limits(const HostExchange& host) {
    for (const HostPage& page : host.pages) {
        if (page.size == 0 || page.size > max_host_page_bytes) {
            return invalid(fmt::format("host page {} is empty or larger than {} bytes", page.index,
                                       max_host_page_bytes));
        }
    }
    u64 total = 0;
    for (const HostPage& page : host.pages) {
        // Each size is below 2^32 here, so neither the rounding nor the sum
        // wraps before the check.
        total += *checked_align_up(page.size, card_host_page_bytes);
        // Checked inside the loop, so the running total stops at the first page that crosses the
        // limit.
        if (total > max_host_pages_bytes) {
            return invalid(
                fmt::format("host pages add up to more than {} bytes", max_host_pages_bytes));
        }
    }
    if (host.startup_mark > max_startup_mark) {
        return invalid(fmt::format("host startup mark {} is larger than {}", host.startup_mark,
                                   max_startup_mark));
    }
    return {};
}

// The slices of one side of a call: each on an existing page, inside it, and
// ending within the call's byte limit.
Result<void> check_host_slices(const HostCall& call, const std::vector<HostSlice>& slices,
                               std::string_view side, const FlatHashMap<u32, u64>& pages) {
    for (const HostSlice& slice : slices) {
        const auto page = pages.find(slice.page);
        if (page == pages.end()) {
            return invalid(fmt::format("host call {} references missing page", call.name));
        }
        // A slice must lie wholly within its page: offset 0 with a size equal to the page size
        // passes, and offset 1 with the same size fails.
        if (!fits_within(slice.page_offset, slice.size, page->second)) {
            return invalid(fmt::format("host call {} exceeds page bounds", call.name));
        }
        // file_offset plus size must stay within max_host_call_bytes, whatever page the slice is
        // on.
        if (!fits_within(slice.file_offset, slice.size, max_host_call_bytes)) {
            return invalid(fmt::format("host call {} {} exceed {} bytes", call.name, side,
                                       max_host_call_bytes));
        }
    }
    return {};
}

// The page table comes first because the later lookups need the map from index to size. Indices
// must be unique, and every attach_order entry must name a page. The limits follow, then the
// command word, then each call's input and output slices.
Result<void> check_host_exchange(const HostExchange& host) {
    const auto pages = page_sizes(host);
    if (!pages || !std::ranges::all_of(host.attach_order,
                                       [&](u32 index) { return pages->contains(index); })) {
        return invalid("invalid host page table");
    }
    VUQ_TRY(check_host_limits(host));
    // Only packages with host calls need the command location, which must hold 4 bytes inside an
    // existing page.
    if (!host.calls.empty()) {
        const auto page = pages->find(host.command_page);
        if (page == pages->end() || !fits_within(host.command_offset, 4, page->second)) {
            return invalid("invalid host startup protocol");
        }
    }
    for (const HostCall& call : host.calls) {
        VUQ_TRY(check_host_slices(call, call.inputs, "inputs", *pages));
        VUQ_TRY(check_host_slices(call, call.outputs, "outputs", *pages));
    }
    return {};
}

}  // namespace

Result<void> Application::validate() const {
    if (tiles.empty())
        return invalid("application has no tiles");
    VUQ_TRY(check_device_config_writes(device_config_writes));
    VUQ_TRY(check_tiles(*this));
    VUQ_TRY(check_bindings(*this));
    // The host exchange check runs last, so its result is returned directly rather than through
    // VUQ_TRY.
    return check_host_exchange(host_exchange);
}

}  // namespace vuq::package
