#pragma once

// Tiles start at different cycles and each waits in its first
// synchronization until the last one has started: that wait is the
// start-up, told apart from the run when every tile with samples begins with
// a synchronization, and over when the last of those first synchronizations
// ends.

#include <algorithm>
#include <optional>
#include <string_view>

#include "vuq/package/profile.hpp"

namespace vuq::profile {

// Why a profile's start-up is not told apart, as the summary and the
// picture say it.
inline constexpr std::string_view start_up_not_told_apart =
    "start-up: not told apart, as not every tile begins with a synchronization";

class StartUpEnd {
  public:
    // A tile's first sample.
    void first_sample(package::ProfileStepKind kind, u32 end_cycle) {
        if (kind != package::ProfileStepKind::Synchronization)
            every_tile_waits_first_ = false;
        else
            end_ = std::max(end_.value_or(end_cycle), end_cycle);
    }

    // None without samples, or when a tile begins otherwise.
    std::optional<u32> end() const { return every_tile_waits_first_ ? end_ : std::nullopt; }

    // Whether the profile has samples but a tile begins otherwise.
    bool not_told_apart() const { return !every_tile_waits_first_; }

  private:
    std::optional<u32> end_;
    bool every_tile_waits_first_ = true;
};

}  // namespace vuq::profile
