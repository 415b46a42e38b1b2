#pragma once

// Each schedule phase of a cycle profile from its first start to its last
// end over all tiles, and the tile that ends it last. Tiles go through a
// phase at their own pace, so the spans of neighbouring phases overlap.

#include <algorithm>
#include <map>
#include <vector>

#include "vuq/support/types.hpp"

namespace vuq::profile {

struct PhaseSpan {
    u32 phase = 0;
    u32 first_start = 0;
    u32 last_end = 0;
    u32 last_tile = 0;  // physical; the lowest one when several end together

    bool operator==(const PhaseSpan&) const = default;
};

class PhaseSpans {
  public:
    void add(u32 phase, u32 start_cycle, u32 end_cycle, u32 physical_tile);
    // In phase order.
    std::vector<PhaseSpan> spans() const;

  private:
    std::map<u32, PhaseSpan> spans_;
};

// A bulk-synchronous run is done with a phase when its last tile is, so a
// phase spans the run from the end of the phases before it (or of the
// start-up) to its own last end, and the spans of the phases in order add up
// to the run. A phase that ends before those before it spans nothing, at its
// end.
class SpanChain {
  public:
    explicit SpanChain(u32 from) : boundary_(from) {}

    // The start of the next phase's span, given the phase's last end.
    u32 start_of(u32 last_end) {
        const u32 start = std::min(boundary_, last_end);
        boundary_ = std::max(boundary_, last_end);
        return start;
    }

  private:
    u32 boundary_;
};

}  // namespace vuq::profile
