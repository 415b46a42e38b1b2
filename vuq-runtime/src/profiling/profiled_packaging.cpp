#include "vuq/runtime/profiling/profiled_packaging.hpp"

#include <optional>
#include <utility>

#include "profiling/profile_storage.hpp"
#include "vuq/exchange/topology.hpp"
#include "vuq/runtime/packaging/packager.hpp"
#include "vuq/support/try.hpp"

namespace vuq::runtime {

Result<std::pair<package::Application, ProfileLayout>> package_graph_profiled_with(
    const ExecutableGraph& graph, std::span<const std::vector<u8>> objects,
    ProfileGranularity granularity) {
    const exchange::Topology topology = exchange::Topology::k310();
    // Lowered once: the same programs give the profile steps and the package.
    VUQ_TRY_ASSIGN(std::optional<std::vector<compiler::LoweredTileProgram>> programs,
                   graph.schedule.lower_tile_programs(topology));
    VUQ_TRY_ASSIGN(ProfileStorage storage,
                   plan_profile_storage(graph, topology, *programs, granularity));
    VUQ_TRY_ASSIGN(package::Application application,
                   package_graph_impl(storage.graph, objects, storage.codes, programs, {}));
    // The steps are made only for a package, when packaging's working set is
    // gone, while the programs they come from are released one by one.
    storage.graph = ExecutableGraph();
    storage.codes = std::vector<static_codegen::ProfileCode>();
    make_profile_steps(storage, graph.schedule, *std::move(programs), granularity);
    return std::pair(std::move(application), std::move(storage.layout));
}

}  // namespace vuq::runtime
