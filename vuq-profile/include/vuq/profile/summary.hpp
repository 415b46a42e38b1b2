#pragma once

// Where a profiled run spent its cycles, as figures and as a table for the
// terminal (at most 100 columns): the run's span, the cycles of each step
// kind over all tiles, each phase's span and the tile that ends it last, and
// the tiles that compute longest and those that wait longest in
// synchronization.

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "vuq/package/profile.hpp"
#include "vuq/profile/phase_spans.hpp"

namespace vuq::profile {

struct TileCycles {
    u32 physical_tile = 0;
    u64 cycles = 0;

    bool operator==(const TileCycles&) const = default;
};

struct CycleSummary {
    u64 clock_hz = 0;
    usize tiles = 0;
    u64 samples = 0;
    // The earliest start and latest end over all samples; none without samples.
    std::optional<u32> first_start;
    std::optional<u32> last_end;
    // Summed over tiles, indexed by the kind's number.
    std::array<u64, 4> kind_cycles{};
    std::vector<PhaseSpan> phases;
    // The ten tiles (or as many as there are) with the most cycles of that
    // kind, most first, the lower tile first among equals; tiles without any
    // are left out.
    std::vector<TileCycles> most_compute;
    std::vector<TileCycles> most_synchronization;
};

// Fails only when memory runs out.
package::Result<CycleSummary> summarize(const package::CycleProfileFile& profile);

// The table, `shown_name` naming the profile in its first line.
std::string summary_text(const CycleSummary& summary, std::string_view shown_name);

}  // namespace vuq::profile
