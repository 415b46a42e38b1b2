/*
 * Tests plan_blocked_gemm, which splits a GEMM into row shards, inner blocks and column blocks and
 * places the left, right and output blocks on tiles. It then builds a Schedule of exchange and
 * compute phases with their allocations. The ProgramPlan fixture builds a plan of the default
 * configuration once and inspects shard sizes, resident packing, phase order, staged copies,
 * kernel commands, and the final evacuation and copy. Standalone tests cover refused and accepted
 * configurations, balanced shards, short waves, FP8 weight expansion, two-chunk evacuation and
 * repeatable planning.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <vector>

#include "default_gemm.hpp"
#include "vuq/compiler/gemm.hpp"

namespace vuq::compiler {
namespace {

using ::testing::ElementsAre;

// The resident data end of every tile that holds blocks (4-byte elements).
std::map<u16, u32> resident_ends(const BlockedGemmPlan& plan) {
    std::map<u16, u32> ends;
    // Walks all three placement tables and keeps the largest end address per tile; the size
    // assumes 4-byte elements, so this helper only fits FP32 plans such as the default.
    for (const auto* table : {&plan.left, &plan.right, &plan.output}) {
        for (const BlockPlacement& block : *table) {
            ends[block.tile] =
                std::max(ends[block.tile], block.address + u32{block.rows} * block.columns * 4);
        }
    }
    return ends;
}

// Returns pointers into schedule.allocations in stored order; they stay valid only while that
// vector is unchanged.
std::vector<const Allocation*> allocations_of(const Schedule& schedule, u64 tensor, u16 tile) {
    std::vector<const Allocation*> found;
    for (const Allocation& allocation : schedule.allocations) {
        if (allocation.tensor.value == tensor && allocation.tile == tile) {
            found.push_back(&allocation);
        }
    }
    return found;
}

// Finds the command a compute phase issues on one tile; the phase must be a compute phase.
const KernelCommand& command_on(const Phase& phase, u16 tile) {
    const auto& commands = phase.compute()->commands;
    auto it = std::find_if(commands.begin(), commands.end(),
                           [&](const KernelCommand& c) { return c.tile == tile; });
    EXPECT_NE(it, commands.end());
    return *it;
}

class ProgramPlan : public ::testing::Test {
  protected:
    // The default plan is large and read by every fixture test, so it is built once per suite; a
    // failed plan stops the setup with the error text.
    static void SetUpTestSuite() {
        auto planned = plan_blocked_gemm(default_gemm_config());
        ASSERT_TRUE(planned.has_value()) << planned.error().display();
        plan_ = new BlockedGemmPlan(std::move(*planned));
    }
    static void TearDownTestSuite() {
        delete plan_;
        plan_ = nullptr;
    }
    static const BlockedGemmPlan& plan() { return *plan_; }

  private:
    // Owned by the suite: created in SetUpTestSuite and deleted in TearDownTestSuite.
    static inline BlockedGemmPlan* plan_ = nullptr;
};

TEST_F(ProgramPlan, ShardsAndTables) {
    const auto& p = plan();
    // Left: 46 shards times 32 inner blocks (2048 / 64); right: 32 inner blocks times 32 column
    // blocks; output: 46 x 32 = 1472 blocks, one per tile.
    ASSERT_EQ(p.left.size(), 46u * 32);
    ASSERT_EQ(p.right.size(), 32u * 32);
    ASSERT_EQ(p.output.size(), 1472u);
    EXPECT_EQ(p.schedule.tile_count, 1472);
    // The planner leaves layouts and peak_sram empty.
    EXPECT_TRUE(p.schedule.layouts.empty());
    EXPECT_TRUE(p.schedule.peak_sram.empty());

    // 24 shards of 45 rows, then 22 of 44, covering the rows once.
    u16 next_row = 0;
    for (u16 r = 0; r < 46; ++r) {
        const BlockPlacement& block = p.output[r * 32u];
        EXPECT_EQ(block.block_row, r);
        EXPECT_EQ(block.row_start, next_row);
        // A 45-row block needs 46 shards, since 45 x 45 = 2025 < 2048; balancing gives 2048 = 24 x
        // 45 + 22 x 44 (1080 + 968).
        EXPECT_EQ(block.rows, r < 24 ? 45 : 44);
        next_row = static_cast<u16>(next_row + block.rows);
    }
    EXPECT_EQ(next_row, 2048);

    // Left block 33 is shard 1, inner block 1 (33 = 1 x 32 + 1), placed on tile 33 at the data
    // base, with rows starting at 45 and columns at 64.
    EXPECT_EQ(p.left[33], (BlockPlacement{TensorId{33}, 33, 0xA0000, 1, 1, 45, 45, 64, 64}));
    // Right tensor ids follow the 1472 left ones, so right block 33 (inner block 1, column block
    // 1) is tensor 1505, placed after tile 33's 11520-byte (0x2D00) left block.
    EXPECT_EQ(p.right.front().tensor, TensorId{1472});
    EXPECT_EQ(p.right[33], (BlockPlacement{TensorId{1505}, 33, 0xA2D00, 1, 1, 64, 64, 64, 64}));
    // Output ids start at 1472 + 1024 = 2496. The last block, (45, 31), sits on tile 0 because
    // output block i lives on tile (i + 1) mod 1472. Its rows start at 24 x 45 + 21 x 44 = 2004.
    EXPECT_EQ(p.output.front().tensor, TensorId{2496});
    EXPECT_EQ(p.output.back(),
              (BlockPlacement{TensorId{3967}, 0, 0xA6D00, 45, 31, 2004, 44, 1984, 64}));
}

TEST_F(ProgramPlan, ResidentDataPacking) {
    const auto& p = plan();
    // Tile 1: left block 1, right block 1, output block 0.
    EXPECT_EQ(p.left[1].tile, 1);
    EXPECT_EQ(p.left[1].address, 0xA0000u);
    EXPECT_EQ(p.right[1].tile, 1);
    EXPECT_EQ(p.right[1].address, 0xA2D00u);
    EXPECT_EQ(p.output[0].tile, 1);
    EXPECT_EQ(p.output[0].address, 0xA6D00u);
    // Tile 1 ends at 0xA0000 + 0x2D00 (45 x 64 x 4) + 0x4000 (64 x 64 x 4) + 0x2D00 = 0xA9A00, and
    // no tile ends higher; tile 0's output block has only 44 rows.
    const auto ends = resident_ends(p);
    EXPECT_EQ(ends.at(1), 0xA9A00u);
    EXPECT_EQ(std::max_element(ends.begin(), ends.end(),
                               [](auto& a, auto& b) { return a.second < b.second; })
                  ->second,
              0xA9A00u);
    EXPECT_EQ(p.output[1471].tile, 0);

    // Every placement has its whole-run Home allocation, in placement order.
    ASSERT_GE(p.schedule.allocations.size(), 3968u);
    EXPECT_EQ(p.schedule.allocations[1473], (Allocation{TensorId{1473}, 1, 0xA2D00, 16384, 0,
                                                        whole_run, AllocationKind::home()}));
    EXPECT_EQ(p.schedule.allocations[3967], (Allocation{TensorId{3967}, 0, 0xA6D00, 11264, 0,
                                                        whole_run, AllocationKind::home()}));
}

TEST_F(ProgramPlan, PhaseSequence) {
    const auto& phases = plan().schedule.phases;
    // 66 phases: an exchange then a multiply for each of the 32 inner blocks, then the evacuation
    // exchange at 64 and the copy at 65; each compute phase's op id equals its phase index.
    ASSERT_EQ(phases.size(), 66u);
    for (u64 k = 0; k < 32; ++k) {
        EXPECT_NE(phases[2 * k].exchange(), nullptr) << k;
        ASSERT_NE(phases[2 * k + 1].compute(), nullptr) << k;
        EXPECT_EQ(phases[2 * k + 1].compute()->op, OpId{2 * k + 1});
        EXPECT_EQ(phases[2 * k + 1].compute()->commands.size(), 1472u);
    }
    EXPECT_NE(phases[64].exchange(), nullptr);
    ASSERT_NE(phases[65].compute(), nullptr);
    EXPECT_EQ(phases[65].compute()->op, OpId{65});
}

// Tile t's accumulator is tensor 3968 + t at 0x80000, live from phase 0 to 65. Tiles below 24 x 32
// = 768 compute 45-row blocks of 45 x 64 x 4 = 11520 bytes; the others compute 11264-byte blocks.
TEST_F(ProgramPlan, AccumulatorsLiveForTheWholeWave) {
    const auto& s = plan().schedule;
    for (u16 tile : {0, 1, 1471}) {
        const auto found = allocations_of(s, 3968u + tile, tile);
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(*found[0],
                  (Allocation{TensorId{3968u + tile}, tile, 0x80000,
                              tile < 24 * 32 ? 11520u : 11264u, 0, 65, AllocationKind::home()}));
    }
}

TEST_F(ProgramPlan, ExchangeTransfersAndStagedCopies) {
    const auto& s = plan().schedule;
    const auto& transfers = s.phases[0].exchange()->transfers;
    // Tile 0 holds left block 0 and right block 0 itself; tile 1 needs left
    // block 0 from tile 0; tile 33 needs left block 32 and right block 1.
    for (const Transfer& t : transfers)
        EXPECT_NE(t.destination_tile, 0);
    EXPECT_EQ(transfers[0], (Transfer{0, 1, TensorId{0}, 11520}));
    const auto to_33 = std::count_if(transfers.begin(), transfers.end(),
                                     [](const Transfer& t) { return t.destination_tile == 33; });
    EXPECT_EQ(to_33, 2);
    EXPECT_NE(std::find(transfers.begin(), transfers.end(), Transfer{32, 33, TensorId{32}, 11520}),
              transfers.end());
    EXPECT_NE(std::find(transfers.begin(), transfers.end(), Transfer{1, 33, TensorId{1473}, 16384}),
              transfers.end());

    // A staged copy's window spans only its exchange phase and the multiply after it, phases 0 to
    // 1 here.
    EXPECT_THAT(allocations_of(s, 0, 1),
                ElementsAre(::testing::Pointee(Allocation{TensorId{0}, 1, 0x50000, 11520, 0, 1,
                                                          AllocationKind::exchange_staging(0)})));
    // Right blocks are staged after the tallest left block.
    const auto right_33 = allocations_of(s, 1473, 33);
    ASSERT_FALSE(right_33.empty());
    EXPECT_EQ(*right_33.front(), (Allocation{TensorId{1473}, 33, 0x52D00, 16384, 0, 1,
                                             AllocationKind::exchange_staging(0)}));
    // Inner block 5 is exchanged in phase 10.
    const auto later = allocations_of(s, 1472 + 5 * 32 + 1, 33);
    ASSERT_FALSE(later.empty());
    EXPECT_EQ(later.front()->kind, AllocationKind::exchange_staging(10));
    EXPECT_EQ(later.front()->live_until, 11u);
}

TEST_F(ProgramPlan, MultiplySteps) {
    const auto& phases = plan().schedule.phases;
    // Tile 33 computes output block 33 = (1, 1). It reads left block 32 (shard 1, inner block 0)
    // and right block 1473 (inner block 0, column block 1) into accumulator 3968 + 33.
    const KernelCommand& first = command_on(phases[1], 33);
    EXPECT_EQ(first.output, TensorId{3968 + 33});
    EXPECT_THAT(first.inputs, ElementsAre(TensorId{32}, TensorId{1473}));
    EXPECT_TRUE(first.arguments.empty());
    // The first inner block initializes the accumulator and later ones accumulate; the rows in the
    // shape and the large or small variant follow the shard height, 45 here and 44 on tile 1471.
    EXPECT_EQ(
        first.specialization,
        (SpecializationKey{"gemm_f32_init_large_rows", {45, 64, 64}, 6, "inner-block-0", 32}));
    EXPECT_EQ(first.metadata, (std::map<std::string, std::string>{
                                  {"label", "GEMM block (1, 1) inner block 0"},
                                  {"wave", "0"},
                                  {"output_block_row", "1"},
                                  {"output_block_column", "1"},
                                  {"inner_block", "0"},
                                  {"row_start", "45"},
                                  {"rows", "45"},
                                  {"output_bytes", "11520"},
                                  {"block_dimension", "64"},
                                  {"inner_block_dimension", "64"},
                              }));
    EXPECT_EQ(command_on(phases[3], 33).specialization.operation, "gemm_f32_accumulate_large_rows");
    EXPECT_EQ(command_on(phases[3], 33).specialization.role, "inner-block-1");
    EXPECT_EQ(command_on(phases[1], 1471).specialization.operation, "gemm_f32_init_small_rows");
    EXPECT_EQ(command_on(phases[63], 1471).specialization.operation,
              "gemm_f32_accumulate_small_rows");
    EXPECT_EQ(command_on(phases[63], 1471).specialization.shape, (std::vector<u64>{44, 64, 64}));
}

TEST_F(ProgramPlan, EvacuationAndCopy) {
    const auto& s = plan().schedule;
    // Evacuation moves each result from the tile that computed it to the block's home tile: tile 0
    // to 1 for block 0, tile 1471 to 0 for block 1471. Chunk ids start at 6912, after 1472
    // accumulator and 1472 expanded ids, and take two per block.
    const auto& transfers = s.phases[64].exchange()->transfers;
    ASSERT_EQ(transfers.size(), 1472u);
    EXPECT_EQ(transfers[0], (Transfer{0, 1, TensorId{6912}, 11520}));
    EXPECT_EQ(transfers[1471], (Transfer{1471, 0, TensorId{6912 + 2 * 1471}, 11264}));

    // On the computing tile, the chunk aliases the accumulator at 0x80000 for phase 64 only. On
    // the home tile it is first staged at 0x50000 for phases 64 to 65, then lives at output block
    // 0's home address from phase 65 on.
    EXPECT_THAT(allocations_of(s, 6912, 0),
                ElementsAre(::testing::Pointee(Allocation{TensorId{6912}, 0, 0x80000, 11520, 64, 64,
                                                          AllocationKind::home()})));
    EXPECT_THAT(allocations_of(s, 6912, 1),
                ElementsAre(::testing::Pointee(Allocation{TensorId{6912}, 1, 0x50000, 11520, 64, 65,
                                                          AllocationKind::exchange_staging(64)}),
                            ::testing::Pointee(Allocation{TensorId{6912}, 1, 0xA6D00, 11520, 65,
                                                          whole_run, AllocationKind::home()})));

    // Each home tile copies its staged chunk into place; the first argument is the byte count in
    // 8-byte units, 11520 / 8 = 1440 here and 11264 / 8 = 1408 for the last block.
    const auto& copies = s.phases[65].compute()->commands;
    ASSERT_EQ(copies.size(), 1472u);
    const KernelCommand& tall = copies[0];
    EXPECT_EQ(tall.tile, 1);
    EXPECT_EQ(tall.output, TensorId{6912});
    EXPECT_THAT(tall.inputs, ElementsAre(TensorId{6912}, TensorId{6912}));
    EXPECT_THAT(tall.arguments, ElementsAre(1440, 240, 0));
    EXPECT_EQ(tall.specialization,
              (SpecializationKey{"copy_u64", {1440}, 6, "output-wave-0-rows-0..45", 8}));
    EXPECT_EQ(tall.metadata, (std::map<std::string, std::string>{
                                 {"label", "store GEMM block (0, 0) rows 0..45"},
                                 {"wave", "0"},
                                 {"output_block_row", "0"},
                                 {"output_block_column", "0"},
                                 {"row_start", "0"},
                                 {"rows", "45"},
                                 {"bytes", "11520"},
                             }));
    const KernelCommand& short_block = copies[1471];
    EXPECT_EQ(short_block.tile, 0);
    // The last block's metadata gives its real row start of 2004, while its role numbers rows
    // within the block, 0..44.
    EXPECT_THAT(short_block.arguments, ElementsAre(1408, 234, 4));
    EXPECT_EQ(short_block.specialization.role, "output-wave-0-rows-0..44");
    EXPECT_EQ(short_block.metadata.at("row_start"), "2004");
}

TEST_F(ProgramPlan, EveryCommandFindsItsData) {
    const Schedule& s = plan().schedule;
    // The index resolves where a tensor lives on a tile at a given phase. Every transfer must land
    // in a staging copy of its own phase with the transfer's size, and every command must find its
    // output at home and both inputs.
    const AllocationIndex index(s.allocations);
    for (u64 p = 0; p < s.phases.size(); ++p) {
        if (const auto* exchange = s.phases[p].exchange()) {
            // Every destination receives into a copy staged by this phase.
            for (const Transfer& t : exchange->transfers) {
                const auto at = index.at(t.tensor, t.destination_tile);
                EXPECT_TRUE(std::any_of(at.begin(), at.end(), [&](const Allocation* a) {
                    return a->kind == AllocationKind::exchange_staging(p) && a->size == t.bytes;
                })) << p;
            }
            continue;
        }
        for (const KernelCommand& command : s.phases[p].compute()->commands) {
            ASSERT_TRUE(index.home_address(command.output, command.tile).has_value()) << p;
            ASSERT_EQ(command.inputs.size(), 2u);
            for (TensorId input : command.inputs) {
                ASSERT_TRUE(index.compute_input_address(input, command.tile, p).has_value()) << p;
            }
        }
    }
    // Tile 1 reads left block 0 from its exchange window, right block 1 at home.
    EXPECT_EQ(index.compute_input_address(TensorId{0}, 1, 1), 0x50000u);
    EXPECT_EQ(index.compute_input_address(TensorId{1473}, 1, 1), 0xA2D00u);
    // The copy reads the evacuated chunk from the exchange window.
    EXPECT_EQ(index.compute_input_address(TensorId{6912}, 1, 65), 0x50000u);
}

struct ErrorCase {
    const char* name;
    BlockedGemmConfig config;
    CompileError error;
};

// Copies the default configuration and lets a lambda change a few fields, so each case states only
// how it differs.
BlockedGemmConfig with(auto change) {
    BlockedGemmConfig config = default_gemm_config();
    change(config);
    return config;
}

TEST(PlanBlockedGemm, RejectsBadConfigurations) {
    const auto unsupported8 = CompileError::graph(
        "blocked GEMM requires a supported column block and inner blocks divisible by 8");
    const auto unsupported16 = CompileError::graph(
        "blocked GEMM requires a supported column block and inner blocks divisible by 16");
    const auto memory_elements =
        CompileError::memory("GEMM operands do not fit their required VUQ21 memory elements");
    // The shape checks use a divisor of 8 for F32 and 16 for the 16-bit types. Each case expects
    // one specific error, even where a configuration breaks several rules.
    const ErrorCase cases[] = {
        {"no rows", with([](auto& c) { c.rows = 0; }), unsupported8},
        {"no inner dimension", with([](auto& c) { c.inner_dimension = 0; }), unsupported8},
        {"no columns", with([](auto& c) { c.columns = 0; }), unsupported8},
        {"F32 block 128", with([](auto& c) { c.block_dimension = 128; }), unsupported8},
        {"F16 block 96", with([](auto& c) {
             c.block_dimension = 96;
             c.data_type = GemmDataType::f16();
         }),
         unsupported16},
        {"F16 inner block 24", with([](auto& c) {
             c.inner_block_dimension = 24;
             c.inner_dimension = 2040;
             c.data_type = GemmDataType::f16();
         }),
         unsupported16},
        {"inner block 0", with([](auto& c) { c.inner_block_dimension = 0; }), unsupported8},
        {"columns not whole blocks", with([](auto& c) { c.columns = 2000; }), unsupported8},
        {"inner not whole blocks", with([](auto& c) { c.inner_dimension = 2040; }), unsupported8},
        {"empty data region", with([](auto& c) { c.data_limit = c.data_base; }), unsupported8},
        {"row block 0", with([](auto& c) { c.row_block_dimension = 0; }),
         CompileError::graph("blocked GEMM requires a row block of at least one row")},
        {"no tiles", with([](auto& c) { c.tile_count = 0; }),
         CompileError::graph("blocked GEMM requires at least one tile")},
        {"short shards", with([](auto& c) {
             // Rows of 23 in blocks of 12 balance into shards of 12 and 11, and the 11-row shard
             // falls below the required 12.
             c.rows = 23;
             c.row_block_dimension = 12;
         }),
         CompileError::graph("blocked GEMM requires at least 12 rows in every balanced row shard")},
        {"F32 right block over one transfer", with([](auto& c) {
             // An inner block of 72 makes a 72 x 64 x 4 = 18432-byte right block.
             c.inner_block_dimension = 72;
             c.inner_dimension = 144;
         }),
         CompileError::graph("18432-byte GEMM blocks exceed one exchange transfer")},
        {"8-bit right block over one transfer", with([](auto& c) {
             // With one-byte weights the right block is 272 x 64 = 17408 bytes.
             c.inner_block_dimension = 272;
             c.inner_dimension = 272;
             c.data_type = GemmDataType::f16_f8_weights(1);
         }),
         CompileError::graph("17408-byte GEMM blocks exceed one exchange transfer")},
        {"per-tile data end", with([](auto& c) {
             // A data base near the top of the 32-bit range makes the per-tile end overflow.
             c.data_base = 0xFFFF'FF00;
             c.data_limit = 0xFFFF'FFFF;
         }),
         CompileError::memory("GEMM per-tile data address overflow")},
        {"misaligned data base", with([](auto& c) { c.data_base = 0xA0010; }), memory_elements},
        {"one block past the limit", with([](auto& c) { c.data_limit = 0xA6CFF; }),
         memory_elements},
        {"resident region over the accumulator", with([](auto& c) { c.data_base = 0x7C000; }),
         memory_elements},
        {"resident region 32 bytes into the accumulator", with([](auto& c) {
             // Tile 0's data is a 12 x 64 x 4 = 0xC00 left block plus a 0x4000 right block;
             // 0x7B420 + 0x4C00 = 0x80020, which is 32 bytes past the accumulator at 0x80000.
             c.rows = 24;
             c.row_block_dimension = 12;
             c.inner_dimension = c.columns = 64;
             c.data_base = 0x7B420;
         }),
         memory_elements},
        {"accumulator past the interleaved element", with([](auto& c) {
             // A 129-row F32 accumulator needs 129 x 64 x 4 = 33024 bytes.
             c.rows = 129;
             c.row_block_dimension = 129;
             c.inner_block_dimension = 8;
             c.inner_dimension = 8;
         }),
         memory_elements},
        {"expanded 128-column block", with([](auto& c) {
             c.rows = 12;
             c.row_block_dimension = 12;
             c.columns = 128;
             c.block_dimension = 128;
             c.inner_block_dimension = 128;
             c.inner_dimension = 128;
             c.data_type = GemmDataType::f16_f8_weights(1);
         }),
         memory_elements},
        // 128 rows fit beside the 16384-byte expanded block; one more does not.
        {"expanded block past the interleaved element", with([](auto& c) {
             c.rows = 129;
             c.row_block_dimension = 129;
             c.inner_block_dimension = 128;
             c.inner_dimension = 128;
             c.columns = 64;
             c.data_type = GemmDataType::f16_f8_weights(1);
         }),
         memory_elements},
        // The stored 8-bit block fits one transfer, its 16-bit expansion does
        // not fit the interleaved element.
        {"largest 8-bit right block", with([](auto& c) {
             c.rows = 12;
             c.row_block_dimension = 12;
             c.inner_block_dimension = 256;
             c.inner_dimension = 256;
             c.data_type = GemmDataType::f16_f8_weights(1);
         }),
         memory_elements},
        {"cursor past the address space", with([](auto& c) {
             // With one tile, every block is packed from 0xFFFF0000, and the cursor runs past the
             // 32-bit address space before the limit is checked.
             c.data_base = 0xFFFF'0000;
             c.data_limit = 0xFFFF'FFFF;
             c.tile_count = 1;
         }),
         CompileError::memory("GEMM data address overflow")},
        // Accepted by the per-shard rule, but tile 1 holds a left, a right and
        // an output block (0xA9A00).
        {"resident data exhausted", with([](auto& c) { c.data_limit = 0xA99FF; }),
         CompileError::memory("GEMM resident data exhausts tile 1: 0xa9a00 exceeds 0xa99ff")},
        {"one byte short",
         {24, 64, 64, 64, 64, 12, 2, 0xA0000, 0xA57FF, GemmDataType::f32()},
         CompileError::memory("GEMM resident data exhausts tile 0: 0xa5800 exceeds 0xa57ff")},
        {"lowest exhausted tile named", with([](auto& c) { c.data_limit = 0xA6D00; }),
         CompileError::memory("GEMM resident data exhausts tile 0: 0xa9900 exceeds 0xa6d00")},
        // Close to a million blocks: refused after sizing the tiles, before
        // any table is built.
        {"far more blocks than the tiles hold", with([](auto& c) {
             // 8192 rows in blocks of 13 need 631 shards and 1024 eight-deep inner blocks.
             c.rows = c.inner_dimension = c.columns = 8192;
             c.inner_block_dimension = 8;
             c.row_block_dimension = 13;
         }),
         CompileError::memory("GEMM resident data exhausts tile 0: 0x124d80 exceeds 0xe8000")},
    };
    // Errors are compared as whole CompileError values, so the kind must match as well as the
    // text.
    for (const ErrorCase& c : cases) {
        const auto planned = plan_blocked_gemm(c.config);
        ASSERT_FALSE(planned.has_value()) << c.name;
        EXPECT_EQ(planned.error(), c.error) << c.name << ": " << planned.error().display();
    }
}

TEST(PlanBlockedGemm, AcceptedEdgeConfigurations) {
    // Each of these must plan. The last one ends tile 0 at 0xA0000 + 0xC00 + 0x4000 + 0xC00 =
    // 0xA5800, equal to its data limit, so an end equal to data_limit is allowed, while 0xA57FF
    // fails above.
    const BlockedGemmConfig accepted[] = {
        // 16-bit elements allow 128-column blocks and 16-deep inner blocks.
        {128, 128, 128, 128, 64, 64, 4, 0xA0000, 0xE8000, GemmDataType::f16()},
        // F32 needs inner blocks of 8 only.
        {24, 48, 64, 64, 24, 12, 4, 0xA0000, 0xE8000, GemmDataType::f32()},
        // 128-deep expanded blocks fit beside shards of up to 128 rows.
        {128, 128, 64, 64, 128, 128, 4, 0xA0000, 0xE8000, GemmDataType::f16_f8_weights(1)},
        // A resident region below the interleaved element, and one whose
        // tallest shard's blocks end exactly where it starts.
        {24, 64, 64, 64, 64, 12, 4, 0x70000, 0x80000, GemmDataType::f32()},
        {24, 64, 64, 64, 64, 12, 4, 0x7B400, 0x80000, GemmDataType::f32()},
        // Tile 0 holds left block 0, the right block and output block 1, and
        // its data ends exactly at the limit.
        {24, 64, 64, 64, 64, 12, 2, 0xA0000, 0xA5800, GemmDataType::f32()},
    };
    for (const BlockedGemmConfig& config : accepted) {
        const auto planned = plan_blocked_gemm(config);
        EXPECT_TRUE(planned.has_value()) << config.rows << ": " << planned.error().display();
    }
}

TEST(PlanBlockedGemm, BalancedShards) {
    struct Case {
        u16 rows, row_block;
        std::vector<u16> shard_rows;
    };
    // 100 rows in blocks of 30 need 4 shards, balanced to 25 each. 50 rows in blocks of 13 also
    // need 4, and 50 = 2 x 13 + 2 x 12 with the taller shards first.
    const Case cases[] = {
        {24, 12, {12, 12}},
        {100, 30, {25, 25, 25, 25}},
        {50, 13, {13, 13, 12, 12}},
    };
    for (const Case& c : cases) {
        const auto planned = plan_blocked_gemm(
            {c.rows, 64, 64, 64, 64, c.row_block, 8, 0xA0000, 0xE8000, GemmDataType::f32()});
        ASSERT_TRUE(planned.has_value()) << c.rows;
        std::vector<u16> rows;
        for (const BlockPlacement& block : planned->output)
            rows.push_back(block.rows);
        EXPECT_EQ(rows, c.shard_rows) << c.rows;
    }
}

// 24 rows make two 12-row shards, so one tile runs two waves; 128 inner columns make two inner
// blocks, giving 2 x (2 + 2 + 2) = 12 phases. Evacuation still lists a 0 to 0 transfer of 12 x 64
// x 4 = 3072 bytes, whose tensor is the copy's output.
TEST(PlanBlockedGemm, SingleTileKeepsEverythingHome) {
    const auto planned =
        plan_blocked_gemm({24, 128, 64, 64, 64, 12, 1, 0xA0000, 0xE8000, GemmDataType::f32()});
    ASSERT_TRUE(planned.has_value()) << planned.error().display();
    for (const auto* table : {&planned->left, &planned->right, &planned->output}) {
        for (const BlockPlacement& block : *table)
            EXPECT_EQ(block.tile, 0);
    }
    // Two waves of one block: exchange, multiply, exchange, multiply, evacuation, copy.
    const auto& phases = planned->schedule.phases;
    ASSERT_EQ(phases.size(), 12u);
    EXPECT_TRUE(phases[0].exchange()->transfers.empty());
    EXPECT_TRUE(phases[2].exchange()->transfers.empty());
    EXPECT_THAT(phases[4].exchange()->transfers,
                ElementsAre(Transfer{
                    0, 0, planned->schedule.phases[5].compute()->commands[0].output, 3072}));
    EXPECT_EQ(phases[11].compute()->commands[0].specialization.role, "output-wave-1-rows-0..12");
}

TEST(PlanBlockedGemm, ShortLastWave) {
    // Three shards x two column blocks = six output blocks over four tiles.
    const auto planned =
        plan_blocked_gemm({36, 64, 128, 64, 64, 12, 4, 0xA0000, 0xE8000, GemmDataType::f32()});
    ASSERT_TRUE(planned.has_value()) << planned.error().display();
    const auto& phases = planned->schedule.phases;
    // One inner block gives four phases per wave and two waves give 8; the second wave's multiply
    // runs only on tiles 0 and 1, for output blocks 4 and 5.
    ASSERT_EQ(phases.size(), 8u);
    const auto& multiply = phases[5].compute()->commands;
    ASSERT_EQ(multiply.size(), 2u);
    EXPECT_EQ(multiply[0].tile, 0);
    EXPECT_EQ(multiply[1].tile, 1);
    // Accumulators are numbered by output index: 4 and 5 after the 3 + 2 + 6 inputs and outputs.
    EXPECT_EQ(multiply[1].output, TensorId{3 + 2 + 6 + 5});
    EXPECT_EQ(multiply[1].metadata.at("wave"), "1");
    const auto& evacuation = phases[6].exchange()->transfers;
    ASSERT_EQ(evacuation.size(), 2u);
    // Output block 5 has its home on tile (5 + 1) mod 4.
    EXPECT_EQ(evacuation[1], (Transfer{1, 2, TensorId{3 + 2 + 6 * 3 + 2 * 5}, 3072}));
}

TEST(PlanBlockedGemm, WeightExpansionPhases) {
    // One 64-row shard, two 128-deep inner blocks, one column block, four tiles:
    // left blocks on tiles 0 and 1, right blocks on tiles 2 and 3.
    const auto planned = plan_blocked_gemm(
        {64, 256, 64, 64, 128, 64, 4, 0xA0000, 0xE8000, GemmDataType::f16_f8_weights(-3)});
    ASSERT_TRUE(planned.has_value()) << planned.error().display();
    const Schedule& s = planned->schedule;
    // Each inner block takes an exchange, an expansion and a multiply, so 2 x 3 phases plus
    // evacuation and copy make 8.
    ASSERT_EQ(s.phases.size(), 2u * 3 + 2);
    // Tensors: left 0-1, right 2-3, output 4, accumulator 5, expanded 6, chunks 7.
    EXPECT_THAT(s.phases[0].exchange()->transfers, ElementsAre(Transfer{2, 0, TensorId{2}, 8192}));
    EXPECT_THAT(s.phases[3].exchange()->transfers,
                ElementsAre(Transfer{1, 0, TensorId{1}, 16384}, Transfer{3, 0, TensorId{3}, 8192}));
    // The left copy lives through the multiply in phase 5, the right copy only to the expansion in
    // phase 4, and the right copy is staged after the 16384-byte left slot, at 0x54000.
    EXPECT_THAT(allocations_of(s, 1, 0),
                ElementsAre(::testing::Pointee(Allocation{TensorId{1}, 0, 0x50000, 16384, 3, 5,
                                                          AllocationKind::exchange_staging(3)})));
    EXPECT_THAT(allocations_of(s, 3, 0),
                ElementsAre(::testing::Pointee(Allocation{TensorId{3}, 0, 0x54000, 8192, 3, 4,
                                                          AllocationKind::exchange_staging(3)})));
    // The accumulator ends at 0x82000, so the expanded block sits there.
    EXPECT_THAT(allocations_of(s, 6, 0),
                ElementsAre(::testing::Pointee(Allocation{TensorId{6}, 0, 0x82000, 16384, 1, 2,
                                                          AllocationKind::home()}),
                            ::testing::Pointee(Allocation{TensorId{6}, 0, 0x82000, 16384, 4, 5,
                                                          AllocationKind::home()})));

    // The expansion reads the staged 8-bit block 3 and writes the 16-bit tensor 6; its first
    // argument is the element count, 128 x 64.
    const KernelCommand& expand = s.phases[4].compute()->commands.at(0);
    EXPECT_EQ(expand.output, TensorId{6});
    EXPECT_THAT(expand.inputs, ElementsAre(TensorId{3}, TensorId{3}));
    EXPECT_THAT(expand.arguments, ElementsAre(128 * 64, 253));
    EXPECT_EQ(expand.specialization,
              (SpecializationKey{"expand_f8_f143_to_f16", {128, 64}, 6, "inner-block-1", 4}));
    EXPECT_EQ(expand.metadata,
              (std::map<std::string, std::string>{{"label", "expand FP8 weights to FP16"},
                                                  {"wave", "0"},
                                                  {"inner_block", "1"},
                                                  {"bytes", "16384"}}));
    // The multiply reads the expanded tensor 6 in place of the 8-bit right block 3.
    const KernelCommand& multiply = s.phases[5].compute()->commands.at(0);
    EXPECT_EQ(multiply.specialization.operation, "gemm_f16_accumulate_small_rows");
    EXPECT_THAT(multiply.inputs, ElementsAre(TensorId{1}, TensorId{6}));
    EXPECT_EQ(s.phases[5].compute()->op, OpId{5});
}

TEST(PlanBlockedGemm, TallBlocksEvacuateInTwoChunks) {
    struct Case {
        u16 rows;
        std::vector<Transfer> transfers;
    };
    // Tensors: left 0, right 1, output 2, accumulator 3, expanded 4, chunks 5 and 6.
    const Case cases[] = {
        {129, {Transfer{0, 1, TensorId{5}, 16512}}},
        {130, {Transfer{0, 1, TensorId{5}, 16512}, Transfer{0, 1, TensorId{6}, 128}}},
    };
    // F16 outputs take rows x 64 x 2 bytes. 129 rows give 16512 bytes in one chunk; 130 rows give
    // 16640, sent as 16512 bytes for 129 rows plus 128 bytes for the last row.
    for (const Case& c : cases) {
        const auto planned = plan_blocked_gemm(
            {c.rows, 16, 64, 64, 16, c.rows, 2, 0xA0000, 0xE8000, GemmDataType::f16()});
        ASSERT_TRUE(planned.has_value()) << planned.error().display();
        const Schedule& s = planned->schedule;
        EXPECT_EQ(s.phases[2].exchange()->transfers, c.transfers) << c.rows;
    }
    const auto planned =
        plan_blocked_gemm({130, 16, 64, 64, 16, 130, 2, 0xA0000, 0xE8000, GemmDataType::f16()});
    // The second chunk's copy has 128 / 8 = 16 as its first argument. It is staged right after the
    // first chunk and lands 16512 bytes into the output block.
    const auto& copies = planned->schedule.phases[3].compute()->commands;
    ASSERT_EQ(copies.size(), 2u);
    EXPECT_EQ(copies[1].specialization.role, "output-wave-0-rows-129..130");
    EXPECT_THAT(copies[1].arguments, ElementsAre(16, 2, 4));
    EXPECT_EQ(copies[1].metadata.at("row_start"), "129");
    EXPECT_THAT(allocations_of(planned->schedule, 6, 1),
                ElementsAre(::testing::Pointee(Allocation{TensorId{6}, 1, 0x50000 + 16512, 128, 2,
                                                          3, AllocationKind::exchange_staging(2)}),
                            ::testing::Pointee(::testing::Field(
                                &Allocation::address, planned->output[0].address + 16512))));
}

TEST(PlanBlockedGemm, LeftBlocksOverOneTransferArePlanned) {
    // 65-row left blocks are 16640 bytes; exchange lowering refuses them, not
    // the planner. Tile 0 fetches left block 1 and right block 1 from tile 1.
    const auto planned =
        plan_blocked_gemm({65, 128, 64, 64, 64, 65, 2, 0xA0000, 0xE8000, GemmDataType::f32()});
    ASSERT_TRUE(planned.has_value()) << planned.error().display();
    const Schedule& s = planned->schedule;
    EXPECT_TRUE(s.phases[0].exchange()->transfers.empty());
    // Tile 0 already holds left block 0 and right block 0, so phase 0 moves nothing. In phase 2,
    // right block 1 (tensor 3) is staged after the 16640-byte (0x4100) left block, at 0x54100.
    EXPECT_THAT(s.phases[2].exchange()->transfers, ElementsAre(Transfer{1, 0, TensorId{1}, 16640},
                                                               Transfer{1, 0, TensorId{3}, 16384}));
    EXPECT_THAT(allocations_of(s, 3, 0),
                ElementsAre(::testing::Pointee(::testing::Field(&Allocation::address, 0x54100u))));
}

// Two runs on the same configuration must give equal schedules and output tables.
TEST(PlanBlockedGemm, SameConfigurationSamePlan) {
    const BlockedGemmConfig config{60, 128, 128,     64,      64,
                                   20, 5,   0xA0000, 0xE8000, GemmDataType::f32()};
    const auto a = plan_blocked_gemm(config);
    const auto b = plan_blocked_gemm(config);
    ASSERT_TRUE(a.has_value());
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(a->schedule, b->schedule);
    EXPECT_EQ(a->output, b->output);
}

// Rounds up to the next multiple of the alignment, which need not be a power of two (7 to 9 for
// 3); aligned values and 0 stay as they are.
TEST(AlignU32, RoundsUpToTheAlignment) {
    EXPECT_EQ(align_u32(0x82D00, 32), 0x82D00u);
    EXPECT_EQ(align_u32(0x82D01, 32), 0x82D20u);
    EXPECT_EQ(align_u32(0, 32), 0u);
    EXPECT_EQ(align_u32(7, 3), 9u);
}

}  // namespace
}  // namespace vuq::compiler
