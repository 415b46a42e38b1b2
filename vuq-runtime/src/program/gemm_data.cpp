/*
 * Generates the data for the GEMM check: small-integer left and right elements, their exact
 * product entries, the graph that binds left and right as host inputs and output as host output,
 * and the host input bytes of both matrices in their block layouts. left_value reads row only
 * modulo 7 and right_value reads column only modulo 5. So expected_table's 7 × 5 entries cover
 * every output entry.
 */
#include "vuq/runtime/program/gemm_data.hpp"

#include "vuq/runtime/program/blocked_data.hpp"

namespace vuq::runtime {

// The intermediates are 16-bit: for every dimension whose three matrices fit
// the tiles' data memory they stay far below 2^16.
float left_value(u16 row, u16 inner) {
    const u16 sum = static_cast<u16>(row + static_cast<u16>(3 * inner));
    // Values range from -3 to 3; row 1 with inner 2 gives 7 % 7 = 0, hence -3.
    return static_cast<float>(static_cast<int>(sum % 7) - 3);
}

float right_value(u16 inner, u16 column) {
    const u16 sum = static_cast<u16>(static_cast<u16>(2 * inner) + column);
    return static_cast<float>(static_cast<int>(sum % 5) - 2);
}

float expected_value(u16 dimension, u16 row, u16 column) {
    // The sum starts from -0.0, the additive identity. Each product is at most 6 in size, so for
    // dimension 2048 every partial sum stays within 12288 and is exact in float, in any order.
    float sum = -0.0f;
    for (u32 inner = 0; inner < dimension; ++inner) {
        const float product =
            left_value(row, static_cast<u16>(inner)) * right_value(static_cast<u16>(inner), column);
        sum = sum + product;
    }
    return sum;
}

ExpectedTable expected_table(u16 dimension) {
    ExpectedTable table{};
    for (u16 row = 0; row < 7; ++row) {
        for (u16 column = 0; column < 5; ++column)
            table[row][column] = expected_value(dimension, row, column);
    }
    return table;
}

ExecutableGraph gemm_graph(u16 dimension, compiler::BlockedGemmPlan plan) {
    package::Binding left = block_binding("left", dimension, dimension, plan.left);
    package::Binding right = block_binding("right", dimension, dimension, plan.right);
    package::Binding output = block_binding("output", dimension, dimension, plan.output);
    return ExecutableGraph{
        .schedule = std::move(plan.schedule),
        .initial_buffers = {},
        .outputs = {},
        .host_inputs = {std::move(left), std::move(right)},
        .host_outputs = {std::move(output)},
    };
}

u64 gemm_input_bytes(std::span<const compiler::BlockPlacement> left,
                     std::span<const compiler::BlockPlacement> right) {
    return blocked_matrix_bytes(left) + blocked_matrix_bytes(right);
}

std::vector<u8> gemm_input(std::span<const compiler::BlockPlacement> left,
                           std::span<const compiler::BlockPlacement> right) {
    std::vector<u8> input;
    input.reserve(gemm_input_bytes(left, right));
    // Left in AmpA8, then right in AmpB8x16, matching the order of gemm_graph's host inputs.
    append_blocked_matrix(input, left, BlockLayout::AmpA8, left_value);
    append_blocked_matrix(input, right, BlockLayout::AmpB8x16, right_value);
    return input;
}

std::pair<ExecutableGraph, std::vector<u8>> gemm_graph_and_input(u16 dimension,
                                                                 compiler::BlockedGemmPlan plan) {
    // The input is made first, because moving `plan` into gemm_graph takes its placement vectors
    // away from this scope.
    std::vector<u8> input = gemm_input(plan.left, plan.right);
    return {gemm_graph(dimension, std::move(plan)), std::move(input)};
}

}  // namespace vuq::runtime
