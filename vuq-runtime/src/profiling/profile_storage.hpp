#pragma once

// The sample storage of a profiled package, planned before anything is
// packaged: the extended copy of the graph, one sampling plan per tile and
// the layout in which the samples come back.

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
    // "runtime-profile" host output.
    ExecutableGraph graph;
    // One per program, in program order.
    std::vector<static_codegen::ProfileCode> codes;
    ProfileLayout layout;
};

// Plans every tile's profile steps and reserves its sample storage; program i
// is logical tile i.
Result<ProfileStorage> plan_profile_storage(const ExecutableGraph& graph,
                                            const exchange::Topology& topology,
                                            std::span<const compiler::LoweredTileProgram> programs,
                                            ProfileGranularity granularity);

}  // namespace vuq::runtime
