#pragma once

// The sample storage of a profiled package, in two stages. Before packaging:
// every tile's sample flags and step count, its storage, the graph to package
// and the layout without its steps; this stage holds every error of profiled
// packaging. After packaging succeeded: every tile's profile steps, which are
// large and which packaging never reads.

#include <span>
#include <vector>

#include "vuq/compiler/tile_program.hpp"
#include "vuq/exchange/topology.hpp"
#include "vuq/runtime/codegen/static_codegen.hpp"
#include "vuq/runtime/error.hpp"
#include "vuq/runtime/packaging/executable_graph.hpp"
#include "vuq/runtime/profiling/profile_layout.hpp"
#include "vuq/runtime/profiling/profile_steps.hpp"
#include "vuq/support/types.hpp"

namespace vuq::runtime {

// Storage starts no lower than this, whatever the tile's allocations.
inline constexpr u32 profile_storage_floor = 0x60000;

struct ProfileStorage {
    // The caller's graph with one reserving allocation per tile and the
    // "runtime-profile" host output, for packaging with programs lowered
    // before: the schedule's phases, which only lowering reads, are left out.
    ExecutableGraph graph;
    // One per program, in program order.
    std::vector<static_codegen::ProfileCode> codes;
    // Every tile's layout but its steps.
    ProfileLayout layout;
    // The number of profile steps of each tile, which its storage holds
    // samples for.
    std::vector<usize> step_counts;
};

// Plans every tile's sample flags and reserves its sample storage; program i
// is logical tile i.
Result<ProfileStorage> plan_profile_storage(const ExecutableGraph& graph,
                                            const exchange::Topology& topology,
                                            std::span<const compiler::LoweredTileProgram> programs,
                                            ProfileGranularity granularity);

// Makes the profile steps of every tile of `storage.layout` from the programs
// it was planned with and the schedule they were lowered from. The programs
// are used up: each one's steps are released once its profile steps are made,
// so that the two are never held whole at once, and every program is left
// without steps.
void make_profile_steps(ProfileStorage& storage, const compiler::Schedule& schedule,
                        std::vector<compiler::LoweredTileProgram>&& programs,
                        ProfileGranularity granularity);

}  // namespace vuq::runtime
