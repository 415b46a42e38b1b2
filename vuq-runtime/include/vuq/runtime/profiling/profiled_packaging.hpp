#pragma once

// Packaging with cycle profiling: every tile records cycle samples of its run
// into tile memory reserved above everything the compiler allocated there,
// and the samples come back to the host as the last host output,
// "runtime-profile". The caller's graph is never changed.

#include <span>
#include <utility>
#include <vector>

#include "vuq/package/application.hpp"
#include "vuq/runtime/error.hpp"
#include "vuq/runtime/packaging/executable_graph.hpp"
#include "vuq/runtime/profiling/profile_layout.hpp"
#include "vuq/runtime/profiling/profile_steps.hpp"
#include "vuq/support/types.hpp"

namespace vuq::runtime {

// The package of `graph` with sampling code on every tile, and where each
// tile's samples come back. `objects` are passed to the packager unchanged.
Result<std::pair<package::Application, ProfileLayout>> package_graph_profiled_with(
    const ExecutableGraph& graph, std::span<const std::vector<u8>> objects,
    ProfileGranularity granularity);

}  // namespace vuq::runtime
