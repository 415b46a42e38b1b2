#pragma once

// The allocator memory profile of a compiled plan: per tile, the tile-memory
// regions the compiler allocated, with their lifetimes in schedule phases.

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vuq/package/error.hpp"
#include "vuq/package/profile.hpp"
#include "vuq/support/types.hpp"
#include "vuq/support/unique_fd.hpp"

namespace vuq::package {

struct MemoryRegion {
    u32 address = 0;
    u32 size = 0;
    std::string category;  // "home" or "exchange_staging" from the profiler
    std::string name;
    std::optional<u64> tensor;
    u64 live_from = 0;
    u64 live_until = 0;

    bool operator==(const MemoryRegion&) const = default;
};

struct TileMemory {
    u16 logical_tile = 0;
    u16 physical_tile = 0;
    std::vector<MemoryRegion> regions;

    bool operator==(const TileMemory&) const = default;
};

struct MemoryProfile {
    u32 memory_base = 0;
    u32 memory_size = 0;
    std::vector<TileMemory> tiles;

    // Writes the memory profile file (schema version 1) to `output`, taken
    // over and closed on return. The records are written as they are.
    Result<void> write(UniqueFd output) const;

    bool operator==(const MemoryProfile&) const = default;
};

// A region as read: its texts view the file's message.
struct MemoryRegionView {
    u32 address = 0;
    u32 size = 0;
    std::string_view category;
    std::string_view name;
    std::optional<u64> tensor;
    u64 live_from = 0;
    u64 live_until = 0;
};

// One tile as read. The views hold while the visit that gives them runs.
struct TileMemoryView {
    u16 logical_tile = 0;
    u16 physical_tile = 0;
    std::span<const MemoryRegionView> regions;
};

// A memory profile file, read whole and checked whole before any record is
// handed out, with the limits of `CycleProfileFile`. Refused unless its
// schema version is 1, its window is the card's tile memory (0x4c000, 0x9c000
// bytes), its logical and physical tile numbers are below 1472 and each
// listed once, every region lies inside the window and lives from a phase no
// later than its last, and every text is UTF-8. Its errors are those of
// `CycleProfileFile`.
class MemoryProfileFile {
  public:
    // Reads one message from `input`, taken over and closed on return.
    static Result<MemoryProfileFile> read(UniqueFd input);

    u32 memory_base() const { return memory_base_; }
    u32 memory_size() const { return memory_size_; }
    usize tile_count() const { return tile_count_; }

    // Visits every tile in file order; stops after a visit that gives false.
    // Fails only when memory runs out.
    using TileVisit = std::function<bool(const TileMemoryView& tile)>;
    Result<void> for_each_tile(const TileVisit& visit) const;

  private:
    friend struct detail::ProfileReading;
    explicit MemoryProfileFile(detail::ProfileMessage message) : message_(std::move(message)) {}

    detail::ProfileMessage message_;
    u32 memory_base_ = 0;
    u32 memory_size_ = 0;
    usize tile_count_ = 0;
};

}  // namespace vuq::package
