/*
 * Checks how the profiler reserves per-tile sample storage and describes it to the host.
 * plan_profile_storage places a block of 32-bit sample words on each tile above that tile's
 * highest allocation. It also appends one reserving allocation per tile and a "runtime-profile"
 * host output, and returns per-tile codes for the code generator. make_profile_steps must run
 * afterwards: it fills each tile layout's step list from the lowered programs and leaves those
 * programs emptied. Each tile stores one word more than its step count, the tiles follow one
 * another after the graph's own host outputs, and overflowing ids, offsets or tile memory come
 * back as errors.
 */
#include "profiling/profile_storage.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "vuq/compiler/tile_program.hpp"
#include "vuq/exchange/topology.hpp"

namespace vuq::runtime {
namespace {

using compiler::Allocation;
using compiler::AllocationKind;
using compiler::LoweredTileProgram;
using compiler::LoweredTileStep;
using compiler::OpId;
using compiler::Phase;
using compiler::TensorId;
using package::ProfileStepKind;

const exchange::Topology topology = exchange::Topology::k310();

// Expected slices and layouts name tiles by physical number, while programs and allocations use
// logical numbers.
u32 physical(u16 tile) {
    return exchange::k310_logical_to_physical(tile);
}

// A home allocation of size bytes at address that lives for the whole run; where it ends on its
// tile can push that tile's profile base upward.
Allocation allocation(u64 tensor, u16 tile, u32 address, u32 size) {
    return {TensorId{tensor}, tile, address, size, 0, compiler::whole_run, AllocationKind::home()};
}

// An idle compute step of op 1 in the given phase; the op id is the same whatever the phase.
LoweredTileStep idle_step(u64 phase) {
    return {LoweredTileStep::IdleCompute{OpId{1}, phase}};
}

// An exchange step whose word program is the entry sync word followed by the return word.
LoweredTileStep exchange_step(u64 phase) {
    return {LoweredTileStep::Exchange{phase, 0,
                                      std::make_shared<const std::vector<u32>>(std::vector<u32>{
                                          exchange::entry_sync_word, exchange::return_word})}};
}

// Four tiles: tile 0 exchanges and then idles in two compute phases, the
// others only idle.
struct Profiled {
    // Four tiles and three phases: one exchange phase, then compute phases for ops 1 and 2.
    ExecutableGraph graph;
    // Every program holds an exchange step in phase 0 and idle steps in phases 1 and 2, so each
    // tile has three lowered steps.
    std::vector<LoweredTileProgram> programs;

    Profiled() {
        graph.schedule.tile_count = 4;
        graph.schedule.phases = {
            {Phase::Exchange{}}, {Phase::Compute{OpId{1}, {}}}, {Phase::Compute{OpId{2}, {}}}};
        programs = {
            {0, {exchange_step(0), idle_step(1), idle_step(2)}},
            {1, {exchange_step(0), idle_step(1), idle_step(2)}},
            {2, {exchange_step(0), idle_step(1), idle_step(2)}},
            {3, {exchange_step(0), idle_step(1), idle_step(2)}},
        };
    }

