#pragma once

// The tile memory map and the placement of a tile's packaged contents in the
// memory that the schedule's allocations leave free. Tile memory runs from
// 0x4c000 up to 0xe8000; executable code sits in whole 16 KiB memory elements
// and never in the interleaved region 0x80000..0x88000, which only data may
// share with the allocations there. Every placement treats every allocation
// of the tile as occupied, whatever its lifetime.

#include <compare>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "vuq/compiler/schedule.hpp"
#include "vuq/runtime/error.hpp"
#include "vuq/support/types.hpp"

namespace vuq::runtime {

// The tile memory window.
inline constexpr u32 tile_memory_base = 0x4c000;
inline constexpr u32 tile_memory_size = 0x9c000;
inline constexpr u32 tile_memory_end = tile_memory_base + tile_memory_size;

// 0x4c000..0x4c018 is reserved; the tile's two-word entry code sits at 0x4c010.
inline constexpr u32 reserved_low_end = 0x4c018;
inline constexpr u32 entry_code_address = 0x4c010;

// Executable code occupies whole memory elements.
inline constexpr u32 memory_element_size = 0x4000;

// The exchange window and its fixed addresses.
inline constexpr u32 exchange_window_start = 0x50000;
inline constexpr u32 exchange_window_end = 0x58000;
inline constexpr u32 xreq_packet_slot = 0x50000;
inline constexpr u32 target_packet_slot = 0x50008;
inline constexpr u32 host_command_address = 0x50160;
inline constexpr u32 low_runtime_search_start = 0x50180;
inline constexpr u32 low_runtime_step = 32;
// Host-to-tile packets only reach tile addresses below this.
inline constexpr u32 host_to_tile_limit = 0x54000;

// Deduplicated exchange plan rows and run tables start here.
inline constexpr u32 plan_region_base = 0x58000;

// Two memory elements that never hold code or ordinary runtime objects.
inline constexpr u32 interleaved_region_start = 0x80000;
inline constexpr u32 interleaved_region_end = 0x88000;

// A half-open range [start, end) of tile addresses. Ranges that only touch do
// not overlap; ordering is by start, then end.
struct AddressRange {
    u32 start = 0;
    u32 end = 0;

    constexpr auto operator<=>(const AddressRange&) const = default;
};

// The smallest multiple of `alignment` at or above `value`. `alignment` is a
// non-zero power of two and `value` + `alignment` fits 32 bits (asserted).
u32 align_up(u32 value, u32 alignment);
// `value` with the bits of `alignment` - 1 cleared; `alignment` non-zero.
u32 align_down(u32 value, u32 alignment);

// An empty range strictly inside another overlaps it.
bool ranges_overlap(u32 left_start, u32 left_end, u32 right_start, u32 right_end);

// The ranges sorted, then touching or overlapping ones joined.
std::vector<AddressRange> merge_ranges(std::vector<AddressRange>&& ranges);

// (address, address + size), or "allocation address overflow".
Result<AddressRange> allocation_range(const compiler::Allocation& allocation);

struct ExecutableBases {
    u32 image_base = 0;
    u32 program_base = 0;

    bool operator==(const ExecutableBases&) const = default;
};

// Where packed objects went: provisional start to placed start, and the
// placed ranges sorted with touching or overlapping ones merged.
struct PackedObjects {
    std::map<u32, u32> relocations;
    std::vector<AddressRange> ranges;

    bool operator==(const PackedObjects&) const = default;
};

// Tile memory from `base` up, held in `bytes`.
struct SparseRegion {
    u32 base = 0;
    std::vector<u8> bytes;

