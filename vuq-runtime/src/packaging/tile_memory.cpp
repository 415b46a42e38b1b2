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
#include "vuq/support/le.hpp"
#include "vuq/support/try.hpp"

namespace vuq::runtime {

namespace {

constexpr u32 u32_max = std::numeric_limits<u32>::max();
// Packed objects start on this boundary.
constexpr u32 object_alignment = 8;

// Returns a bare RuntimeError, so callers wrap it in std::unexpected themselves.
RuntimeError failure(std::string text) {
    return RuntimeError::message(std::move(text));
}

// Concatenates the fixed, allocation and extra ranges in that order, without sorting. Reusing the
// caller's vector keeps its capacity.
void fill_reserved_list(std::vector<AddressRange>& reserved, std::span<const AddressRange> fixed,
                        std::span<const AddressRange> allocation_ranges,
                        std::span<const AddressRange> additional_reserved) {
    reserved.clear();
    reserved.reserve(fixed.size() + allocation_ranges.size() + additional_reserved.size());
    reserved.insert(reserved.end(), fixed.begin(), fixed.end());
    reserved.insert(reserved.end(), allocation_ranges.begin(), allocation_ranges.end());
    reserved.insert(reserved.end(), additional_reserved.begin(), additional_reserved.end());
}

std::vector<AddressRange> reserved_list(std::span<const AddressRange> fixed,
                                        std::span<const AddressRange> allocation_ranges,
                                        std::span<const AddressRange> additional_reserved) {
    std::vector<AddressRange> reserved;
    fill_reserved_list(reserved, fixed, allocation_ranges, additional_reserved);
    return reserved;
}

// A range is skipped once it ends at or below the cursor, or once it starts at or past the window
// end. So an empty range at the cursor is skipped too.
bool passed_over(const AddressRange& range, u32 cursor) {
    return range.end <= cursor || range.start >= tile_memory_end;
}

// Gives "tile 5 " for a tile and "common " otherwise, so the messages read "no tile 5
// tile-memory…" or "no common tile-memory…".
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
void find_free_gaps(std::span<const AddressRange> reserved, std::vector<AddressRange>& gaps) {
    // Needs `reserved` sorted by start. Each gap start is rounded up to 8, but its end is the next
    // range's start and is left as is. A cursor of 0x105 before a range at 0x120 gives the gap
    // [0x108, 0x120). A range reaching past the window end pushes the cursor beyond it, so no
    // trailing gap is added.
    gaps.clear();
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
}

// Index of the chosen gap and the aligned address in it.
struct GapChoice {
    usize gap = 0;
    u32 address = 0;
};

// Best fit: the gap that leaves the fewest bytes, the lowest on a tie.
std::optional<GapChoice> best_fit(std::span<const AddressRange> gaps, u32 size) {
    std::optional<GapChoice> best;
    u32 best_leftover = 0;
    for (usize g = 0; g < gaps.size(); ++g) {
        // Packing moves a gap's start to the end of the last object placed in it, which may be
        // unaligned, so the start is rounded up again here.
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

// Sums the gaps and finds the largest one for the message. A gap whose start has moved to or past
// its end counts as zero.
RuntimeError no_gap(std::span<const AddressRange> gaps, u32 size, u16 tile) {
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

// Sorts the ranges and joins touching or overlapping ones, in place.
void merge_in_place(std::vector<AddressRange>& ranges) {
    // After sorting, each range either extends the last kept range (its start is at or below that
    // range's end, so touching ranges join too) or becomes a new kept range. Writes go to
    // positions at or below the read position, so the work is done in place. [0,8), [8,16),
    // [20,24) become [0,16), [20,24).
    std::sort(ranges.begin(), ranges.end());
    usize merged = 0;
    for (const AddressRange& range : ranges) {
        if (merged != 0 && range.start <= ranges[merged - 1].end) {
            ranges[merged - 1].end = std::max(ranges[merged - 1].end, range.end);
        } else {
            ranges[merged++] = range;
        }
    }
    ranges.resize(merged);
}

// A range whose end is at or below its start has size 0.
u32 object_size(const AddressRange& object) {
    return object.end > object.start ? object.end - object.start : 0;
}

}  // namespace

// Needs a power-of-two alignment and a sum that cannot pass 2^32; both are only asserted.
// align_up(13, 8) is 16.
u32 align_up(u32 value, u32 alignment) {
    assert(std::has_single_bit(alignment));
    assert(value <= u32_max - alignment);
    return (value + alignment - 1) & ~(alignment - 1);
}

// Clears the low bits, so align_down(13, 8) is 8. The mask form assumes a power-of-two alignment.
u32 align_down(u32 value, u32 alignment) {
    assert(alignment != 0);
    return value & ~(alignment - 1);
}

std::vector<AddressRange> merge_ranges(std::vector<AddressRange>&& ranges) {
    merge_in_place(ranges);
    return ranges;
}

// Ranges are half-open, so touching ranges such as [0,8) and [8,16) do not overlap.
bool ranges_overlap(u32 left_start, u32 left_end, u32 right_start, u32 right_end) {
    return left_start < right_end && right_start < left_end;
}

// Fails when address plus size passes 2^32.
Result<AddressRange> allocation_range(const compiler::Allocation& allocation) {
    const std::optional<u32> end = checked_add(allocation.address, allocation.size);
    if (!end)
        return std::unexpected(failure("allocation address overflow"));
    return AddressRange{allocation.address, *end};
}

namespace {

// A reserved range widened to the whole memory elements it touches. An end
// within one element of 2^32 stays where it is: the range already covers
// everything a placement could use.
AddressRange whole_elements(AddressRange range) {
    return {align_down(range.start, memory_element_size),
            checked_align_up<u32>(range.end, memory_element_size).value_or(range.end)};
}

// The reserved list of code placement, in whole elements and sorted.
std::vector<AddressRange> executable_reserved(std::span<const AddressRange> allocation_ranges,
                                              u32 runtime_end,
                                              std::span<const AddressRange> additional_reserved) {
    // Code placement avoids the low reserved area, the exchange window, the interleaved region and
    // the plan region up to runtime_end.
    const AddressRange fixed[] = {{tile_memory_base, reserved_low_end},
                                  {exchange_window_start, exchange_window_end},
                                  {interleaved_region_start, interleaved_region_end},
                                  {plan_region_base, runtime_end}};
    std::vector<AddressRange> reserved;
    // One more for the code a second placement must also avoid.
    reserved.reserve(std::size(fixed) + allocation_ranges.size() + additional_reserved.size() + 1);
    fill_reserved_list(reserved, fixed, allocation_ranges, additional_reserved);
    // Ranges are widened before sorting, so the order follows the widened starts.
    for (AddressRange& range : reserved)
        range = whole_elements(range);
    std::sort(reserved.begin(), reserved.end());
    return reserved;
}

// The lowest whole free elements for `required_size` bytes of code.
Result<u32> executable_base(std::span<const AddressRange> reserved, std::optional<u16> tile,
                            u32 required_size) {
    // Needs `reserved` sorted by start. The first candidate is the first element boundary at or
    // after reserved_low_end.
    u32 cursor = align_up(reserved_low_end, memory_element_size);
    // Counted in 64 bits: a size within one element of 2^32 has a whole
    // number of elements that no longer fits 32 bits.
    const u64 size = (u64{required_size} + memory_element_size - 1) & ~u64{memory_element_size - 1};
    for (const AddressRange& range : reserved) {
        if (passed_over(range, cursor))
            continue;
        // The size is 64-bit, so this sum cannot wrap. An end equal to the range's start still
        // fits because ranges are half-open: a cursor of 0x1000 with 0x200 bytes fits before a
        // range starting at 0x1200.
        const u64 candidate_end = cursor + size;
        if (candidate_end > u32_max)
            return std::unexpected(executable_overflow());
        if (candidate_end <= range.start)
            return cursor;
        // Taking the max keeps the cursor from moving back when a range starts and ends below it.
        // The new cursor is rounded up to the next element.
        const std::optional<u32> next =
            checked_align_up<u32>(std::max(cursor, range.end), memory_element_size);
        if (!next)
            return std::unexpected(executable_overflow());
        cursor = *next;
    }
    // With no reserved range left in the way, only the window end bounds the placement.
    if (cursor + size <= tile_memory_end)
        return cursor;
    return std::unexpected(no_executable_interval(tile, size));
}

}  // namespace

Result<u32> executable_region_base_for_tile(std::span<const AddressRange> allocation_ranges,
                                            std::optional<u16> tile, u32 runtime_end,
                                            u32 required_size,
                                            std::span<const AddressRange> additional_reserved) {
    return executable_base(executable_reserved(allocation_ranges, runtime_end, additional_reserved),
                           tile, required_size);
}

// Both placements scan one sorted reserved list; the second has the first's
// code added in its place.
Result<ExecutableBases> executable_region_bases_for_tile(
    std::span<const AddressRange> allocation_ranges, u16 tile, u32 runtime_end, u32 image_size,
    u32 program_size, std::span<const AddressRange> additional_reserved) {
    // The list is built once. The lambda inserts the first placement at its sorted position, so
    // the second scan sees a sorted list that includes it.
    std::vector<AddressRange> reserved =
        executable_reserved(allocation_ranges, runtime_end, additional_reserved);
    const auto place = [&](u32 size, std::optional<AddressRange> placed_first) -> Result<u32> {
        if (placed_first) {
            const AddressRange code = whole_elements(*placed_first);
            reserved.insert(std::upper_bound(reserved.begin(), reserved.end(), code), code);
        }
        return executable_base(reserved, tile, size);
    };

    ExecutableBases bases;
    // The larger piece is placed first and gets the lowest interval that fits. On equal sizes, the
    // program goes first.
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
    // Zero sizes and alignments that are not powers of two are refused before any search.
    if (required_size == 0 || !std::has_single_bit(alignment)) {
        return std::unexpected(
            failure("data region size must be nonzero and alignment must be a power of two"));
    }
    // Unlike code placement, data placement here does not avoid the interleaved region and does
    // not widen ranges to elements.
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
    // Free bytes and the largest gap are kept only for the failure message. The total saturates at
    // the u32 maximum instead of wrapping.
    const auto count_gap = [&](u32 gap) {
        free_bytes = checked_add(free_bytes, gap).value_or(u32_max);
        largest_gap = std::max(largest_gap, gap);
    };
    for (const AddressRange& range : reserved) {
        if (passed_over(range, cursor))
            continue;
        // The gap counted is the raw distance from the cursor to the range, before any alignment.
        count_gap(range.start > cursor ? range.start - cursor : 0);
        const std::optional<u32> candidate_end = checked_add(cursor, required_size);
        if (!candidate_end)
            return std::unexpected(data_overflow());
        if (*candidate_end <= range.start)
            return cursor;
        // The cursor moves past the range and is rounded up to the requested alignment.
        const std::optional<u32> next =
            checked_align_up<u32>(std::max(cursor, range.end), alignment);
        if (!next)
            return std::unexpected(data_overflow());
        cursor = *next;
    }
    // The space from the cursor to the window end is also counted as a gap.
    count_gap(tile_memory_end > cursor ? tile_memory_end - cursor : 0);
    const std::optional<u32> end = checked_add(cursor, required_size);
    if (end && *end <= tile_memory_end)
        return cursor;
    return std::unexpected(failure(
        fmt::format("no tile-memory interval can hold {} bytes of static data on tile {}: {} free "
                    "bytes, {}-byte largest gap",
                    required_size, tile, free_bytes, largest_gap)));
}

Result<void> DataObjectPacker::pack(std::span<const AddressRange> allocation_ranges, u16 tile,
                                    u32 runtime_end, std::span<const AddressRange> objects,
                                    bool allow_interleaved,
                                    std::span<const AddressRange> additional_reserved) {
    const AddressRange fixed[] = {{tile_memory_base, reserved_low_end},
                                  {exchange_window_start, exchange_window_end},
                                  {plan_region_base, runtime_end},
                                  {interleaved_region_start, interleaved_region_end}};
    // The interleaved range is last in `fixed`, so taking the first three leaves it out when
    // interleaved placement is allowed.
    const usize fixed_count = allow_interleaved ? 3 : 4;
    if (std::is_sorted(allocation_ranges.begin(), allocation_ranges.end())) {
        // Sorted allocations need only the few other ranges merged in.
        fill_reserved_list(others_, std::span(fixed).first(fixed_count), {}, additional_reserved);
        std::sort(others_.begin(), others_.end());
        // std::merge writes into existing elements, so reserved_ is sized first. Both inputs are
        // sorted, which keeps the merge linear.
        reserved_.resize(others_.size() + allocation_ranges.size());
        std::merge(others_.begin(), others_.end(), allocation_ranges.begin(),
                   allocation_ranges.end(), reserved_.begin());
    } else {
        fill_reserved_list(reserved_, std::span(fixed).first(fixed_count), allocation_ranges,
                           additional_reserved);
        std::sort(reserved_.begin(), reserved_.end());
    }
    find_free_gaps(reserved_, gaps_);

    // Largest first; equal sizes keep their order.
    order_.resize(objects.size());
    for (usize i = 0; i < objects.size(); ++i)
        order_[i] = static_cast<u32>(i);
    std::sort(order_.begin(), order_.end(), [&](u32 a, u32 b) {
        const u32 size_a = object_size(objects[a]);
        const u32 size_b = object_size(objects[b]);
        return size_a != size_b ? size_a > size_b : a < b;
    });

    relocations_.clear();
    ranges_.clear();
    relocations_.reserve(objects.size());
    ranges_.reserve(objects.size());
    // Each object takes its best-fit gap, and that gap's start moves to the object's end. The
    // first object that fits nowhere fails the pack, leaving the earlier relocations in the
    // members.
    for (const u32 index : order_) {
        const AddressRange& object = objects[index];
        const u32 size = object_size(object);
        const std::optional<GapChoice> choice = best_fit(gaps_, size);
        if (!choice)
            return std::unexpected(no_gap(gaps_, size, tile));
        // best_fit has already checked that this end stays within the gap, so the sum cannot wrap.
        const u32 end = choice->address + size;
        gaps_[choice->gap].start = end;
        relocations_.push_back({object.start, choice->address});
        ranges_.push_back({choice->address, end});
    }
    // Adjacent placed objects are joined, so ranges_ can hold fewer entries than there are
    // objects.
    merge_in_place(ranges_);

    // Indices into relocations_ are sorted by source address, with ties kept in packing order, so
    // relocated() can binary-search them.
    by_start_.resize(relocations_.size());
    for (usize i = 0; i < relocations_.size(); ++i)
        by_start_[i] = static_cast<u32>(i);
    std::sort(by_start_.begin(), by_start_.end(), [&](u32 a, u32 b) {
        const u32 from_a = relocations_[a].from;
        const u32 from_b = relocations_[b].from;
        return from_a != from_b ? from_a < from_b : a < b;
    });
    return {};
}

// Only an exact object start is found; an address inside an object gives nullopt. If an object
// starting at 0x100 was placed at 0x2000, relocated(0x100) is 0x2000 and relocated(0x104) is
// nullopt.
std::optional<u32> DataObjectPacker::relocated(u32 from) const {
    // The last entry at or below `from` is the last packed of its start.
    const auto after = std::upper_bound(
        by_start_.begin(), by_start_.end(), from,
        [&](u32 address, u32 position) { return address < relocations_[position].from; });
    if (after == by_start_.begin() || relocations_[*(after - 1)].from != from)
        return std::nullopt;
    return relocations_[*(after - 1)].to;
}

Result<PackedObjects> pack_data_objects_for_tile(
    std::span<const AddressRange> allocation_ranges, u16 tile, u32 runtime_end,
    std::span<const AddressRange> objects, bool allow_interleaved,
    std::span<const AddressRange> additional_reserved) {
    DataObjectPacker packer;
    VUQ_TRY(packer.pack(allocation_ranges, tile, runtime_end, objects, allow_interleaved,
                        additional_reserved));
    PackedObjects packed;
    for (const ObjectRelocation& relocation : packer.relocations())
        packed.relocations.insert_or_assign(relocation.from, relocation.to);
    packed.ranges.assign(packer.ranges().begin(), packer.ranges().end());
    return packed;
}

namespace {

// Ranges sorted by start, with the largest end of each prefix: [start, end)
// overlaps one of them (as ranges_overlap says) exactly when, of those that
// start before `end`, the largest end lies above `start`.
class SortedRanges {
  public:
    // largest_end_[i] is the largest end among the first i+1 sorted ranges. [0,4), [10,20) give 4,
    // 20.
    explicit SortedRanges(std::vector<AddressRange> ranges) : ranges_(std::move(ranges)) {
        std::sort(ranges_.begin(), ranges_.end());
        largest_end_.reserve(ranges_.size());
        for (const AddressRange& range : ranges_)
            largest_end_.push_back(
                std::max(largest_end_.empty() ? 0 : largest_end_.back(), range.end));
    }

    // Counts the ranges that start before `end`, then checks whether any of them ends past
    // `start`. With [0,4) and [10,20), overlap(4, 10) is false because only [0,4) starts before 10
    // and it ends at 4. overlap(5, 12) is true.
    bool overlap(u32 start, u32 end) const {
        const auto before_end =
            std::partition_point(ranges_.begin(), ranges_.end(),
                                 [&](const AddressRange& range) { return range.start < end; });
        const usize count = static_cast<usize>(before_end - ranges_.begin());
        return count != 0 && largest_end_[count - 1] > start;
    }

  private:
    std::vector<AddressRange> ranges_;
    std::vector<u32> largest_end_;
};

}  // namespace

// Tries candidate addresses from low_runtime_search_start, one low_runtime_step apart, below
// host_to_tile_limit. It returns the first candidate whose range avoids both the Home allocations
// on the given physical tiles and `reserved`. Allocation tiles are mapped to physical tiles
// through the topology's logical_to_physical table.
Result<u32> allocate_low_runtime_range(const compiler::Schedule& schedule, u32 size,
                                       const std::set<u16>& physical_tiles,
                                       std::span<const AddressRange> reserved) {
    // The allocations that can be in the way, found once: Home allocations on
    // the given tiles. One on a tile outside the topology blocks every
    // candidate.
    const exchange::Topology topology = exchange::Topology::k310();
    const std::vector<u16>& physical_of = topology.logical_to_physical();
    // The flag vector is sized to hold every u16 tile number, so any tile in the set can index it.
    std::vector<bool> given(usize{std::numeric_limits<u16>::max()} + 1);
    for (const u16 tile : physical_tiles)
        given[tile] = true;
    bool blocked = false;
    std::vector<AddressRange> in_the_way;
    for (const compiler::Allocation& allocation : schedule.allocations) {
        if (allocation.tile >= physical_of.size()) {
            blocked = true;
            continue;
        }
        if (!allocation.kind.is_home() || !given[physical_of[allocation.tile]])
            continue;
        // An end past 2^32 saturates, so such an allocation still covers everything above its
        // address.
        in_the_way.push_back({allocation.address,
                              checked_add(allocation.address, allocation.size).value_or(u32_max)});
    }

    const SortedRanges allocations_in_the_way(std::move(in_the_way));
    const SortedRanges reserved_in_the_way({reserved.begin(), reserved.end()});
    const RuntimeError overflow = failure("low runtime allocation overflow");
    for (u32 candidate = low_runtime_search_start; candidate < host_to_tile_limit;) {
        const std::optional<u32> end = checked_add(candidate, size);
        if (!end)
            return std::unexpected(overflow);
        // A candidate whose end passes the limit is rejected, but the loop goes on until the
        // candidate itself reaches the limit. While `blocked` is set, every candidate is rejected
        // and the search ends in the failure below.
        if (*end <= host_to_tile_limit && !blocked &&
            !allocations_in_the_way.overlap(candidate, *end) &&
            !reserved_in_the_way.overlap(candidate, *end)) {
            return candidate;
        }
        const std::optional<u32> next = checked_add(candidate, low_runtime_step);
        if (!next)
            return std::unexpected(overflow);
        candidate = *next;
    }
    return std::unexpected(failure("no exchange-window range is available for host runtime data"));
}

// Writes at `address - base` inside the region and fails if the bytes would run past the region's
// end. With base 0x1000, writing 8 bytes at 0x1010 needs a region of at least 0x18 bytes.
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
    // An empty write skips memcpy, which must not be given a null pointer even for zero bytes.
    if (!bytes.empty())
        std::memcpy(region.data() + offset, bytes.data(), bytes.size());
    return {};
}

Result<void> write_plan_bytes(std::span<u8> plan_region, u32 address, std::span<const u8> bytes) {
    return write_region_bytes(plan_region, plan_region_base, address, bytes);
}

namespace {

// The first region that holds `length` bytes from `address` on.
SparseRegion* region_holding(std::span<SparseRegion> regions, u32 address, u64 length) {
    const std::optional<u32> narrowed = checked_cast<u32>(length);
    const std::optional<u32> end = narrowed ? checked_add(address, *narrowed) : std::nullopt;
    if (!end)
        return nullptr;
    for (SparseRegion& region : regions) {
        // Regions are packed ranges of tile memory.
        assert(u64{region.base} + region.bytes.size() <= u32_max);
        const u64 region_end = u64{region.base} + region.bytes.size();
        if (region.base <= address && region_end >= *end)
            return &region;
    }
    return nullptr;
}

RuntimeError outside_packed_regions() {
    return failure("static data object is outside its packed regions");
}

}  // namespace

Result<void> write_sparse_region_bytes(std::span<SparseRegion> regions, u32 address,
                                       std::span<const u8> bytes) {
    SparseRegion* region = region_holding(regions, address, bytes.size());
    if (!region)
        return std::unexpected(outside_packed_regions());
    // write_region_bytes checks the same bounds again against the region it is given.
    return write_region_bytes(region->bytes, region->base, address, bytes);
}

namespace {

// The region holds every word: its base is at or below the address and its
// end at or above the last word's end.
void store_words(SparseRegion& region, u32 address, std::span<const u32> words) {
    // Word i goes to offset + 4·i, little-endian, with no bounds check of its own.
    const usize offset = address - region.base;
    for (usize i = 0; i < words.size(); ++i)
        store_le32(region.bytes, offset + 4 * i, words[i]);
}

}  // namespace

Result<void> write_sparse_region_words(std::span<SparseRegion> regions, u32 address,
                                       std::span<const u32> words) {
    // The byte length is computed in 64 bits, so a huge word count cannot wrap before
    // region_holding checks it.
    SparseRegion* region = region_holding(regions, address, u64{words.size()} * 4);
    if (!region)
        return std::unexpected(outside_packed_regions());
    store_words(*region, address, words);
    return {};
}

SparseRegionWriter::SparseRegionWriter(std::span<SparseRegion> regions) : regions_(regions) {
    // Checks each consecutive pair, stopping at the first region that starts before the previous
    // one ends.
    for (usize i = 1; i < regions.size() && sorted_apart_; ++i) {
        const SparseRegion& before = regions[i - 1];
        sorted_apart_ = u64{before.base} + before.bytes.size() <= regions[i].base;
    }
}

// Of regions that are sorted and apart, only the last one based at or below
// the address can hold an object that starts there (an empty object at the
// end of the one before it writes nothing either way).
Result<void> SparseRegionWriter::write_words(u32 address, std::span<const u32> words) {
    // Regions that are unsorted or overlapping fall back to the linear first-match search.
    if (!sorted_apart_)
        return write_sparse_region_words(regions_, address, words);
    // The end is computed in 64 bits, and one past 2^32 is refused, matching the 32-bit limit of
    // the linear search.
    const u64 end = u64{address} + u64{words.size()} * 4;
    // upper_bound finds the first region based above the address, so the region just before it is
    // the only candidate.
    const auto after =
        std::upper_bound(regions_.begin(), regions_.end(), address,
                         [](u32 value, const SparseRegion& region) { return value < region.base; });
    if (end > u32_max || after == regions_.begin())
        return std::unexpected(outside_packed_regions());
    SparseRegion& region = *(after - 1);
    if (u64{region.base} + region.bytes.size() < end)
        return std::unexpected(outside_packed_regions());
    store_words(region, address, words);
    return {};
}

}  // namespace vuq::runtime
