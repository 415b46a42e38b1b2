#pragma once

// Shared pieces of the code generator: register names and the views of
// lowered steps that emission and planning read.

#include <optional>
#include <span>

#include "vuq/compiler/tile_program.hpp"
#include "vuq/exchange/instructions.hpp"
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

// The row words of an Exchange step (none for a step without row), nothing
// for the other kinds.
inline std::optional<std::span<const u32>> exchange_row(const compiler::LoweredTileStep& step) {
    const auto* exchange = step.exchange();
    if (exchange == nullptr)
        return std::nullopt;
    if (!exchange->row)
        return std::span<const u32>{};
    return std::span<const u32>(*exchange->row);
}

// The command of a Compute step, null for the other kinds.
inline const compiler::LoweredComputeCommand* compute_command(
    const compiler::LoweredTileStep& step) {
    const auto* compute = step.compute();
    return compute != nullptr ? &compute->command : nullptr;
}

// A lowered row that starts with the inactive marker means the tile sits the
// exchange out; an empty row counts as active.
inline bool exchange_row_active(std::span<const u32> row) {
    return row.empty() || row.front() != exchange::inactive_exchange_marker;
}

}  // namespace vuq::runtime::static_codegen
