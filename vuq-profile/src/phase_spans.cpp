/*
 * Merges samples into one span per phase: the earliest start, the latest end and the tile that
 * reached it; spans() copies them out in the container's order.
 */
#include "vuq/profile/phase_spans.hpp"

#include <algorithm>

namespace vuq::profile {

void PhaseSpans::add(u32 phase, u32 start_cycle, u32 end_cycle, u32 physical_tile) {
    const auto [at, added] =
        spans_.try_emplace(phase, PhaseSpan{phase, start_cycle, end_cycle, physical_tile});
    if (added)
        return;
    PhaseSpan& span = at->second;
    span.first_start = std::min(span.first_start, start_cycle);
    // Equal ends keep the lower physical tile, whatever order samples arrive in.
    if (end_cycle > span.last_end ||
        (end_cycle == span.last_end && physical_tile < span.last_tile)) {
        span.last_end = end_cycle;
        span.last_tile = physical_tile;
    }
}

std::vector<PhaseSpan> PhaseSpans::spans() const {
    std::vector<PhaseSpan> out;
    out.reserve(spans_.size());
    for (const auto& [phase, span] : spans_)
        out.push_back(span);
    return out;
}

}  // namespace vuq::profile
