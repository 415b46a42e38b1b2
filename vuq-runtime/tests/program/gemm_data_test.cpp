/*
 * Checks the deterministic GEMM test data: the periodic left and right element patterns, the
 * bit-exact expected product summed in order from negative zero, and the table that repeats it by
 * row mod 7 and column mod 5. It also checks the graph and host input built from a blocked plan,
 * whose input is the left matrix followed by the right one.
 */
#include <gtest/gtest.h>

#include <bit>

#include "vuq/compiler/gemm.hpp"
#include "vuq/runtime/program/blocked_data.hpp"
#include "vuq/runtime/program/gemm_data.hpp"
#include "vuq/support/le.hpp"

namespace vuq::runtime {
namespace {

TEST(GemmTestValues, FollowTheirPatterns) {
    EXPECT_EQ(left_value(0, 0), -3.0f);
    EXPECT_EQ(left_value(1, 2), -3.0f);  // (1 + 6) mod 7 - 3
    EXPECT_EQ(left_value(6, 0), 3.0f);
    EXPECT_EQ(right_value(0, 0), -2.0f);
    EXPECT_EQ(right_value(1, 3), -2.0f);  // (2 + 3) mod 5 - 2
    EXPECT_EQ(right_value(0, 4), 2.0f);
}

TEST(GemmTestValues, ExpectedValueSumsInOrderFromNegativeZero) {
    // One product 0 x -2 = -0.0 added to -0.0 stays -0.0.
    EXPECT_EQ(std::bit_cast<u32>(expected_value(1, 3, 0)), 0x8000'0000u);
    // An inner dimension of zero adds nothing, so the result is the starting -0.0 itself.
    EXPECT_EQ(std::bit_cast<u32>(expected_value(0, 0, 0)), 0x8000'0000u);
    // The reference repeats the same float additions in the same order, so rounding matches and
    // exact equality holds.
    float sum = -0.0f;
    for (u16 inner = 0; inner < 100; ++inner)
        sum += left_value(12, inner) * right_value(inner, 9);
    EXPECT_EQ(expected_value(100, 12, 9), sum);
}

TEST(GemmTestValues, TableRepeatsEverySevenRowsAndFiveColumns) {
    // Row 191 and column 190 map to table[2][0], since 191 mod 7 is 2 and 190 mod 5 is 0;
    // comparing bits makes signed zeros count too.
    const ExpectedTable table = expected_table(192);
    for (u16 row : {0, 6, 7, 50, 191}) {
        for (u16 column : {0, 4, 5, 77, 190}) {
            EXPECT_EQ(std::bit_cast<u32>(table[row % 7][column % 5]),
                      std::bit_cast<u32>(expected_value(192, row, column)))
                << row << "," << column;
        }
    }
}

// Builds a square f32 plan with 64-wide blocks and the given row block; every other field is the
// same for each caller.
compiler::BlockedGemmPlan small_plan(u16 dimension, u16 row_block) {
    auto plan = compiler::plan_blocked_gemm(compiler::BlockedGemmConfig{
        .rows = dimension,
        .inner_dimension = dimension,
        .columns = dimension,
        .block_dimension = 64,
        .inner_block_dimension = 64,
        .row_block_dimension = row_block,
        .tile_count = 1472,
        .data_base = 0xA0000,
        .data_limit = 0xE8000,
        .data_type = compiler::GemmDataType::f32(),
    });
    EXPECT_TRUE(plan.has_value());
    return *std::move(plan);
}

TEST(GemmGraphAndInput, BindsLeftAndRightInOrderAndTheOutputAlone) {
    const compiler::BlockedGemmPlan plan = small_plan(128, 64);
    const auto [graph, input] = gemm_graph_and_input(128, plan);
    EXPECT_EQ(graph.schedule, plan.schedule);
    EXPECT_TRUE(graph.initial_buffers.empty());
    EXPECT_TRUE(graph.outputs.empty());
    ASSERT_EQ(graph.host_inputs.size(), 2u);
    EXPECT_EQ(graph.host_inputs[0], block_binding("left", 128, 128, plan.left));
    EXPECT_EQ(graph.host_inputs[1], block_binding("right", 128, 128, plan.right));
    ASSERT_EQ(graph.host_outputs.size(), 1u);
    EXPECT_EQ(graph.host_outputs[0], block_binding("output", 128, 128, plan.output));

    // The left matrix in AmpA8 order, then the right one in AmpB8x16 order.
    std::vector<u8> expected = blocked_matrix(plan.left, BlockLayout::AmpA8, left_value);
    const std::vector<u8> right = blocked_matrix(plan.right, BlockLayout::AmpB8x16, right_value);
    expected.insert(expected.end(), right.begin(), right.end());
    EXPECT_EQ(input, expected);
    // Two 128 x 128 matrices of 4-byte floats: 2 x 16384 x 4 = 131072 bytes.
    EXPECT_EQ(input.size(), 2u * 128 * 128 * 4);
}

}  // namespace
}  // namespace vuq::runtime