    bool operator==(const SparseRegion&) const = default;
};

// The base of the lowest run of whole free memory elements that holds
// `required_size` bytes of code, at or above 0x50000 and outside the plan
// region up to `runtime_end`. `tile` only names the tile in the failure text
// ("common" when absent).
Result<u32> executable_region_base_for_tile(std::span<const AddressRange> allocation_ranges,
                                            std::optional<u16> tile, u32 runtime_end,
                                            u32 required_size,
                                            std::span<const AddressRange> additional_reserved);

// Places a tile's support image and its generated program so that they share
// no memory element: the larger goes first (the program on a tie).
Result<ExecutableBases> executable_region_bases_for_tile(
    std::span<const AddressRange> allocation_ranges, u16 tile, u32 runtime_end, u32 image_size,
    u32 program_size, std::span<const AddressRange> additional_reserved);

// First fit of one static data region of `required_size` bytes at an
// `alignment` boundary; the failure text reports the free space met.
Result<u32> data_region_base_for_tile(std::span<const AddressRange> allocation_ranges, u16 tile,
                                      u32 runtime_end, u32 required_size, u32 alignment,
                                      std::span<const AddressRange> additional_reserved);

// Largest-first, best-fit packing of `objects` (provisional ranges, each
// identified by its start) into the tile's free gaps, every object at a
// multiple of 8. Without `allow_interleaved` the interleaved region is kept
// clear.
Result<PackedObjects> pack_data_objects_for_tile(std::span<const AddressRange> allocation_ranges,
                                                 u16 tile, u32 runtime_end,
                                                 std::span<const AddressRange> objects,
                                                 bool allow_interleaved,
                                                 std::span<const AddressRange> additional_reserved);

// One packed object: where it was laid out and where packing put it.
struct ObjectRelocation {
    u32 from = 0;
    u32 to = 0;

    bool operator==(const ObjectRelocation&) const = default;
};

// Packs objects as `pack_data_objects_for_tile` does, keeping its working
// storage from call to call: packing tile after tile with one packer
// allocates only while that storage grows. Allocation ranges that come
// sorted are merged with the other reserved ranges rather than sorted again.
// A pack's results stay valid until the next pack.
class DataObjectPacker {
  public:
    // Fails as `pack_data_objects_for_tile` does.
    Result<void> pack(std::span<const AddressRange> allocation_ranges, u16 tile, u32 runtime_end,
                      std::span<const AddressRange> objects, bool allow_interleaved,
                      std::span<const AddressRange> additional_reserved);

    // One per object in packing order: largest first, equal sizes in list order.
    std::span<const ObjectRelocation> relocations() const { return relocations_; }
    // Where the object laid out at `from` went, as the relocation map of
    // `pack_data_objects_for_tile` has it (of several objects at one start,
    // the last packed); none when no object started there.
    std::optional<u32> relocated(u32 from) const;
    // The packed ranges, sorted, touching or overlapping ones merged.
    std::span<const AddressRange> ranges() const { return ranges_; }

  private:
    std::vector<AddressRange> reserved_;
    // The fixed and further reserved ranges, for merging with sorted allocations.
    std::vector<AddressRange> others_;
    std::vector<AddressRange> gaps_;
    std::vector<u32> order_;
    std::vector<ObjectRelocation> relocations_;
    // Positions in relocations_ by provisional start, then packing order.
    std::vector<u32> by_start_;
    std::vector<AddressRange> ranges_;
};

// One 32-byte aligned range of `size` bytes between 0x50180 and the
// host-to-tile limit that no Home allocation of the schedule on any of
// `physical_tiles` touches and that overlaps none of `reserved`.
Result<u32> allocate_low_runtime_range(const compiler::Schedule& schedule, u32 size,
                                       const std::set<u16>& physical_tiles,
                                       std::span<const AddressRange> reserved);

// Copies `bytes` to tile addresses from `address` on, in a region buffer
// whose first byte is at `base`. Writes nothing on failure.
Result<void> write_region_bytes(std::span<u8> region, u32 base, u32 address,
                                std::span<const u8> bytes);

// `write_region_bytes` on the plan region buffer, based at 0x58000.
Result<void> write_plan_bytes(std::span<u8> plan_region, u32 address, std::span<const u8> bytes);

// Writes into the first region that holds the whole object.
Result<void> write_sparse_region_bytes(std::span<SparseRegion> regions, u32 address,
                                       std::span<const u8> bytes);
// `write_sparse_region_bytes` of the words' little-endian bytes.
Result<void> write_sparse_region_words(std::span<SparseRegion> regions, u32 address,
                                       std::span<const u32> words);

// Writes words into regions as `write_sparse_region_words` does, finding the
// region by binary search when the regions are sorted by base and apart, as
// a tile's packed regions are; any other list is searched in order.
class SparseRegionWriter {
  public:
    explicit SparseRegionWriter(std::span<SparseRegion> regions);

    Result<void> write_words(u32 address, std::span<const u32> words);

  private:
    std::span<SparseRegion> regions_;
    bool sorted_apart_ = true;
};

}  // namespace vuq::runtime
