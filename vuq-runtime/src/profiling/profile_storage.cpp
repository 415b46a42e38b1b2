#include "profiling/profile_storage.hpp"

#include <algorithm>
#include <cassert>
#include <limits>
#include <map>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "vuq/runtime/packaging/static_host_layout.hpp"
#include "vuq/runtime/packaging/tile_memory.hpp"
#include "vuq/support/checked.hpp"
#include "vuq/support/try.hpp"

namespace vuq::runtime {

namespace {

using compiler::Allocation;

RuntimeError failure(std::string text) {
    return RuntimeError::message(std::move(text));
}

// The profile output follows the graph's own host outputs, each of which
// takes its binding size in the host result.
Result<u64> profile_output_offset(const ExecutableGraph& graph) {
    u64 offset = 0;
    for (const package::Binding& output : graph.host_outputs) {
        VUQ_TRY_ASSIGN(const u64 size, binding_size(output));
        const auto next = checked_add(offset, size);
        if (!next)
            return std::unexpected(failure("profile output offset overflow"));
        offset = *next;
    }
    return offset;
}

Result<u64> profile_tensor_base(const ExecutableGraph& graph) {
    u64 largest = 0;
    for (const Allocation& allocation : graph.schedule.allocations)
        largest = std::max(largest, allocation.tensor.value);
    const auto base = checked_add<u64>(largest, 1);
    if (!base)
        return std::unexpected(failure("profile tensor id overflow"));
    return *base;
}

// The end of the highest allocation of each tile, ends saturating at the top
// of the 32-bit space.
std::map<u16, u32> allocation_ends(const compiler::Schedule& schedule) {
    std::map<u16, u32> ends;
    for (const Allocation& allocation : schedule.allocations) {
        const u64 end = std::min<u64>(u64{allocation.address} + allocation.size,
                                      std::numeric_limits<u32>::max());
        u32& highest = ends[allocation.tile];
        highest = std::max(highest, static_cast<u32>(end));
    }
    return ends;
}

// Storage bytes of a tile with `steps` profile steps.
Result<u32> storage_size(usize steps, ProfileGranularity granularity) {
    const bool graph = granularity == ProfileGranularity::Graph;
    const auto sample_count = graph ? std::optional<u64>(1) : checked_add<u64>(steps, 1);
    if (!sample_count)
        return std::unexpected(failure("profile sample count overflow"));
    const auto size = checked_mul<u64>(*sample_count, graph ? 8 : 4);
    if (!size)
        return std::unexpected(failure("profile size overflow"));
    VUQ_TRY_ASSIGN(const u32 size32, narrow<u32>(*size));
    if (size32 == 0)
        return std::unexpected(failure("profile contains no sample storage"));
    return size32;
}

// 8-byte aligned, at or above the floor and after every allocation of the
// tile; the storage must end by the end of tile memory.
Result<u32> storage_base(std::optional<u32> allocation_end, u32 size, u16 tile) {
    const u32 lowest =
        std::max(allocation_end.value_or(profile_storage_floor), profile_storage_floor);
    const auto base = checked_align_up<u32>(lowest, 8);
    const auto end = base ? checked_add(*base, size) : std::nullopt;
    if (!end || *end > tile_memory_end) {
        return std::unexpected(
            failure(fmt::format("profile samples exhaust SRAM on tile {}", tile)));
    }
    return *base;
}

// The one interval of Graph granularity: the tile's whole graph body.
package::ProfileStep graph_step() {
    return {0, 0, 0, "graph", package::ProfileStepKind::Compute, "", {}};
}

}  // namespace

Result<ProfileStorage> plan_profile_storage(const ExecutableGraph& graph,
                                            const exchange::Topology& topology,
                                            std::span<const compiler::LoweredTileProgram> programs,
                                            ProfileGranularity granularity) {
    VUQ_TRY_ASSIGN(const u64 output_offset, profile_output_offset(graph));
    ProfileStorage storage{graph, {}, {output_offset, {}}};
    VUQ_TRY_ASSIGN(const u64 tensor_base, profile_tensor_base(graph));
    std::map<u16, u32> ends = allocation_ends(graph.schedule);
    const bool graph_granularity = granularity == ProfileGranularity::Graph;

    package::Binding output{"runtime-profile", "u32", {}, {}};
    u64 file_offset = 0;
    for (const compiler::LoweredTileProgram& program : programs) {
        const u16 tile = program.tile;
        ProfileSteps planned = profile_steps(graph.schedule, program, granularity);
        if (graph_granularity)
            planned.steps.push_back(graph_step());

        VUQ_TRY_ASSIGN(const u32 size, storage_size(planned.steps.size(), granularity));
        const auto end = ends.find(tile);
        VUQ_TRY_ASSIGN(const u32 base,
                       storage_base(end != ends.end() ? std::optional(end->second) : std::nullopt,
                                    size, tile));
        VUQ_TRY_ASSIGN(const u16 physical, topology.physical(tile));

        const auto tensor = checked_add<u64>(tensor_base, tile);
        if (!tensor)
            return std::unexpected(failure("profile tensor id overflow"));
        // Occupied for the whole run, so the packager places nothing there.
        storage.graph.schedule.allocations.push_back({compiler::TensorId{*tensor}, tile, base, size,
                                                      0, compiler::whole_run,
                                                      compiler::AllocationKind::home()});
        ends[tile] = base + size;

        static_codegen::ProfileCode code;
        code.initial = base;
        code.after_sync.reserve(planned.boundaries.size());
        code.after_step.reserve(planned.boundaries.size());
        usize flags = 0;
        for (const ProfileBoundary& boundary : planned.boundaries) {
            code.after_sync.push_back(boundary.after_sync);
            code.after_step.push_back(boundary.after_step);
            flags += usize{boundary.after_sync} + usize{boundary.after_step};
        }
        assert((graph_granularity || flags == planned.steps.size()) &&
               "profile flags differ from profile steps");
        (void)flags;
        if (graph_granularity)
            code.aggregate_end = base + 4;

        storage.codes.push_back(std::move(code));
        output.slices.push_back({physical, base, file_offset, size});
        storage.layout.tiles.push_back(
            {physical, file_offset, std::move(planned.steps), !graph_granularity});
        file_offset += size;
    }

    VUQ_TRY_ASSIGN(const u32 words, narrow<u32>(file_offset / 4));
    output.shape = {words};
    storage.graph.host_outputs.push_back(std::move(output));
    return storage;
}

}  // namespace vuq::runtime
