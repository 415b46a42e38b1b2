/*
 * Tests Schedule::lower_tile_programs against the k310 topology, using helpers that build
 * schedules from phases and 256-byte allocations. Lowering yields one program per schedule tile,
 * made of steps. Each non-empty exchange phase gives every tile an exchange step; tiles that take
 * no part share one inactive row. Each compute phase gives a tile either its commands, with
 * resolved addresses, or an idle step. Failures are checked by their display text, and the info
 * log line appears only on success.
 */
#include <gtest/gtest.h>

#include "vuq/compiler/tile_program.hpp"
#include "vuq/exchange/topology.hpp"
#include "vuq/support/log.hpp"

namespace vuq::compiler {
namespace {

constexpr TensorId A{1}, B{2}, C{3};

const exchange::Topology& k310() {
    // A function-local static, so the topology is built on the first call and reused by every
    // test.
    static const exchange::Topology topology = exchange::Topology::k310();
    return topology;
}

Allocation home(TensorId tensor, u16 tile, u32 address) {
    return {tensor, tile, address, 256, 0, whole_run, AllocationKind::home()};
}

Allocation staged(TensorId tensor, u16 tile, u32 address, u64 from, u64 until, u64 phase) {
    return {tensor, tile, address, 256, from, until, AllocationKind::exchange_staging(phase)};
}

// Each command gets identical arguments, specialization and metadata, so a lowered command can be
// compared with a fresh copy built by the same call.
KernelCommand command(u16 tile, TensorId output, std::vector<TensorId> inputs) {
    KernelCommand c;
    c.tile = tile;
    c.output = output;
    c.inputs = std::move(inputs);
    c.arguments = {5, 6};
    c.specialization = {"gemm_f32", {12, 64, 64}, 6, "block", 8};
    c.metadata = {{"label", "block"}};
    return c;
}

Phase compute(u64 op, std::vector<KernelCommand> commands) {
    return {Phase::Compute{OpId{op}, std::move(commands)}};
}

Phase exchange_phase(std::vector<Transfer> transfers) {
    return {Phase::Exchange{std::move(transfers)}};
}

Schedule schedule(std::vector<Phase> phases, std::vector<Allocation> allocations,
                  u16 tile_count = 4) {
    Schedule s;
    s.phases = std::move(phases);
    s.allocations = std::move(allocations);
    s.tile_count = tile_count;
    return s;
}

std::vector<LoweredTileProgram> lower(const Schedule& s) {
    auto programs = s.lower_tile_programs(k310());
    // On failure this records a test failure and returns an empty vector, so the caller's size
    // asserts fail instead of reading an error as a value.
    EXPECT_TRUE(programs) << programs.error().display();
    return programs ? *programs : std::vector<LoweredTileProgram>{};
}

TEST(LowerTilePrograms, NoPhasesGivesEmptyProgramsForTheScheduleTiles) {
    // Collects log records made during the test, so the info line and its tiles field can be
    // inspected.
    log::Capture capture;
    const auto programs = lower(schedule({}, {}, 4));
    ASSERT_EQ(programs.size(), 4u);
    for (u16 t = 0; t < 4; ++t) {
        EXPECT_EQ(programs[t].tile, t);
        EXPECT_TRUE(programs[t].steps.empty());
    }
    const auto info = capture.with_message("lowered per-tile programs");
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(info[0].level, log::Level::Info);
    // The tiles field is logged as a u128 equal to the program count.
    EXPECT_EQ(*info[0].field("tiles"), log::Value(u128{4}));
}

TEST(LowerTilePrograms, ExchangeStepsForEveryTileWithSharedInactiveRows) {
    const auto programs =
        lower(schedule({exchange_phase({}), exchange_phase({{0, 2, A, 64}})},
                       {home(A, 0, 0xA0000), staged(A, 2, 0x50000, 1, whole_run, 1)}));
    // The first phase has no transfers and the second sends A from tile 0 to tile 2, so each tile
    // gets a single step recording phase 1 and epoch 0.
    ASSERT_EQ(programs.size(), 4u);
    for (const auto& program : programs) {
        ASSERT_EQ(program.steps.size(), 1u) << "the empty phase adds no step";
        const auto* step = program.steps[0].exchange();
        ASSERT_NE(step, nullptr);
        EXPECT_EQ(step->phase, 1u);
        EXPECT_EQ(step->epoch, 0u);
        const bool takes_part = program.tile == 0 || program.tile == 2;
        // Tiles 0 and 2 take part, and their rows begin with the entry sync word; tiles 1 and 3
        // get a row beginning with the inactive marker.
        EXPECT_EQ(step->inactive(), !takes_part);
        EXPECT_EQ(step->row->front(),
                  takes_part ? exchange::entry_sync_word : exchange::inactive_exchange_marker);
    }
    const auto& inactive = programs[1].steps[0].exchange()->row;
    EXPECT_EQ(*inactive,
              std::vector<u32>(inactive_exchange_row.begin(), inactive_exchange_row.end()));
    // Both inactive tiles hold the same row object, while the two active tiles hold distinct rows.
    EXPECT_EQ(programs[3].steps[0].exchange()->row.get(), inactive.get());
    EXPECT_NE(programs[0].steps[0].exchange()->row.get(),
              programs[2].steps[0].exchange()->row.get());
}

TEST(LowerTilePrograms, ComputeStepsResolveAddresses) {
    // Phase 0 fills tile 1's staged copy of A; phases 1 and 2 compute with it.
    const auto programs = lower(
        schedule({exchange_phase({{0, 1, A, 64}}),
                  compute(11, {command(1, C, {A, B}), command(1, B, {A, C})}), compute(12, {})},
                 {home(A, 0, 0xA0000), staged(A, 1, 0x50000, 0, 1, 0), home(A, 1, 0xA4000),
                  home(B, 1, 0xA1000), home(C, 1, 0xA2000)}));
    ASSERT_EQ(programs.size(), 4u);

    const auto& steps = programs[1].steps;
    // Tile 1 gets the exchange step, one compute step for each of op 11's two commands, and an
    // idle step for op 12.
    ASSERT_EQ(steps.size(), 4u);
    const auto* first = steps[1].compute();
    const auto* second = steps[2].compute();
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    // In phase 1, input A resolves to the staged copy because its lifetime from 0 to 1 covers
    // phase 1, so A's home on tile 1 goes unused. B and the output C resolve to their homes.
    const KernelCommand original = command(1, C, {A, B});
    EXPECT_EQ(first->command, (LoweredComputeCommand{OpId{11},
                                                     1,
                                                     C,
                                                     {A, B},
                                                     0xA2000,
                                                     {0x50000, 0xA1000},
                                                     original.arguments,
                                                     original.specialization,
                                                     original.metadata}));
    // The second command writes B, so its output is B's home, and its inputs are A's staged copy
    // and C's home.
    EXPECT_EQ(second->command.output_address, 0xA1000u);
    EXPECT_EQ(second->command.input_addresses, (std::vector<u32>{0x50000, 0xA2000}));
    // live_until 1: phase 2 no longer reads the staged copy.
    EXPECT_EQ(steps[3], (LoweredTileStep{LoweredTileStep::IdleCompute{OpId{12}, 2}}));

    // A tile with no command in a compute phase gets an IdleCompute step carrying the op id and
    // the phase index.
    for (const u16 t : {0, 2, 3}) {
        ASSERT_EQ(programs[t].steps.size(), 3u);
        EXPECT_EQ(programs[t].steps[1],
                  (LoweredTileStep{LoweredTileStep::IdleCompute{OpId{11}, 1}}));
        EXPECT_EQ(programs[t].steps[2],
                  (LoweredTileStep{LoweredTileStep::IdleCompute{OpId{12}, 2}}));
    }
}

TEST(LowerTilePrograms, StagedCopyFromTheComputePhaseItselfIsNotRead) {
    const auto programs =
        lower(schedule({compute(0, {}), compute(1, {command(0, C, {A, B})})},
                       {home(C, 0, 0xA2000), home(A, 0, 0xA0000), staged(A, 0, 0x50000, 1, 5, 0),
                        home(B, 0, 0xA1000), staged(B, 0, 0x50100, 0, 1, 0)}));
    // A's copy, from 1 to 5, does not serve phase 1, which equals its start, so A reads its home;
    // B's copy, from 0 to 1, covers phase 1.
    EXPECT_EQ(programs.at(0).steps.at(1).compute()->command.input_addresses,
              (std::vector<u32>{0xA0000, 0x50100}));
}

TEST(LowerTilePrograms, Failures) {
    struct Case {
        const char* name;
        Schedule schedule;
        std::string error;
    };
    // The output's home is resolved before the inputs', so with nothing allocated the error names
    // C (tensor 3), and with C and A present it names B (tensor 2). A self transfer from tile 1 to
    // 1 yields the exchange lowering error.
    const Case cases[] = {
        {"command tile beyond the programs", schedule({compute(0, {command(4, C, {})})}, {}, 4),
         "invalid graph: compute command tile 4 exceeds tile count 4"},
        {"output without home, inputs also missing",
         schedule({compute(0, {command(1, C, {A})})}, {}),
         "SRAM allocation failed: missing home allocation for tensor 3 on tile 1"},
        {"second input missing",
         schedule({compute(0, {command(1, C, {A, B})})},
                  {home(C, 1, 0xA0000), home(A, 1, 0xA1000)}),
         "SRAM allocation failed: missing home allocation for tensor 2 on tile 1"},
        {"exchange lowering error passes through", schedule({exchange_phase({{1, 1, A, 64}})}, {}),
         "invalid graph: invalid exchange transfer"},
        {"exchange with a tile beyond the programs",
         schedule({exchange_phase({{0, 5, A, 64}})},
                  {home(A, 0, 0xA0000), staged(A, 5, 0x50000, 0, whole_run, 0)}, 4),
         "invalid graph: exchange tile 5 exceeds tile count 4"},
        // A step error is held while the later exchange phases are lowered.
        {"exchange error after a command step error",
         schedule({compute(0, {command(4, C, {})}), exchange_phase({{1, 1, A, 64}})}, {}, 4),
         "invalid graph: invalid exchange transfer"},
        {"exchange error after an exchange step error",
         schedule(
             {exchange_phase({{0, 5, A, 64}}), compute(1, {}), exchange_phase({{1, 1, A, 64}})},
             {home(A, 0, 0xA0000), staged(A, 5, 0x50000, 0, whole_run, 0)}, 4),
         "invalid graph: invalid exchange transfer"},
    };
    for (const auto& c : cases) {
        log::Capture capture;
        // When a step error is followed by a failing exchange transfer, the transfer error is the
        // one reported, as the last two cases show.
        const auto programs = c.schedule.lower_tile_programs(k310());
        ASSERT_FALSE(programs) << c.name;
        EXPECT_EQ(programs.error().display(), c.error) << c.name;
        // A failed lowering must not emit the info log line.
        EXPECT_TRUE(capture.with_message("lowered per-tile programs").empty()) << c.name;
    }
}

}  // namespace
}  // namespace vuq::compiler
