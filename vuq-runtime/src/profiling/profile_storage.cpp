/*
 * Places each tile's profile sample storage in tile memory and describes it for packaging and for
 * the profile. plan_profile_storage copies the graph, then for each program counts the steps,
 * sizes the storage and places it after the tile's highest allocation. It records that storage as
 * a whole-run allocation, builds the tile's ProfileCode flags and appends a slice to one
 * "runtime-profile" host output laid out tile after tile. make_profile_steps runs later on the
 * same programs, in the same order. It fills each tile's step records from the counts saved by the
 * first pass, then releases the lowered steps.
 */
#include "profiling/profile_storage.hpp"

#include <algorithm>
#include <cassert>
#include <limits>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "profiling/profile_step_planner.hpp"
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
    // The offset is the sum of the existing outputs' binding sizes; outputs of 16 and 48 bytes put
    // the profile at byte 64.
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
    // Tile `t`'s profile tensor gets id base + t. With allocation ids up to 41, the base is 42 and
    // tile 3 gets 45.
    u64 largest = 0;
    for (const Allocation& allocation : graph.schedule.allocations)
        largest = std::max(largest, allocation.tensor.value);
    const auto base = checked_add<u64>(largest, 1);
    if (!base)
        return std::unexpected(failure("profile tensor id overflow"));
    return *base;
}

