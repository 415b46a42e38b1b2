#pragma once

// Where a profiled run spent its cycles, as figures and as a table for the
// terminal, in the order a tuner reads it: the start-up, then for the run
// after it the critical path through the phases and what bounds it, the
// cycles of each step kind over every tile, each phase with its busiest tile,
// the tiles ranked by compute and by waiting, and the kernels. Each row is
// one line, its table's columns as wide as their entries need: at most 100
// with the figures of a usual run, but for a kernel's name, which ends its
// row; texts of the file are shown escaped.
//
// Tiles start at different cycles and each waits in its first
// synchronization until the last one has started, so that wait says how the
// tiles were started, not how the program runs. It is the start-up and kept
// apart: every other figure covers the samples after each tile's first
// synchronization. A profile whose tiles do not all begin with a
// synchronization (graph granularity) has no start-up, and the figures
// cover all of it.
//
// A tile's work is its compute and exchange cycles; synchronization and idle
// steps are waiting.

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "vuq/package/profile.hpp"
#include "vuq/profile/tied_tiles.hpp"

namespace vuq::profile {

// Tiles that share a number of cycles.
using TiedTiles = Tied<u64>;

// From the earliest start of a tile, `first_to_start.figure`, to `end`.
struct StartUp {
    // The latest end of a first synchronization.
    u32 end = 0;
    // The tiles whose first sample starts earliest and latest, at that cycle.
    TiedTiles first_to_start;
    TiedTiles last_to_start;

    bool operator==(const StartUp&) const = default;
};

// A bulk-synchronous run goes through its phases one after the other, each
// over when its last tile is done, so a phase spans the run from the end of
// the phases before it (or of the start-up) to its own last end, and the
// spans add up to the run. A tile that goes ahead into a phase before that
// does part of its work outside the span: a phase's figures count a tile's
// work within the span only.
struct PhaseFigures {
    u32 phase = 0;
    u32 start = 0;
    u32 end = 0;
    // The most work a tile does in the span and the tiles that do it; none
    // when no tile works in the span.
    std::optional<TiedTiles> busiest;
    // How that work splits, on the lowest of those tiles.
    u64 busiest_compute = 0;
    u64 busiest_exchange = 0;
    // The median of the computing tiles' work in the span, a tile that does
    // none there counting as 0: the lower middle one of an even count. None
    // without computing tiles.
    std::optional<u64> median_work;

    u64 span() const { return u64{end} - start; }

    bool operator==(const PhaseFigures&) const = default;
};

// The phases' spans summed, split as their busiest tiles spend them.
struct CriticalPath {
    u64 compute = 0;
    u64 exchange = 0;
    u64 rest = 0;  // synchronization and imbalance
    u64 span = 0;

    bool operator==(const CriticalPath&) const = default;
};

// The samples that name a kernel, by that name.
struct KernelFigures {
    std::string name;
    u64 launches = 0;
    u64 cycles = 0;  // over all tiles
    // Per launch; the median is the lower middle one of an even count.
    u32 min = 0;
    u32 median = 0;
    u32 max = 0;

    bool operator==(const KernelFigures&) const = default;
};

struct CycleSummary {
    u64 clock_hz = 0;
    usize tiles = 0;
    u64 samples = 0;
    // The earliest start and latest end over all samples; none without samples.
    std::optional<u32> first_start;
    std::optional<u32> last_end;
    std::optional<StartUp> start_up;

    // The figures below cover the run after start-up.
    // Summed over tiles, indexed by the kind's number.
    std::array<u64, 4> kind_cycles{};
    // Tiles with a compute sample; the others only exchange or wait.
    usize computing_tiles = 0;
    // In phase order.
    std::vector<PhaseFigures> phases;
    // The tiles grouped by their cycles of that kind, one group per figure,
    // the most first, at most `listed_figures` of them; tiles without any are
    // left out.
    std::vector<TiedTiles> most_compute;
    std::vector<TiedTiles> most_synchronization;
    // The most cycles first, then by name.
    std::vector<KernelFigures> kernels;
};

// Fails only when memory runs out.
package::Result<CycleSummary> summarize(const package::CycleProfileFile& profile);

CriticalPath critical_path(const std::vector<PhaseFigures>& phases);

// The table, `shown_name` naming the profile in its first line.
std::string summary_text(const CycleSummary& summary, std::string_view shown_name);

}  // namespace vuq::profile
