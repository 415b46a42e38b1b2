#pragma once

// The GEMM's test data. Both operands come from small closed-form integer
// patterns, so every product element is an exact f32 that the host computes
// without a reference run:
//   left(row, inner)     = ((row + 3 * inner) mod 7) - 3     in -3 .. 3
//   right(inner, column) = ((2 * inner + column) mod 5) - 2  in -2 .. 2
// The left value sees the row only through row mod 7 and the right value the
// column only through column mod 5, so a 7 x 5 table of expected values holds
// the whole product.

#include <array>
#include <span>
#include <utility>
#include <vector>

#include "vuq/compiler/gemm.hpp"
#include "vuq/runtime/packaging/executable_graph.hpp"
#include "vuq/support/types.hpp"

namespace vuq::runtime {

float left_value(u16 row, u16 inner);
float right_value(u16 inner, u16 column);

// The sum over inner = 0 .. dimension - 1, in that order, of left(row, inner)
// x right(inner, column) in f32, starting from -0.0: an empty sum, or one of
// negative zeros only, is -0.0.
float expected_value(u16 dimension, u16 row, u16 column);

// The expected values of rows 0..6 and columns 0..4: element (row, column) of
// the product is table[row % 7][column % 5].
using ExpectedTable = std::array<std::array<float, 5>, 7>;
ExpectedTable expected_table(u16 dimension);

// The executable graph of a planned GEMM: host inputs "left" and "right",
// host output "output".
ExecutableGraph gemm_graph(u16 dimension, compiler::BlockedGemmPlan plan);

// The host input of a GEMM whose left and right blocks lie as `left` and
// `right`: the left matrix's blocked bytes (AmpA8) followed by the right
// matrix's (AmpB8x16), made at their full length at once.
std::vector<u8> gemm_input(std::span<const compiler::BlockPlacement> left,
                           std::span<const compiler::BlockPlacement> right);

// The length of that input in bytes, known without making it.
u64 gemm_input_bytes(std::span<const compiler::BlockPlacement> left,
                     std::span<const compiler::BlockPlacement> right);

// The graph and the input together.
std::pair<ExecutableGraph, std::vector<u8>> gemm_graph_and_input(u16 dimension,
                                                                 compiler::BlockedGemmPlan plan);

}  // namespace vuq::runtime