// The end of the highest allocation of each tile, by tile, ends saturating
// at the top of the 32-bit space; 0 for a tile without allocations, which
// places its storage as that end would, at the floor. Sized for every tile of
// the allocations and the programs.
std::vector<u32> allocation_ends(const compiler::Schedule& schedule,
                                 std::span<const compiler::LoweredTileProgram> programs) {
    // Tile count is the highest tile index plus one over both allocations and programs, so
    // `ends[tile]` is in range for every program.
    usize tiles = 0;
    for (const Allocation& allocation : schedule.allocations)
        tiles = std::max<usize>(tiles, allocation.tile + 1u);
    for (const compiler::LoweredTileProgram& program : programs)
        tiles = std::max<usize>(tiles, program.tile + 1u);
    std::vector<u32> ends(tiles, 0);
    for (const Allocation& allocation : schedule.allocations) {
        // Summed in 64 bits and capped at the 32-bit maximum; address 4294967000 with size 1000
        // gives 4294967295.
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
    // Graph granularity stores one 8-byte sample. Otherwise there are steps + 1 samples of 4 bytes
    // each, so 10 steps take 44 bytes.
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
Result<u32> storage_base(u32 allocation_end, u32 size, u16 tile) {
    // Starts at the higher of the allocation end and the floor, rounded up to 8: an end of 1001
    // above the floor gives base 1008. The base plus the size must not pass tile_memory_end.
    const u32 lowest = std::max(allocation_end, profile_storage_floor);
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
    // A single Compute step with the text "graph" and no metadata.
    return {0, 0, 0, "graph", package::ProfileStepKind::Compute, "", {}};
}

}  // namespace

Result<ProfileStorage> plan_profile_storage(const ExecutableGraph& graph,
                                            const exchange::Topology& topology,
                                            std::span<const compiler::LoweredTileProgram> programs,
                                            ProfileGranularity granularity) {
    VUQ_TRY_ASSIGN(const u64 output_offset, profile_output_offset(graph));
    VUQ_TRY_ASSIGN(const u64 tensor_base, profile_tensor_base(graph));
    // Room for the reserving allocations and the profile output.
    ProfileStorage storage{
        copy_without_phases(graph, programs.size(), 1), {}, {output_offset, {}}, {}};
    std::vector<u32> ends = allocation_ends(graph.schedule, programs);
    const bool graph_granularity = granularity == ProfileGranularity::Graph;
    storage.codes.reserve(programs.size());
    storage.layout.tiles.reserve(programs.size());
    storage.step_counts.reserve(programs.size());

    package::Binding output{"runtime-profile", "u32", {}, {}};
    output.slices.reserve(programs.size());
    std::vector<ProfileBoundary> boundaries;
    u64 file_offset = 0;
    for (const compiler::LoweredTileProgram& program : programs) {
        const u16 tile = program.tile;
        // Every slot is cleared before planning, as plan_profile_boundaries requires.
        boundaries.assign(program.steps.size(), {});
        // Graph granularity sets no flag and times the one "graph" step.
        const usize steps =
            graph_granularity ? 1 : plan_profile_boundaries(program, granularity, boundaries);

        VUQ_TRY_ASSIGN(const u32 size, storage_size(steps, granularity));
        VUQ_TRY_ASSIGN(const u32 base, storage_base(ends[tile], size, tile));
        VUQ_TRY_ASSIGN(const u16 physical, topology.physical(tile));

        const auto tensor = checked_add<u64>(tensor_base, tile);
        if (!tensor)
            return std::unexpected(failure("profile tensor id overflow"));
        // Occupied for the whole run, so the packager places nothing there.
        storage.graph.schedule.allocations.push_back({compiler::TensorId{*tensor}, tile, base, size,
                                                      0, compiler::whole_run,
                                                      compiler::AllocationKind::home()});
        // Moving the tile's end past this storage means another program of the same tile would be
        // placed after it.
        ends[tile] = base + size;

        static_codegen::ProfileCode code;
        code.initial = base;
        code.after_sync.reserve(boundaries.size());
        code.after_step.reserve(boundaries.size());
        usize flags = 0;
        // Copies both flags per lowered step and counts them to check against the planned step
        // count.
        for (const ProfileBoundary& boundary : boundaries) {
            code.after_sync.push_back(boundary.after_sync);
            code.after_step.push_back(boundary.after_step);
            flags += usize{boundary.after_sync} + usize{boundary.after_step};
        }
        assert((graph_granularity || flags == steps) && "profile flags differ from profile steps");
        (void)flags;
        if (graph_granularity)
            code.aggregate_end = base + 4;

        storage.codes.push_back(std::move(code));
        // Each slice records the physical tile, the address on the tile, the offset in the output,
        // and the size. Offsets accumulate, so the tiles sit back to back in program order.
        output.slices.push_back({physical, base, file_offset, size});
        storage.layout.tiles.push_back({physical, file_offset, {}, !graph_granularity});
        storage.step_counts.push_back(steps);
        file_offset += size;
    }

    // Every tile's size is a multiple of 4, so the output's length in u32 words is its byte total
    // divided by 4.
    VUQ_TRY_ASSIGN(const u32 words, narrow<u32>(file_offset / 4));
    output.shape = {words};
    storage.graph.host_outputs.push_back(std::move(output));
    return storage;
}

void make_profile_steps(ProfileStorage& storage, const compiler::Schedule& schedule,
                        std::vector<compiler::LoweredTileProgram>&& programs,
                        ProfileGranularity granularity) {
    // Programs are matched to tiles and counts by position, so they must come in the order given
    // to plan_profile_storage.
    assert(programs.size() == storage.layout.tiles.size() &&
           programs.size() == storage.step_counts.size());
    std::optional<ProfileStepPlanner> planner;
    if (granularity != ProfileGranularity::Graph)
        planner.emplace(schedule);
    for (usize i = 0; i < programs.size(); ++i) {
        std::vector<package::ProfileStep>& steps = storage.layout.tiles[i].steps;
        if (planner) {
            steps = planner->steps(programs[i], granularity, storage.step_counts[i]);
        } else {
            // Under Graph granularity each tile gets only the single "graph" step.
            steps.reserve(1);
            steps.push_back(graph_step());
        }
        // Swapping with an empty vector releases the lowered steps' storage once their records are
        // made.
        std::vector<compiler::LoweredTileStep>().swap(programs[i].steps);
    }
}

}  // namespace vuq::runtime
