#pragma once

// Shared pieces of the code generator: register names, the kernel calling
// convention and the view of Compute steps that emission and planning read.

#include "vuq/compiler/tile_program.hpp"
#include "vuq/support/types.hpp"

namespace vuq::runtime::static_codegen {

namespace reg {
inline constexpr u8 m0 = 0;
inline constexpr u8 m1 = 1;
inline constexpr u8 m2 = 2;
inline constexpr u8 m3 = 3;
inline constexpr u8 m4 = 4;
inline constexpr u8 m5 = 5;
inline constexpr u8 m6 = 6;
inline constexpr u8 m7 = 7;
inline constexpr u8 m8 = 8;
inline constexpr u8 m9 = 9;
inline constexpr u8 m10 = 10;
inline constexpr u8 m11 = 11;
inline constexpr u8 m15 = 15;
}  // namespace reg

// The kernel calling convention: output, two inputs, then up to five
// arguments in m5..m9.
inline constexpr usize kernel_inputs = 2;
inline constexpr usize max_kernel_arguments = 5;

// The command of a Compute step, null for the other kinds.
inline const compiler::LoweredComputeCommand* compute_command(
    const compiler::LoweredTileStep& step) {
    const auto* compute = step.compute();
    return compute != nullptr ? &compute->command : nullptr;
}

}  // namespace vuq::runtime::static_codegen
