#pragma once

// When a region is live, and which phase is a tile's peak.

#include <optional>
#include <span>

#include "vuq/package/memory_profile.hpp"

namespace vuq::profile {

inline bool live_at(const package::MemoryRegionView& region, u64 phase) {
    return region.live_from <= phase && phase <= region.live_until;
}

struct Peak {
    std::optional<u64> phase;
    u64 bytes = 0;
};

Peak peak_of(std::span<const package::MemoryRegionView> regions);

}  // namespace vuq::profile
