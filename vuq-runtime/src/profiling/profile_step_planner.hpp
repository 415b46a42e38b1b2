#pragma once

// The profile steps of the tiles of one schedule. Every tile's steps read the
// same phases: the transfers of an exchange phase that name the tile, the
// tile's commands in a compute phase and what all commands of a compute phase
// agree on. A planner finds those once per phase, on first use, and serves
// every tile from them, so planning all tiles costs about what the schedule
// holds rather than tiles times phases.
//
// Planning is split in two: the sample flags and the number of steps, which
// packaging needs and which come from the lowered program alone, and the
// step records with their texts, which only the profile needs.

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vuq/compiler/schedule.hpp"
#include "vuq/compiler/tile_program.hpp"
#include "vuq/package/profile.hpp"
#include "vuq/runtime/profiling/profile_steps.hpp"
#include "vuq/support/grouped_positions.hpp"
#include "vuq/support/types.hpp"

namespace vuq::runtime {

// Sets the sample flags of `program` in `boundaries`, one per lowered step and
// all clear on entry, and returns the number of profile steps that go with
// them. Under Graph granularity no flag is set and the count is 0.
usize plan_profile_boundaries(const compiler::LoweredTileProgram& program,
                              ProfileGranularity granularity,
                              std::span<ProfileBoundary> boundaries);

class ProfileStepPlanner {
  public:
    // Refers to `schedule`, which must outlive the planner; the programs given
    // to it must come from lowering that schedule.
    explicit ProfileStepPlanner(const compiler::Schedule& schedule);
    ProfileStepPlanner(const ProfileStepPlanner&) = delete;
    ProfileStepPlanner& operator=(const ProfileStepPlanner&) = delete;
    ~ProfileStepPlanner();

    // The profile steps of `program`, in execution order: as many as
    // plan_profile_boundaries counts for it, which is `count`. None under
    // Graph granularity.
    std::vector<package::ProfileStep> steps(const compiler::LoweredTileProgram& program,
                                            ProfileGranularity granularity, usize count);

  private:
    class TileSteps;

    // What the step of a tile without a command in a compute phase with
    // commands says: the same for every such tile.
    struct IdleDescription {
        std::string operation;
        std::vector<package::ProfileMetadata> metadata;
    };

    // An exchange phase indexes its transfers by source and by destination
    // tile, a compute phase its commands by tile.
    struct PhaseLookup {
        bool indexed = false;
        // Positions in the phase, grouped by tile.
        GroupedPositions sources;
        GroupedPositions destinations;
        GroupedPositions commands;
        std::optional<IdleDescription> idle;
    };

    // The phase's lookup, indexed on first use; null when the schedule has no
    // such phase.
    const PhaseLookup* lookup(u64 phase);
    // Null when `phase` is not a compute phase with commands.
    const IdleDescription* idle_description(u64 phase);
    // The command an exchange feeds: the tile's own in the next compute phase,
    // else that phase's first command of any tile.
    const compiler::KernelCommand* next_command(u16 tile, u64 phase);

    const compiler::Schedule& schedule_;
    std::vector<PhaseLookup> phases_;
};

}  // namespace vuq::runtime
