#pragma once

// Each schedule phase of a cycle profile from its first start to its last
// end over all tiles, and the tile that ends it last. Tiles go through a
// phase at their own pace, so the spans of neighbouring phases overlap.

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

}  // namespace vuq::profile
