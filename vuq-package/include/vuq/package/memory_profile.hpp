#pragma once

// The allocator memory profile of a compiled plan: per tile, the tile-memory
// regions the compiler allocated, with their lifetimes in schedule phases.

#include <optional>
#include <string>
#include <vector>

#include "vuq/package/error.hpp"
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

}  // namespace vuq::package
