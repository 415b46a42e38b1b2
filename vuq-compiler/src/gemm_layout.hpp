#pragma once

// The derived quantities of a planned GEMM that placement and schedule
// generation share.

#include <vector>

#include "vuq/compiler/gemm.hpp"

namespace vuq::compiler::detail {

// The interleaved memory element holds the accumulators (and expanded right
// blocks); the exchange window receives every staged copy.
inline constexpr u32 output_address = 0x8'0000;
inline constexpr u32 interleaved_end = 0x8'8000;
inline constexpr u32 left_exchange_address = 0x5'0000;

constexpr u64 ceil_div(u64 a, u64 b) {
    return (a + b - 1) / b;
}

struct GemmLayout {
    u32 element_bytes = 0;
    u64 column_grid = 0;
    u64 inner_grid = 0;
    u64 row_grid = 0;
    u16 base_rows = 0;
    u64 larger_row_shards = 0;
    u64 output_block_count = 0;
    u32 right_block_bytes = 0;
    u32 expanded_right_block_bytes = 0;
    u16 maximum_rows = 0;
    u32 max_left_bytes = 0;
    u32 max_output_bytes = 0;
    u32 tile_data_end = 0;
    u32 output_end = 0;
    u32 expanded_right_address = 0;
    u32 interleaved_scratch_end = 0;
    u32 right_exchange_address = 0;
    u64 left_count = 0;
    u64 right_count = 0;
    u64 output_tensor_base = 0;
    u64 scratch_tensor_base = 0;
    u64 expanded_right_tensor_base = 0;
    u64 evacuation_tensor_base = 0;
};

// The second half of planning: the waves of output blocks. Appends the partial-lifetime
// allocations to `schedule.allocations` and fills `schedule.phases`.
Result<void> generate_gemm_schedule(const BlockedGemmConfig& config, const GemmLayout& layout,
                                    const std::vector<BlockPlacement>& left,
                                    const std::vector<BlockPlacement>& right,
                                    const std::vector<BlockPlacement>& output, Schedule& schedule);

}  // namespace vuq::compiler::detail
