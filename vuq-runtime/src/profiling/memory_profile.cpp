/*
 * Builds a per-tile memory profile of the scheduler's allocations, giving each region a readable
 * name. binding_intervals first gathers the host input, host output and output binding slices for
 * each physical tile and sorts them. allocator_memory_profile then groups allocations by logical
 * tile and maps each tile to its physical tile through the topology. For each allocation it looks
 * up the binding slices it overlaps and passes them to allocation_profile_name, which also draws
 * on output_names and staged_consumer. Regions are sorted by address and liveness before each tile
 * is added.
 */
#include "vuq/runtime/profiling/memory_profile.hpp"

#include <algorithm>
#include <limits>
#include <set>
#include <string_view>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "vuq/exchange/topology.hpp"
#include "vuq/runtime/packaging/executable_graph.hpp"
#include "vuq/runtime/packaging/tile_memory.hpp"
#include "vuq/support/try.hpp"

namespace vuq::runtime {

namespace {

using compiler::Allocation;
using compiler::KernelCommand;

// The largest u32, used as the cap for every computed end address.
constexpr u32 saturated_end = std::numeric_limits<u32>::max();

// Ends saturate so that a range reaching past the 32-bit space still covers
// everything above its start.
u32 saturating_end(u32 start, u64 size) {
    // Clamping size first keeps the u64 sum from overflowing. For example, start 0xFFFFFFF0 with
    // size 0x20 sums to 0x100000010, which the next line caps to 0xFFFFFFFF.
    const u64 end = u64{start} + std::min<u64>(size, saturated_end);
    return static_cast<u32>(std::min<u64>(end, saturated_end));
}

// A half-open byte range [start, end) on one physical tile. name points at the owning binding's
// name inside the graph, so the graph must outlive these intervals.
struct BindingInterval {
    u32 start = 0;
    u32 end = 0;
    const std::string* name = nullptr;
};

// One physical tile's binding slices sorted by (start, end), with the running
// maximum end, so that an overlap search can stop walking backwards as soon
// as nothing earlier reaches the allocation.
struct TileIntervals {
    std::vector<BindingInterval> intervals;
    // prefix_ends[i] is the largest end among intervals[0..i], so it never decreases along the
    // vector.
    std::vector<u32> prefix_ends;
};

// The result is indexed by physical tile. It fails as soon as any slice names a tile at or beyond
// physical_tiles.
Result<std::vector<TileIntervals>> binding_intervals(const ExecutableGraph& graph,
                                                     usize physical_tiles) {
    std::vector<TileIntervals> tiles(physical_tiles);
    for (const auto* bindings : {&graph.host_inputs, &graph.host_outputs, &graph.outputs}) {
        for (const package::Binding& binding : *bindings) {
            for (const package::RegionSlice& slice : binding.slices) {
                if (slice.tile >= physical_tiles) {
                    return std::unexpected(RuntimeError::message(
                        fmt::format("binding {} references physical tile {} outside the topology",
                                    binding.name, slice.tile)));
                }
                tiles[slice.tile].intervals.push_back(
                    {slice.tile_address, saturating_end(slice.tile_address, slice.size),
                     &binding.name});
            }
        }
    }
    for (TileIntervals& tile : tiles) {
        // The stable sort leaves slices with identical ranges in the order they were gathered.
        std::ranges::stable_sort(tile.intervals, [](const auto& a, const auto& b) {
            return std::tie(a.start, a.end) < std::tie(b.start, b.end);
        });
        u32 running = 0;
        tile.prefix_ends.reserve(tile.intervals.size());
        for (const BindingInterval& interval : tile.intervals) {
            running = std::max(running, interval.end);
            tile.prefix_ends.push_back(running);
        }
    }
    return tiles;
}

// Names of the slices that overlap [address, end), each once, in byte order.
std::vector<std::string> covering_bindings(const TileIntervals& tile, u32 address, u32 end) {
    const auto& intervals = tile.intervals;
    // Sorting by start makes this a valid partition. `after` is the first slice starting at or
    // beyond end, and neither it nor any later slice can overlap.
    const auto after = std::ranges::partition_point(
        intervals, [&](const BindingInterval& interval) { return interval.start < end; });
    // The set removes names that appear more than once, and its views point into the graph's
    // binding names.
    std::set<std::string_view> names;
    // Example: intervals [0,8), [4,6), [10,20) have prefix_ends 8, 8, 20. Querying [7,12) gives
    // after = 3. j=3 adds [10,20), j=2 skips [4,6) because 6 <= 7, and j=1 adds [0,8).
    for (usize j = static_cast<usize>(after - intervals.begin()); j > 0; --j) {
        // Once the running maximum end reaches no further than address, no earlier slice can
        // overlap.
        if (tile.prefix_ends[j - 1] <= address)
            break;
        if (intervals[j - 1].end > address)
            names.insert(*intervals[j - 1].name);
    }
    return {names.begin(), names.end()};
}

// Maps (tile, output tensor) to the name of the first compute command that produces it.
// try_emplace keeps that first name when later commands write the same key.
OutputNames output_names(const compiler::Schedule& schedule) {
    OutputNames names;
    for (const compiler::Phase& phase : schedule.phases) {
        if (const auto* compute = phase.compute()) {
            for (const KernelCommand& command : compute->commands)
                names.try_emplace({command.tile, command.output}, allocation_command_name(command));
        }
    }
    return names;
}

// Prefers a "label" metadata entry and otherwise uses the operation name. The result refers into
// command, so it is valid only while command is.
const std::string& command_label(const KernelCommand& command) {
    const auto label = command.metadata.find("label");
    return label != command.metadata.end() ? label->second : command.specialization.operation;
}

// The first command of the compute phase right after the staging exchange that
// reads the staged tensor on its tile.
const KernelCommand* staged_consumer(const compiler::Schedule& schedule,
                                     const Allocation& allocation) {
    const u64 phase = allocation.kind.phase();
    // A consumer needs a following phase, so the result is null when the allocation's phase is the
    // last phase or lies beyond the schedule.
    if (phase >= schedule.phases.size() || phase + 1 >= schedule.phases.size())
        return nullptr;
    const auto* compute = schedule.phases[phase + 1].compute();
    if (compute == nullptr)
        return nullptr;
    // Only a command on the allocation's own tile that lists the tensor among its inputs counts.
    for (const KernelCommand& command : compute->commands) {
        if (command.tile == allocation.tile &&
            std::ranges::find(command.inputs, allocation.tensor) != command.inputs.end())
            return &command;
    }
    return nullptr;
}

}  // namespace

// Example: operation "gemm_f32" with output_block_row "2" and output_block_column "3" gives "GEMM
// accumulator block (2, 3)". A gemm_ command missing either key falls back to "output of" plus its
// label.
std::string allocation_command_name(const KernelCommand& command) {
    const compiler::KernelMetadata& metadata = command.metadata;
    const auto row = metadata.find("output_block_row");
    const auto column = metadata.find("output_block_column");
    if (command.specialization.operation.starts_with("gemm_") && row != metadata.end() &&
        column != metadata.end())
        return fmt::format("GEMM accumulator block ({}, {})", row->second, column->second);
    return fmt::format("output of {}", command_label(command));
}

// Names are tried in this order: overlapping bindings, the producing command, home tensor, the
// consumer in the next phase, and finally a plain staging description.
std::string allocation_profile_name(const ExecutableGraph& graph, const Allocation& allocation,
                                    std::span<const std::string> covering_bindings,
                                    const OutputNames& output_names) {
    // The names are joined with ", " in the order they were given.
    if (!covering_bindings.empty())
        return fmt::format("{}", fmt::join(covering_bindings, ", "));
    if (const auto produced = output_names.find({allocation.tile, allocation.tensor});
        produced != output_names.end())
        return produced->second;
    if (allocation.kind.is_home())
        return fmt::format("tensor {} home", allocation.tensor);
    if (const KernelCommand* consumer = staged_consumer(graph.schedule, allocation))
        return fmt::format("input to {}", command_label(*consumer));
    return fmt::format("tensor {} staging for phase {}", allocation.tensor,
                       allocation.kind.phase());
}

Result<package::MemoryProfile> allocator_memory_profile(const ExecutableGraph& graph) {
    // Logical tiles are always mapped onto the fixed k310 topology, and the binding intervals are
    // sized to its physical tile count.
    const exchange::Topology topology = exchange::Topology::k310();
    VUQ_TRY_ASSIGN(const auto intervals, binding_intervals(graph, topology.tile_count()));
    const OutputNames names = output_names(graph.schedule);

    const compiler::Schedule& schedule = graph.schedule;
    // Allocations whose tile is at or beyond the schedule's tile count are skipped without an
    // error.
    std::vector<std::vector<const Allocation*>> allocations_by_tile(schedule.tile_count);
    for (const Allocation& allocation : schedule.allocations) {
        if (allocation.tile < schedule.tile_count)
            allocations_by_tile[allocation.tile].push_back(&allocation);
    }

    package::MemoryProfile profile;
    profile.memory_base = tile_memory_base;
    profile.memory_size = tile_memory_size;
    profile.tiles.reserve(schedule.tile_count);
    for (u16 tile = 0; tile < schedule.tile_count; ++tile) {
        // A tile the topology cannot map aborts the whole profile with that error.
        VUQ_TRY_ASSIGN(const u16 physical, topology.physical(tile));
        package::TileMemory memory{tile, physical, {}};
        for (const Allocation* allocation : allocations_by_tile[tile]) {
            // The end saturates the same way as the binding slices, so that overlap checks compare
            // like with like.
            const u32 end = saturating_end(allocation->address, allocation->size);
            const auto covering = covering_bindings(intervals[physical], allocation->address, end);
            memory.regions.push_back({
                allocation->address,
                allocation->size,
                allocation->kind.is_home() ? "home" : "exchange_staging",
                allocation_profile_name(graph, *allocation, covering, names),
                allocation->tensor.value,
                allocation->live_from,
                allocation->live_until,
            });
        }
        // The stable sort keeps schedule order among regions that share address, live_from and
        // live_until.
        std::ranges::stable_sort(memory.regions, [](const auto& a, const auto& b) {
            return std::tie(a.address, a.live_from, a.live_until) <
                   std::tie(b.address, b.live_from, b.live_until);
        });
        profile.tiles.push_back(std::move(memory));
    }
    return profile;
}

}  // namespace vuq::runtime
