#include "vuq/runtime/profiling/profiled_packaging.hpp"

#include <optional>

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
    VUQ_TRY_ASSIGN(auto programs, graph.schedule.lower_tile_programs(topology));
    VUQ_TRY_ASSIGN(ProfileStorage storage,
                   plan_profile_storage(graph, topology, programs, granularity));
    VUQ_TRY_ASSIGN(package::Application application,
                   package_graph_impl(storage.graph, objects, storage.codes,
                                      std::optional(std::move(programs)), {}));
    return std::pair(std::move(application), std::move(storage.layout));
}

}  // namespace vuq::runtime
