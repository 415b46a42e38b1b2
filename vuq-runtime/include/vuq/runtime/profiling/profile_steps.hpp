#pragma once

// Which intervals of a tile's lowered program a profiled run times, and where
// the generated code takes its cycle samples. A tile takes one initial sample
// and then one per set flag, in lowered-step order with `after_sync` before
// `after_step` of the same step, so N profile steps have N + 1 samples and
// step i runs from sample i to sample i + 1.

#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "vuq/compiler/schedule.hpp"
#include "vuq/compiler/tile_program.hpp"
#include "vuq/package/profile.hpp"
#include "vuq/runtime/error.hpp"
#include "vuq/support/types.hpp"

namespace vuq::runtime {

// How finely a run is profiled: the whole graph body as one interval, one
// interval per phase, or one per lowered step.
class ProfileGranularity {
  public:
    enum Value : u8 { Graph = 0, Phase = 1, Step = 2 };

    constexpr ProfileGranularity(Value value) : value_(value) {}

    // VUQ_PROFILE_AGGREGATE (any value) gives Graph; otherwise
    // VUQ_PROFILE_GRANULARITY, "phase" when unset.
    static Result<ProfileGranularity> from_environment();

    constexpr Value value() const { return value_; }
    // "Graph", "Phase" or "Step".
    std::string_view name() const;

    constexpr bool operator==(const ProfileGranularity&) const = default;

  private:
    Value value_;
};

// Where one lowered step takes samples.
struct ProfileBoundary {
    // Right after the step's exchange entry sync; only exchange steps set it.
    bool after_sync = false;
    bool after_step = false;

    bool operator==(const ProfileBoundary&) const = default;
};

struct ProfileSteps {
    // In execution order, numbered from 0.
    std::vector<package::ProfileStep> steps;
    // One per lowered step of the program, in step order.
    std::vector<ProfileBoundary> boundaries;

    bool operator==(const ProfileSteps&) const = default;
};

// The profile steps and sample flags of one tile's lowered program. Under
// Graph granularity there are no steps and no flag is set; otherwise the
// number of set flags equals the number of steps. The program must come from
// lowering `schedule`.
ProfileSteps profile_steps(const compiler::Schedule& schedule,
                           const compiler::LoweredTileProgram& program,
                           ProfileGranularity granularity);

}  // namespace vuq::runtime

template <>
struct fmt::formatter<vuq::runtime::ProfileGranularity> : fmt::formatter<std::string_view> {
    auto format(vuq::runtime::ProfileGranularity granularity, format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(granularity.name(), ctx);
    }
};
