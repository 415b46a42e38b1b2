#pragma once

// The graph packager's entry: an executable graph and the compiled device
// objects become one validated application package. Everything is computed on
// the host; two calls with the same inputs give the same package.

#include <optional>
#include <span>
#include <vector>

#include "vuq/compiler/tile_program.hpp"
#include "vuq/package/application.hpp"
#include "vuq/runtime/codegen/static_codegen.hpp"
#include "vuq/runtime/codegen/static_template_region.hpp"
#include "vuq/runtime/error.hpp"
#include "vuq/runtime/packaging/executable_graph.hpp"

namespace vuq::runtime {

// Plain packaging: no cycle samples, the schedule lowered here, no templates.
// `objects` are whole device object files, linked in this order on every tile
// (the static runtime first).
Result<package::Application> package_graph(const ExecutableGraph& graph,
                                           std::span<const std::vector<u8>> objects);

// Packaging with every option. `profile_code` is empty, or holds one sampling
// plan per program in logical tile order. `lowered_programs`, when given, is
// used unchanged in place of lowering the schedule (program i for logical tile
// i).
Result<package::Application> package_graph_impl(
    const ExecutableGraph& graph, std::span<const std::vector<u8>> objects,
    std::span<const static_codegen::ProfileCode> profile_code,
    const std::optional<std::vector<compiler::LoweredTileProgram>>& lowered_programs,
    std::span<const StaticTemplateRegion> template_regions);

}  // namespace vuq::runtime
