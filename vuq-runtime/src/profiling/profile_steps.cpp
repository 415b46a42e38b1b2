/*
 * Names the profile granularities and builds one tile's profile. The boundaries are sized to the
 * lowered steps and planned first; then, except under Graph granularity, a planner built for this
 * call produces exactly the counted number of step records.
 */
#include "vuq/runtime/profiling/profile_steps.hpp"

#include "profiling/profile_step_planner.hpp"

namespace vuq::runtime {

std::string_view ProfileGranularity::name() const {
    switch (value_) {
        case Graph:
            return "Graph";
        case Phase:
            return "Phase";
        case Step:
            return "Step";
    }
    // Any value outside the three named cases reads as "Phase".
    return "Phase";
}

ProfileSteps profile_steps(const compiler::Schedule& schedule,
                           const compiler::LoweredTileProgram& program,
                           ProfileGranularity granularity) {
    ProfileSteps out;
    out.boundaries.resize(program.steps.size());
    const usize count = plan_profile_boundaries(program, granularity, out.boundaries);
    if (granularity != ProfileGranularity::Graph) {
        ProfileStepPlanner planner(schedule);
        out.steps = planner.steps(program, granularity, count);
    }
    return out;
}

}  // namespace vuq::runtime
