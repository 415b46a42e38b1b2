#include "run_phases.hpp"

#include <algorithm>

namespace vuq::profile {
namespace {

// The spans of the phases in order, each from the boundary the phases
// before it reached.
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

}  // namespace

void RunPhases::add(usize tile, const package::CycleSampleView& sample) {
    first_start_ = std::min(first_start_.value_or(sample.start_cycle), sample.start_cycle);
    last_end_ = std::max(last_end_.value_or(sample.end_cycle), sample.end_cycle);
    if (current_tile_ != tile) {
        current_tile_ = tile;
        if (sample.kind == package::ProfileStepKind::Synchronization) {
            start_up_end_ = std::max(start_up_end_.value_or(sample.end_cycle), sample.end_cycle);
            first_synchronizations_[tile] = {sample.phase, sample.start_cycle, sample.end_cycle};
            return;
        }
        every_tile_waits_first_ = false;
    }
    later_.add(sample.phase, sample.start_cycle, sample.end_cycle, 0);
}

std::vector<RunPhase> RunPhases::phases() const {
    PhaseSpans spans = later_;
    if (!start_up_end()) {
        // Without a start-up, a tile's first synchronization is a step like
        // the others.
        for (const std::optional<FirstSynchronization>& first : first_synchronizations_) {
            if (first)
                spans.add(first->phase, first->start, first->end, 0);
        }
    }
    SpanChain chain(start_up_end().value_or(first_start_.value_or(0)));
    std::vector<RunPhase> phases;
    for (const PhaseSpan& span : spans.spans()) {
        phases.push_back({.phase = span.phase,
                          .first_start = span.first_start,
                          .start = chain.start_of(span.last_end),
                          .end = span.last_end});
    }
    return phases;
}

}  // namespace vuq::profile