    // Planned, and then with the steps that follow a successful packaging.
    Result<ProfileStorage> plan(ProfileGranularity granularity) const {
        // make_profile_steps runs only on a successful plan and fills the storage in place, so a
        // failed plan returns its error as it came.
        auto storage = plan_profile_storage(graph, topology, programs, granularity);
        // A copy: the fixture's programs serve the next plan too.
        if (storage)
            make_profile_steps(*storage, graph.schedule, auto(programs), granularity);
        return storage;
    }
    std::string error(ProfileGranularity granularity) const {
        const auto storage = plan(granularity);
        // An empty string means the plan succeeded, so case tables can expect "" for the cases
        // that fit.
        return storage ? std::string() : storage.error().display();
    }
};

// With no phases, Graph granularity gives every tile one step and two words, a start word at
// 0x60000 and an end word at 0x60004; 1472 tiles times 2 words gives the 2944-element shape, and
// each tile's 8 bytes follow the previous tile's in the file.
TEST(ProfileStorage, GraphGranularityStoresOneStartEndPairPerTile) {
    ExecutableGraph graph;
    graph.schedule.tile_count = exchange::k310_tile_count;
    auto programs = graph.schedule.lower_tile_programs(topology);
    ASSERT_TRUE(programs) << programs.error().display();
    auto storage = plan_profile_storage(graph, topology, *programs, ProfileGranularity::Graph);
    ASSERT_TRUE(storage) << storage.error().display();
    make_profile_steps(*storage, graph.schedule, *std::move(programs), ProfileGranularity::Graph);

    ASSERT_EQ(storage->graph.host_outputs.size(), 1u);
    const package::Binding& output = storage->graph.host_outputs.back();
    EXPECT_EQ(output.name, "runtime-profile");
    EXPECT_EQ(output.dtype, "u32");
    EXPECT_EQ(output.shape, std::vector<u32>{2944});
    ASSERT_EQ(output.slices.size(), exchange::k310_tile_count);
    EXPECT_EQ(storage->layout.output_offset, 0u);

    // Graph granularity names its single step "graph" and marks it as a compute step.
    const package::ProfileStep graph_step = {0, 0, 0, "graph", ProfileStepKind::Compute, "", {}};
    for (u16 tile = 0; tile < exchange::k310_tile_count; ++tile) {
        const auto& layout = storage->layout.tiles[tile];
        EXPECT_EQ(layout.physical_tile, physical(tile));
        EXPECT_EQ(layout.file_offset, 8u * tile);
        EXPECT_EQ(layout.steps, std::vector{graph_step});
        EXPECT_FALSE(layout.boundary_samples);
        EXPECT_EQ(output.slices[tile],
                  (package::RegionSlice{physical(tile), 0x60000, 8u * tile, 8}));
        // Graph profiling carries no boundary flags; the last field is the address of the end
        // word, four bytes above the start.
        const static_codegen::ProfileCode code{0x60000, {}, {}, 0x60004};
        EXPECT_EQ(storage->codes[tile], code);
    }
}

TEST(ProfileStorage, BoundaryFlagsBecomeTheSamplingPlan) {
    const Profiled profiled;
    const auto storage = profiled.plan(ProfileGranularity::Phase);
    ASSERT_TRUE(storage) << storage.error().display();
    // Sync, exchange and two idle phases: four steps, five samples.
    const static_codegen::ProfileCode code{
        0x60000, {true, false, false}, {true, true, true}, std::nullopt};
    for (usize tile = 0; tile < 4; ++tile) {
        EXPECT_EQ(storage->codes[tile], code);
        EXPECT_EQ(storage->layout.tiles[tile].steps.size(), 4u);
        EXPECT_TRUE(storage->layout.tiles[tile].boundary_samples);
        // Five words per tile make 20 bytes, so tile t starts at byte 20t and the four tiles give
        // a 20-word output.
        EXPECT_EQ(storage->layout.tiles[tile].file_offset, 20u * tile);
    }
    EXPECT_EQ(storage->graph.host_outputs.back().shape, std::vector<u32>{20});

    // Graph granularity still gives one clear flag per lowered step, as the
    // code generator requires.
    const auto aggregate = profiled.plan(ProfileGranularity::Graph);
    ASSERT_TRUE(aggregate) << aggregate.error().display();
    // Every flag is clear and the end word again sits four bytes above the 0x60000 start.
    const static_codegen::ProfileCode aggregate_code{
        0x60000, {false, false, false}, {false, false, false}, 0x60004};
    EXPECT_EQ(aggregate->codes[3], aggregate_code);
}

// Tile 1 drops its last idle step and tile 2 has no steps at all, so the counts recorded by
// planning differ between tiles.
TEST(ProfileStorage, StepsAreMadeAfterPlanningAsCountedThere) {
    Profiled profiled;
    profiled.programs[1].steps.pop_back();
    profiled.programs[2].steps.clear();
    for (const auto granularity :
         {ProfileGranularity::Graph, ProfileGranularity::Phase, ProfileGranularity::Step}) {
        auto storage =
            plan_profile_storage(profiled.graph, topology, profiled.programs, granularity);
        ASSERT_TRUE(storage) << storage.error().display();
        // Planning counts the steps and leaves the layout's lists empty; the
        // graph to package carries no phases.
        EXPECT_TRUE(storage->graph.schedule.phases.empty());
        EXPECT_EQ(storage->graph.schedule.tile_count, 4u);
        for (const ProfileTileLayout& tile : storage->layout.tiles)
            EXPECT_TRUE(tile.steps.empty());

        // The programs are moved into make_profile_steps, so a copy is passed and inspected
        // afterwards while the fixture's programs stay intact for the comparison below.
        std::vector<LoweredTileProgram> programs = profiled.programs;
        make_profile_steps(*storage, profiled.graph.schedule, std::move(programs), granularity);
        for (usize tile = 0; tile < 4; ++tile) {
            const auto& steps = storage->layout.tiles[tile].steps;
            // For Graph granularity only the count is checked; the other granularities must match
            // what profile_steps gives for the same program.
            EXPECT_EQ(steps.size(), storage->step_counts[tile]);
            if (granularity != ProfileGranularity::Graph) {
                EXPECT_EQ(steps, profile_steps(profiled.graph.schedule, profiled.programs[tile],
                                               granularity)
                                     .steps);
            }
            // Each program is released once its steps are made, and left
            // without steps.
            EXPECT_EQ(programs[tile].steps.capacity(), 0u) << tile;
        }
    }
}

// The base is the highest end among a tile's allocations, never below 0x60000, rounded up to eight
// bytes: tile 1 ends at 0x60001 and starts at 0x60008, tile 2's allocation ending at 0x70000 wins
// over the one ending at 0x60100, tile 3's allocation ends below the floor, and tile 0 has none.
TEST(ProfileStorage, StorageSitsAboveEveryAllocationOfItsTile) {
    Profiled profiled;
    profiled.graph.schedule.allocations = {
        allocation(3, 1, 0x50000, 0x10001),  // ends at 0x60001
        allocation(4, 2, 0x6FF00, 0x100),    // ends at 0x70000
        allocation(5, 3, 0x50000, 0x100),    // ends below the floor
        allocation(6, 2, 0x60000, 0x100),
    };
    const auto storage = profiled.plan(ProfileGranularity::Step);
    ASSERT_TRUE(storage) << storage.error().display();
    const u32 bases[] = {0x60000, 0x60008, 0x70000, 0x60000};
    for (u16 tile = 0; tile < 4; ++tile) {
        EXPECT_EQ(storage->codes[tile].initial, bases[tile]);
        EXPECT_EQ(storage->graph.host_outputs.back().slices[tile].tile_address, bases[tile]);
    }

    // One reserving allocation per tile, with fresh tensor ids in tile order.
    const auto& allocations = storage->graph.schedule.allocations;
    // The four given allocations stay first; the highest existing id is 6, so the new ones take
    // ids 7 to 10, each reserving 20 bytes for four steps and one more word.
    ASSERT_EQ(allocations.size(), 8u);
    for (u16 tile = 0; tile < 4; ++tile) {
        EXPECT_EQ(allocations[4 + tile], (Allocation{TensorId{7u + tile}, tile, bases[tile], 20, 0,
                                                     compiler::whole_run, AllocationKind::home()}));
    }
}

// With Step granularity, programs of three, two, zero and three lowered steps give four, three,
// zero and four profile steps; each tile begins where the previous one's words end, and the 60
// bytes in all make a 15-word shape.
TEST(ProfileStorage, TileFileOffsetsFollowOneAnotherWithoutGaps) {
    Profiled profiled;
    profiled.programs[1].steps.pop_back();
    profiled.programs[2].steps.clear();
    const auto storage = profiled.plan(ProfileGranularity::Step);
    ASSERT_TRUE(storage) << storage.error().display();
    // Four, three, zero and four steps, one word more per tile.
    const usize offsets[] = {0, 20, 36, 40};
    const usize sizes[] = {20, 16, 4, 20};
    for (usize tile = 0; tile < 4; ++tile) {
        EXPECT_EQ(storage->layout.tiles[tile].file_offset, offsets[tile]);
        EXPECT_EQ(storage->graph.host_outputs.back().slices[tile].file_offset, offsets[tile]);
        EXPECT_EQ(storage->graph.host_outputs.back().slices[tile].size, sizes[tile]);
    }
    EXPECT_EQ(storage->graph.host_outputs.back().shape, std::vector<u32>{15});
}

// The existing bindings take 16 and 32 bytes, so the profile starts at byte 48; the graph's
// outputs keep their order and the profile is appended as the third.
TEST(ProfileStorage, ProfileOutputFollowsTheGraphsOwnHostOutputs) {
    Profiled profiled;
    profiled.graph.host_outputs = {
        {"first", "f32", {4}, {{physical(0), 0xA0000, 0, 16}}},
        {"second", "f32", {8}, {{physical(1), 0xA0000, 16, 16}, {physical(2), 0xA0000, 0, 16}}},
    };
    const auto storage = profiled.plan(ProfileGranularity::Graph);
    ASSERT_TRUE(storage) << storage.error().display();
    EXPECT_EQ(storage->layout.output_offset, 16u + 32u);
    ASSERT_EQ(storage->graph.host_outputs.size(), 3u);
    EXPECT_EQ(storage->graph.host_outputs[1], profiled.graph.host_outputs[1]);
    EXPECT_EQ(storage->graph.host_outputs[2].name, "runtime-profile");
}

// Tile memory ends at 0xE8000 and Graph granularity needs eight bytes: an allocation ending 8
// bytes short fits exactly, one ending 4 short does not, and one ending at the top of the 32-bit
// range fails the same way.
TEST(ProfileStorage, StorageMustEndByTheEndOfTileMemory) {
    const struct {
        u32 allocation_end;
        std::string error;
    } cases[] = {
        {0xE8000 - 8, ""},
        {0xE8000 - 4, "profile samples exhaust SRAM on tile 2"},
        {0xFFFFFFFF, "profile samples exhaust SRAM on tile 2"},
    };
    for (const auto& c : cases) {
        Profiled profiled;
        profiled.graph.schedule.allocations = {allocation(1, 2, c.allocation_end - 0x100, 0x100)};
        EXPECT_EQ(profiled.error(ProfileGranularity::Graph), c.error);
    }
    Profiled saturated;
    // Here address plus size passes 32 bits, and the plan reports exhaustion instead of placing
    // storage at a wrapped address.
    saturated.graph.schedule.allocations = {allocation(1, 2, 0xFFFFFF00, 0x1000)};
    EXPECT_EQ(saturated.error(ProfileGranularity::Graph), "profile samples exhaust SRAM on tile 2");

    // Three steps take 16 bytes from 0xE7FF0, up to the end exactly; a fourth
    // step needs four bytes more.
    Profiled step;
    // Tile 2 keeps two lowered steps, which Step granularity turns into three profile steps, and
    // it follows tiles 0 and 1 at file offset 40.
    step.programs[2].steps.pop_back();
    step.graph.schedule.allocations = {allocation(1, 2, 0xE7FF0 - 0x100, 0x100)};
    const auto exact = step.plan(ProfileGranularity::Step);
    ASSERT_TRUE(exact) << exact.error().display();
    EXPECT_EQ(exact->graph.host_outputs.back().slices[2],
              (package::RegionSlice{physical(2), 0xE7FF0, 40, 16}));
    step.programs[2].steps.push_back(idle_step(2));
    EXPECT_EQ(step.error(ProfileGranularity::Step), "profile samples exhaust SRAM on tile 2");
}

// One new id is needed per tile: starting after the maximum id overflows at once, and starting
// after max minus 2 overflows at the third tile.
TEST(ProfileStorage, RefusesIdsAndOffsetsThatOverflow) {
    Profiled profiled;
    profiled.graph.schedule.allocations = {
        allocation(std::numeric_limits<u64>::max(), 0, 0x60000, 4)};
    EXPECT_EQ(profiled.error(ProfileGranularity::Graph), "profile tensor id overflow");

    profiled.graph.schedule.allocations = {
        allocation(std::numeric_limits<u64>::max() - 2, 0, 0x60000, 4)};
    EXPECT_EQ(profiled.error(ProfileGranularity::Graph), "profile tensor id overflow");

    profiled.graph.schedule.allocations.clear();
    // Two host outputs of 2^63 bytes each sum past the 64-bit range before the profile's file
    // offset can be set.
    const u64 half = u64{1} << 63;
    profiled.graph.host_outputs = {{"a", "u8", {1}, {{physical(0), 0xA0000, 0, half}}},
                                   {"b", "u8", {1}, {{physical(0), 0xA0000, 0, half}}}};
    EXPECT_EQ(profiled.error(ProfileGranularity::Graph), "profile output offset overflow");
}

TEST(ProfileStorage, TileOutsideTheTopologyIsRefused) {
    Profiled profiled;
    // Logical tile 1472 equals the K310 tile count, one past the last valid number.
    profiled.programs[3].tile = exchange::k310_tile_count;
    EXPECT_EQ(profiled.error(ProfileGranularity::Graph), "logical tile 1472 is out of range");
}

}  // namespace
}  // namespace vuq::runtime
