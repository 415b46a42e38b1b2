#pragma once

// Which phases a cycle profile's run has and where each spans, by one rule
// for every view that names them, the summary's rows and the picture's
// labels alike.
//
// Tiles start at different cycles and each waits in its first
// synchronization until the last one has started: that wait is the
// start-up, told apart from the run when every tile with samples begins with
// a synchronization, and over when the last of those first synchronizations
// ends. Told apart, the first synchronizations belong to the start-up and to
// no phase; otherwise they are steps like the others.
//
// A bulk-synchronous run is done with a phase when its last tile is, so a
// phase spans the run from the end of the phases before it (or of the
// start-up) to its own last end, and the spans of the phases in order add up
// to the run. A phase that ends before those before it spans nothing, at its
// end.

#include <optional>
#include <string_view>
#include <vector>

#include "vuq/package/profile.hpp"
#include "vuq/profile/phase_spans.hpp"

namespace vuq::profile {

// Why a profile's start-up is not told apart, as the summary and the
// picture say it.
inline constexpr std::string_view start_up_not_told_apart =
    "start-up: not told apart, as not every tile begins with a synchronization";

// A tile's first sample when it is a synchronization.
struct FirstSynchronization {
    u32 phase = 0;
    u32 start = 0;
    u32 end = 0;
};

// A phase of the run after the start-up.
struct RunPhase {
    u32 phase = 0;
    u32 first_start = 0;  // of its samples
    u32 start = 0;        // of its span
    u32 end = 0;          // of its span: the last end of its samples

    bool operator==(const RunPhase&) const = default;
};

class RunPhases {
  public:
    // `tiles`: the profile's tiles.
    explicit RunPhases(usize tiles) : first_synchronizations_(tiles) {}

    // Every sample, in the profile's order: a tile's samples one after the
    // other, in the order it ran them.
    void add(usize tile, const package::CycleSampleView& sample);

    // Once every sample is in: the phases in order, each with its span.
    std::vector<RunPhase> phases() const;

    // The earliest start and latest end over all samples; none without
    // samples.
    std::optional<u32> first_start() const { return first_start_; }
    std::optional<u32> last_end() const { return last_end_; }

    // The start-up's end; none without samples, or when a tile begins with
    // another step.
    std::optional<u32> start_up_end() const {
        return every_tile_waits_first_ ? start_up_end_ : std::nullopt;
    }
    // Whether the profile has samples but a tile begins with another step.
    bool start_up_not_told_apart() const { return !every_tile_waits_first_; }

    // By the tile's place in the profile.
    const std::vector<std::optional<FirstSynchronization>>& first_synchronizations() const {
        return first_synchronizations_;
    }

  private:
    std::optional<u32> first_start_;
    std::optional<u32> last_end_;
    std::optional<u32> start_up_end_;
    bool every_tile_waits_first_ = true;
    std::vector<std::optional<FirstSynchronization>> first_synchronizations_;
    // Every sample's phase but the first synchronizations'.
    PhaseSpans later_;
    std::optional<usize> current_tile_;
};

}  // namespace vuq::profile
