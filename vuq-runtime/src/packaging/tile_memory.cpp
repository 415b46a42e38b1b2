// Tile memory placement. Every routine builds one reserved list (the fixed
// ranges of the memory map, then the tile's allocations, then what the caller
// reserves on top), sorts it and scans it once with a cursor that only grows.
// Reserved ranges may overlap, touch, be empty or run past the window's end;
// a range at or above the window's end, or wholly below the cursor, is passed
// over. Sums that could leave the 32-bit address space fail with a message
// naming the quantity instead of wrapping.
#include "vuq/runtime/packaging/tile_memory.hpp"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cstring>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "vuq/exchange/topology.hpp"
#include "vuq/support/checked.hpp"
#include "vuq/support/try.hpp"

namespace vuq::runtime {

namespace {

constexpr u32 u32_max = std::numeric_limits<u32>::max();
// Packed objects start on this boundary.
constexpr u32 object_alignment = 8;

RuntimeError failure(std::string text) {
    return RuntimeError::message(std::move(text));
}

std::vector<AddressRange> reserved_list(std::span<const AddressRange> fixed,
                                        std::span<const AddressRange> allocation_ranges,
                                        std::span<const AddressRange> additional_reserved) {
    std::vector<AddressRange> reserved;
    reserved.reserve(fixed.size() + allocation_ranges.size() + additional_reserved.size());
    reserved.insert(reserved.end(), fixed.begin(), fixed.end());
    reserved.insert(reserved.end(), allocation_ranges.begin(), allocation_ranges.end());
    reserved.insert(reserved.end(), additional_reserved.begin(), additional_reserved.end());
    return reserved;
}

bool passed_over(const AddressRange& range, u32 cursor) {
    return range.end <= cursor || range.start >= tile_memory_end;
}

std::string tile_phrase(std::optional<u16> tile) {
    return tile ? fmt::format("tile {} ", *tile) : std::string("common ");
}

RuntimeError no_executable_interval(std::optional<u16> tile, u64 size) {
    return failure(fmt::format("no {}tile-memory interval can hold {} bytes of executable code",
                               tile_phrase(tile), size));
}

RuntimeError executable_overflow() {
    return failure("executable region address overflow");
}

RuntimeError data_overflow() {
    return failure("data region address overflow");
}

// The free gaps of a tile, ascending, disjoint, each starting on an 8-byte
// boundary.
std::vector<AddressRange> free_gaps(const std::vector<AddressRange>& reserved) {
    std::vector<AddressRange> gaps;
    u32 cursor = tile_memory_base;
    for (const AddressRange& range : reserved) {
        if (passed_over(range, cursor))
            continue;
        const std::optional<u32> gap_start = checked_align_up<u32>(cursor, object_alignment);
        if (gap_start && *gap_start < range.start)
            gaps.push_back({*gap_start, range.start});
        cursor = std::max(cursor, range.end);
    }
    const std::optional<u32> gap_start = checked_align_up<u32>(cursor, object_alignment);
    if (gap_start && *gap_start < tile_memory_end)
        gaps.push_back({*gap_start, tile_memory_end});
    return gaps;
}

struct GapChoice {
    usize gap = 0;
    u32 address = 0;
};

// Best fit: the gap that leaves the fewest bytes, the lowest on a tie.
std::optional<GapChoice> best_fit(const std::vector<AddressRange>& gaps, u32 size) {
    std::optional<GapChoice> best;
    u32 best_leftover = 0;
    for (usize g = 0; g < gaps.size(); ++g) {
        const std::optional<u32> candidate = checked_align_up<u32>(gaps[g].start, object_alignment);
        const std::optional<u32> end = candidate ? checked_add(*candidate, size) : std::nullopt;
        if (!end || *end > gaps[g].end)
            continue;
        const u32 leftover = gaps[g].end - *end;
        if (!best || leftover < best_leftover) {
            best = GapChoice{g, *candidate};
            best_leftover = leftover;
        }
    }
    return best;
}

RuntimeError no_gap(const std::vector<AddressRange>& gaps, u32 size, u16 tile) {
    u64 free_bytes = 0;
    u32 largest = 0;
    for (const AddressRange& gap : gaps) {
        const u32 gap_size = gap.end > gap.start ? gap.end - gap.start : 0;
        free_bytes += gap_size;
        largest = std::max(largest, gap_size);
    }
    // The gaps are disjoint pieces of the tile memory window.
    assert(free_bytes <= u32_max);
    return failure(
        fmt::format("no tile-memory gap can hold a {}-byte static data object on tile "
                    "{}: {} free bytes, {}-byte largest gap",
                    size, tile, free_bytes, largest));
}

}  // namespace

u32 align_up(u32 value, u32 alignment) {
    assert(std::has_single_bit(alignment));
    assert(value <= u32_max - alignment);
    return (value + alignment - 1) & ~(alignment - 1);
}

u32 align_down(u32 value, u32 alignment) {
    assert(alignment != 0);
    return value & ~(alignment - 1);
}

std::vector<AddressRange> merge_ranges(std::vector<AddressRange> ranges) {
    std::sort(ranges.begin(), ranges.end());
    std::vector<AddressRange> merged;
    for (const AddressRange& range : ranges) {
        if (!merged.empty() && range.start <= merged.back().end) {
            merged.back().end = std::max(merged.back().end, range.end);
        } else {
            merged.push_back(range);
        }
    }
    return merged;
}

bool ranges_overlap(u32 left_start, u32 left_end, u32 right_start, u32 right_end) {
    return left_start < right_end && right_start < left_end;
}

Result<AddressRange> allocation_range(const compiler::Allocation& allocation) {
    const std::optional<u32> end = checked_add(allocation.address, allocation.size);
    if (!end)
        return std::unexpected(failure("allocation address overflow"));
    return AddressRange{allocation.address, *end};
}

Result<u32> executable_region_base_for_tile(std::span<const AddressRange> allocation_ranges,
                                            std::optional<u16> tile, u32 runtime_end,
                                            u32 required_size,
                                            std::span<const AddressRange> additional_reserved) {
    const AddressRange fixed[] = {{tile_memory_base, reserved_low_end},
                                  {exchange_window_start, exchange_window_end},
                                  {interleaved_region_start, interleaved_region_end},
                                  {plan_region_base, runtime_end}};
    std::vector<AddressRange> reserved =
        reserved_list(fixed, allocation_ranges, additional_reserved);
    for (AddressRange& range : reserved) {
        range.start = align_down(range.start, memory_element_size);
        // An end within one element of 2^32 stays where it is: the range
        // already covers everything a placement could use.
        range.end = checked_align_up<u32>(range.end, memory_element_size).value_or(range.end);
    }
    std::sort(reserved.begin(), reserved.end());

    u32 cursor = align_up(reserved_low_end, memory_element_size);
    // Counted in 64 bits: a size within one element of 2^32 has a whole
    // number of elements that no longer fits 32 bits.
    const u64 size = (u64{required_size} + memory_element_size - 1) & ~u64{memory_element_size - 1};
    for (const AddressRange& range : reserved) {
        if (passed_over(range, cursor))
            continue;
        const u64 candidate_end = cursor + size;
        if (candidate_end > u32_max)
            return std::unexpected(executable_overflow());
        if (candidate_end <= range.start)
            return cursor;
        const std::optional<u32> next =
            checked_align_up<u32>(std::max(cursor, range.end), memory_element_size);
        if (!next)
            return std::unexpected(executable_overflow());
        cursor = *next;
    }
    if (cursor + size <= tile_memory_end)
        return cursor;
    return std::unexpected(no_executable_interval(tile, size));
}

Result<ExecutableBases> executable_region_bases_for_tile(
    std::span<const AddressRange> allocation_ranges, u16 tile, u32 runtime_end, u32 image_size,
    u32 program_size, std::span<const AddressRange> additional_reserved) {
    const auto place = [&](u32 size, std::optional<AddressRange> placed_first) -> Result<u32> {
        std::vector<AddressRange> extra(additional_reserved.begin(), additional_reserved.end());
        if (placed_first)
            extra.push_back(*placed_first);
        return executable_region_base_for_tile(allocation_ranges, tile, runtime_end, size, extra);
    };

    ExecutableBases bases;
    if (program_size >= image_size) {
        VUQ_TRY_ASSIGN(bases.program_base, place(program_size, std::nullopt));
        const std::optional<u32> program_end = checked_add(bases.program_base, program_size);
        if (!program_end)
            return std::unexpected(failure("generated program address overflow"));
        VUQ_TRY_ASSIGN(bases.image_base,
                       place(image_size, AddressRange{bases.program_base, *program_end}));
    } else {
        VUQ_TRY_ASSIGN(bases.image_base, place(image_size, std::nullopt));
        const std::optional<u32> image_end = checked_add(bases.image_base, image_size);
        if (!image_end)
            return std::unexpected(failure("linked image address overflow"));
        VUQ_TRY_ASSIGN(bases.program_base,
                       place(program_size, AddressRange{bases.image_base, *image_end}));
    }
    return bases;
}

Result<u32> data_region_base_for_tile(std::span<const AddressRange> allocation_ranges, u16 tile,
                                      u32 runtime_end, u32 required_size, u32 alignment,
                                      std::span<const AddressRange> additional_reserved) {
    if (required_size == 0 || !std::has_single_bit(alignment)) {
        return std::unexpected(
            failure("data region size must be nonzero and alignment must be a power of two"));
    }
    const AddressRange fixed[] = {{tile_memory_base, reserved_low_end},
                                  {exchange_window_start, exchange_window_end},
                                  {plan_region_base, runtime_end}};
    std::vector<AddressRange> reserved =
        reserved_list(fixed, allocation_ranges, additional_reserved);
    std::sort(reserved.begin(), reserved.end());

    const std::optional<u32> first = checked_align_up<u32>(tile_memory_base, alignment);
    if (!first)
        return std::unexpected(data_overflow());
    u32 cursor = *first;
    u32 free_bytes = 0;
    u32 largest_gap = 0;
    const auto count_gap = [&](u32 gap) {
        free_bytes = checked_add(free_bytes, gap).value_or(u32_max);
        largest_gap = std::max(largest_gap, gap);
    };
    for (const AddressRange& range : reserved) {
        if (passed_over(range, cursor))
            continue;
        count_gap(range.start > cursor ? range.start - cursor : 0);
        const std::optional<u32> candidate_end = checked_add(cursor, required_size);
        if (!candidate_end)
            return std::unexpected(data_overflow());
        if (*candidate_end <= range.start)
            return cursor;
        const std::optional<u32> next =
            checked_align_up<u32>(std::max(cursor, range.end), alignment);
        if (!next)
            return std::unexpected(data_overflow());
        cursor = *next;
    }
    count_gap(tile_memory_end > cursor ? tile_memory_end - cursor : 0);
    const std::optional<u32> end = checked_add(cursor, required_size);
    if (end && *end <= tile_memory_end)
        return cursor;
    return std::unexpected(failure(
        fmt::format("no tile-memory interval can hold {} bytes of static data on tile {}: {} free "
                    "bytes, {}-byte largest gap",
                    required_size, tile, free_bytes, largest_gap)));
}

Result<PackedObjects> pack_data_objects_for_tile(
    std::span<const AddressRange> allocation_ranges, u16 tile, u32 runtime_end,
    std::span<const AddressRange> objects, bool allow_interleaved,
    std::span<const AddressRange> additional_reserved) {
    std::vector<AddressRange> fixed = {{tile_memory_base, reserved_low_end},
                                       {exchange_window_start, exchange_window_end},
                                       {plan_region_base, runtime_end}};
    if (!allow_interleaved)
        fixed.push_back({interleaved_region_start, interleaved_region_end});
    std::vector<AddressRange> reserved =
        reserved_list(fixed, allocation_ranges, additional_reserved);
    std::sort(reserved.begin(), reserved.end());
    std::vector<AddressRange> gaps = free_gaps(reserved);

    const auto size_of = [](const AddressRange& object) {
        return object.end > object.start ? object.end - object.start : 0;
    };
    std::vector<AddressRange> order(objects.begin(), objects.end());
    std::stable_sort(order.begin(), order.end(), [&](const AddressRange& a, const AddressRange& b) {
        return size_of(a) > size_of(b);
    });

    PackedObjects packed;
    std::vector<AddressRange> placed;
    placed.reserve(order.size());
    for (const AddressRange& object : order) {
        const u32 size = size_of(object);
        const std::optional<GapChoice> choice = best_fit(gaps, size);
        if (!choice)
            return std::unexpected(no_gap(gaps, size, tile));
        const u32 end = choice->address + size;
        gaps[choice->gap].start = end;
        packed.relocations[object.start] = choice->address;
        placed.push_back({choice->address, end});
    }
    packed.ranges = merge_ranges(std::move(placed));
    return packed;
}

Result<u32> allocate_low_runtime_range(const compiler::Schedule& schedule, u32 size,
                                       const std::set<u16>& physical_tiles,
                                       std::span<const AddressRange> reserved) {
    // The allocations that can be in the way, found once: Home allocations on
    // the given tiles. One on a tile outside the topology blocks every
    // candidate.
    const exchange::Topology topology = exchange::Topology::k310();
    bool blocked = false;
    std::vector<AddressRange> in_the_way;
    for (const compiler::Allocation& allocation : schedule.allocations) {
        const exchange::Result<u16> physical = topology.physical(allocation.tile);
        if (!physical) {
            blocked = true;
            continue;
        }
        if (!physical_tiles.contains(*physical) || !allocation.kind.is_home())
            continue;
        in_the_way.push_back({allocation.address,
                              checked_add(allocation.address, allocation.size).value_or(u32_max)});
    }

    const auto overlaps_any = [](u32 start, u32 end, std::span<const AddressRange> ranges) {
        return std::any_of(ranges.begin(), ranges.end(), [&](const AddressRange& range) {
            return ranges_overlap(start, end, range.start, range.end);
        });
    };
    const RuntimeError overflow = failure("low runtime allocation overflow");
    for (u32 candidate = low_runtime_search_start; candidate < host_to_tile_limit;) {
        const std::optional<u32> end = checked_add(candidate, size);
        if (!end)
            return std::unexpected(overflow);
        if (*end <= host_to_tile_limit && !blocked && !overlaps_any(candidate, *end, in_the_way) &&
            !overlaps_any(candidate, *end, reserved)) {
            return candidate;
        }
        const std::optional<u32> next = checked_add(candidate, low_runtime_step);
        if (!next)
            return std::unexpected(overflow);
        candidate = *next;
    }
    return std::unexpected(failure("no exchange-window range is available for host runtime data"));
}

Result<void> write_region_bytes(std::span<u8> region, u32 base, u32 address,
                                std::span<const u8> bytes) {
    if (address < base)
        return std::unexpected(failure("static data address precedes its region"));
    const u64 offset = address - base;
    const std::optional<u64> end = checked_add<u64>(offset, bytes.size());
    if (!end)
        return std::unexpected(failure("static plan range overflow"));
    if (region.size() < *end)
        return std::unexpected(failure("static plan exceeds reserved plan region"));
    if (!bytes.empty())
        std::memcpy(region.data() + offset, bytes.data(), bytes.size());
    return {};
}

Result<void> write_plan_bytes(std::span<u8> plan_region, u32 address, std::span<const u8> bytes) {
    return write_region_bytes(plan_region, plan_region_base, address, bytes);
}

Result<void> write_sparse_region_bytes(std::span<SparseRegion> regions, u32 address,
                                       std::span<const u8> bytes) {
    const std::optional<u32> length = checked_cast<u32>(bytes.size());
    const std::optional<u32> end = length ? checked_add(address, *length) : std::nullopt;
    if (end) {
        for (SparseRegion& region : regions) {
            // Regions are packed ranges of tile memory.
            assert(u64{region.base} + region.bytes.size() <= u32_max);
            const u64 region_end = u64{region.base} + region.bytes.size();
            if (region.base <= address && region_end >= *end)
                return write_region_bytes(region.bytes, region.base, address, bytes);
        }
    }
    return std::unexpected(failure("static data object is outside its packed regions"));
}

}  // namespace vuq::runtime
