/*
 * Tests for the allocator memory profile built from an executable graph. Small graphs with five
 * logical tiles place allocations on logical tile 3. Each test then checks how regions are ordered
 * and named. A region takes the names of bindings that overlap it; failing that, the name of the
 * command that produced it or that reads it next; failing that, a fallback naming its tensor and
 * kind.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vuq/exchange/topology.hpp"
#include "vuq/runtime/packaging/executable_graph.hpp"
#include "vuq/runtime/profiling/memory_profile.hpp"

namespace vuq::runtime {
namespace {

using compiler::Allocation;
using compiler::AllocationKind;
using compiler::KernelCommand;
using compiler::OpId;
using compiler::Phase;
using compiler::TensorId;
using package::MemoryRegion;

// Bindings refer to physical tiles while allocations refer to logical ones, so bindings aimed at
// logical tile 3 use this mapped value.
const u16 physical_3 = exchange::k310_logical_to_physical(3);

// By default an allocation is a home allocation that is live for the whole run.
Allocation allocation(u64 tensor, u16 tile, u32 address, u32 size,
                      AllocationKind kind = AllocationKind::home(), u64 live_from = 0,
                      u64 live_until = compiler::whole_run) {
    return {TensorId{tensor}, tile, address, size, live_from, live_until, kind};
}

package::Binding binding(std::string name, u16 physical_tile, u32 address, u64 size) {
    return {std::move(name), "f32", {1}, {{physical_tile, address, 0, size}}};
}

// Builds a kernel command on a given tile that writes tensor `output` and reads `inputs`. The
// metadata carries the label and block coordinates used for naming.
KernelCommand command(u16 tile, u64 output, std::vector<u64> inputs, std::string operation,
                      std::map<std::string, std::string> metadata) {
    KernelCommand c;
    c.tile = tile;
    c.output = TensorId{output};
    for (const u64 input : inputs)
        c.inputs.push_back(TensorId{input});
    c.specialization.operation = std::move(operation);
    c.metadata = std::move(metadata);
    return c;
}

// Only five schedule tiles are used, so allocations on higher tiles do not appear in the profile.
ExecutableGraph graph_with(std::vector<Allocation> allocations,
                           std::vector<package::Binding> host_inputs = {}) {
    ExecutableGraph graph;
    graph.schedule.tile_count = 5;
    graph.schedule.allocations = std::move(allocations);
    graph.host_inputs = std::move(host_inputs);
    return graph;
}

std::string name_on_tile_3(const ExecutableGraph& graph) {
    const auto profile = allocator_memory_profile(graph);
    EXPECT_TRUE(profile) << profile.error().display();
    if (!profile || profile->tiles[3].regions.empty())
        return "<none>";
    return profile->tiles[3].regions.front().name;
}

// Tensor 10 on tile 9 lies beyond the five schedule tiles; it appears nowhere and causes no error.
// Regions sort by address, then first live step, then last live step. For example, tensors 7 and 6
// share an address, and 7 comes first because it is live from step 1 rather than 3. Tensor 6
// precedes 5 because it stops being live at step 4 rather than 8. Size is not part of the key.
TEST(AllocatorMemoryProfile, ListsEveryScheduleTileWithItsRegionsInAddressOrder) {
    ExecutableGraph graph = graph_with({
        allocation(4, 3, 0xA8000, 0x100, AllocationKind::home(), 2, 9),
        allocation(5, 3, 0xA0000, 0x100, AllocationKind::exchange_staging(6), 3, 8),
        allocation(6, 3, 0xA0000, 0x40, AllocationKind::home(), 3, 4),
        allocation(7, 3, 0xA0000, 0x40, AllocationKind::home(), 1, 4),
        allocation(9, 1, 0xB0000, 0x40),
        allocation(10, 9, 0xB0000, 0x40),
    });
    const auto profile = allocator_memory_profile(graph);
    ASSERT_TRUE(profile) << profile.error().display();
    EXPECT_EQ(profile->memory_base, 0x4C000u);
    EXPECT_EQ(profile->memory_size, 0x9C000u);
    ASSERT_EQ(profile->tiles.size(), 5u);
    // Each tile entry records both its logical index and the physical tile it maps to.
    for (u16 t = 0; t < 5; ++t) {
        EXPECT_EQ(profile->tiles[t].logical_tile, t);
        EXPECT_EQ(profile->tiles[t].physical_tile, exchange::k310_logical_to_physical(t));
    }
    EXPECT_TRUE(profile->tiles[0].regions.empty());
    EXPECT_EQ(profile->tiles[1].regions.size(), 1u);
    const std::vector<MemoryRegion> expected = {
        {0xA0000, 0x40, "home", "tensor 7 home", 7, 1, 4},
        {0xA0000, 0x40, "home", "tensor 6 home", 6, 3, 4},
        {0xA0000, 0x100, "exchange_staging", "tensor 5 staging for phase 6", 5, 3, 8},
        {0xA8000, 0x100, "home", "tensor 4 home", 4, 2, 9},
    };
    EXPECT_EQ(profile->tiles[3].regions, expected);
}

// These two allocations differ only in size and tensor id, so neither is part of the key: the
// stable sort keeps them in schedule order.
TEST(AllocatorMemoryProfile, EqualKeysKeepScheduleOrder) {
    ExecutableGraph graph = graph_with({
        allocation(8, 3, 0xA0000, 0x40, AllocationKind::home(), 1, 4),
        allocation(2, 3, 0xA0000, 0x80, AllocationKind::home(), 1, 4),
    });
    const auto profile = allocator_memory_profile(graph);
    ASSERT_TRUE(profile) << profile.error().display();
    EXPECT_EQ(profile->tiles[3].regions[0].tensor, 8u);
    EXPECT_EQ(profile->tiles[3].regions[1].tensor, 2u);
}

// Names of overlapping bindings are deduplicated, sorted alphabetically and joined with commas,
// which is why "left" comes before "output". Overlap uses half-open ranges, so slices that only
// touch the allocation do not count. A zero-size allocation is covered only by a slice starting
// below its address and ending above it. A slice size of 2^40 does not wrap around 32 bits.
TEST(AllocatorMemoryProfile, RegionsAreNamedAfterTheBindingsThatOverlapThem) {
    const struct {
        std::vector<package::Binding> bindings;
        u32 size;
        std::string expected;
    } cases[] = {
        {{binding("left", physical_3, 0xA0000, 0x100)}, 0x100, "left"},
        {{{"left", "f32", {1}, {{physical_3, 0xA0000, 0, 0x40}, {physical_3, 0xA0040, 64, 0x40}}}},
         0x100,
         "left"},
        {{binding("output", physical_3, 0xA00F0, 0x10),
          binding("left", physical_3, 0x9FF00, 0x101)},
         0x100,
         "left, output"},
        // Touching slices do not cover.
        {{binding("before", physical_3, 0x9FF00, 0x100), binding("after", physical_3, 0xA0100, 4)},
         0x100,
         "tensor 1 home"},
        // A slice on another tile at the same address does not cover.
        {{binding("elsewhere", exchange::k310_logical_to_physical(2), 0xA0000, 0x100)},
         0x100,
         "tensor 1 home"},
        // A zero-size allocation is covered only from below and above it.
        {{binding("at", physical_3, 0xA0000, 0x10)}, 0, "tensor 1 home"},
        {{binding("ending", physical_3, 0x9FFF0, 0x10)}, 0, "tensor 1 home"},
        {{binding("around", physical_3, 0x9FFF0, 0x20)}, 0, "around"},
        // A size beyond 32 bits reaches the top of the address space.
        {{binding("huge", physical_3, 0x90000, u64{1} << 40)}, 0x100, "huge"},
    };
    for (const auto& c : cases) {
        ExecutableGraph graph = graph_with({allocation(1, 3, 0xA0000, c.size)}, c.bindings);
        EXPECT_EQ(name_on_tile_3(graph), c.expected);
    }
}

// Outputs, host outputs and host inputs all contribute names to the single sorted list.
TEST(AllocatorMemoryProfile, EveryBindingListNamesRegions) {
    ExecutableGraph graph = graph_with({allocation(1, 3, 0xA0000, 0x100)});
    graph.outputs = {binding("device", physical_3, 0xA0000, 4)};
    graph.host_outputs = {binding("result", physical_3, 0xA0010, 4)};
    graph.host_inputs = {binding("input", physical_3, 0xA0020, 4)};
    EXPECT_EQ(name_on_tile_3(graph), "device, input, result");
}

// A producer is a command on the same tile whose output is the allocated tensor; the first one in
// schedule order wins. Block coordinates give the GEMM accumulator name only when both are
// present. Otherwise the label is used, or the operation name when there is no label. Staging for
// phase N is named after the first reader of the tensor on the tile in phase N+1. When that phase
// is not compute, or does not exist, the fallback name is used. Readers never name home regions.
TEST(AllocatorMemoryProfile, UncoveredRegionsAreNamedAfterTheirCommands) {
    const KernelCommand gemm =
        command(3, 1, {2, 3}, "gemm_f32",
                {{"label", "mm"}, {"output_block_row", "3"}, {"output_block_column", "7"}});
    const KernelCommand copy = command(3, 1, {}, "copy_u64", {{"label", "copy in"}});
    const KernelCommand unlabelled = command(3, 1, {2}, "gemm_f32", {{"output_block_row", "3"}});
    const KernelCommand reader = command(3, 9, {4, 2}, "add", {{"label", "sum"}});
    const KernelCommand other_tile = command(2, 9, {2}, "other", {});
    const struct {
        std::vector<KernelCommand> producers;
        std::vector<KernelCommand> readers;
        AllocationKind kind;
        std::string expected;
    } cases[] = {
        {{gemm}, {}, AllocationKind::home(), "GEMM accumulator block (3, 7)"},
        {{copy, gemm}, {}, AllocationKind::home(), "output of copy in"},
        {{unlabelled}, {}, AllocationKind::home(), "output of gemm_f32"},
        // Staged copies are named after the next phase's first reader on the tile.
        {{}, {other_tile, reader}, AllocationKind::exchange_staging(0), "input to sum"},
        {{}, {command(3, 9, {2}, "add", {})}, AllocationKind::exchange_staging(0), "input to add"},
        {{}, {other_tile}, AllocationKind::exchange_staging(0), "tensor 2 staging for phase 0"},
        {{}, {reader}, AllocationKind::exchange_staging(1), "tensor 2 staging for phase 1"},
        {{}, {reader}, AllocationKind::exchange_staging(2), "tensor 2 staging for phase 2"},
        {{}, {reader}, AllocationKind::home(), "tensor 2 home"},
    };
    for (const auto& c : cases) {
        // The tensor is 2 when only readers are tested, because they read tensor 2, and 1 when
        // producers are tested, because they write tensor 1.
        ExecutableGraph graph =
            graph_with({allocation(c.producers.empty() ? 2 : 1, 3, 0xA0000, 0x100, c.kind)});
        // Phase 0 exchanges, phase 1 computes, phase 2 exchanges last.
        graph.schedule.phases = {
            {Phase::Exchange{}},
            {Phase::Compute{OpId{1}, c.readers}},
            {Phase::Exchange{}},
        };
        if (!c.producers.empty())
            graph.schedule.phases.push_back({Phase::Compute{OpId{2}, c.producers}});
        EXPECT_EQ(name_on_tile_3(graph), c.expected);
    }
}

// A command on tile 2 that writes tensor 1 does not name tensor 1's allocation on tile 3.
TEST(AllocatorMemoryProfile, ProducerNamesDoNotCrossTiles) {
    ExecutableGraph graph = graph_with({allocation(1, 3, 0xA0000, 0x100)});
    graph.schedule.phases = {{Phase::Compute{OpId{1}, {command(2, 1, {}, "mm", {})}}}};
    EXPECT_EQ(name_on_tile_3(graph), "tensor 1 home");
}

// The error names the first logical tile index that the topology rejects. A binding whose physical
// tile is outside the topology is reported under the binding's own name.
TEST(AllocatorMemoryProfile, RefusesSchedulesAndBindingsBeyondTheTopology) {
    ExecutableGraph graph = graph_with({});
    graph.schedule.tile_count = 1473;
    const auto too_many_tiles = allocator_memory_profile(graph);
    ASSERT_FALSE(too_many_tiles);
    EXPECT_EQ(too_many_tiles.error().display(), "logical tile 1472 is out of range");

    graph = graph_with({}, {binding("left", 1472, 0xA0000, 4)});
    const auto bad_slice = allocator_memory_profile(graph);
    ASSERT_FALSE(bad_slice);
    EXPECT_EQ(bad_slice.error().display(),
              "binding left references physical tile 1472 outside the topology");
}

}  // namespace
}  // namespace vuq::runtime
