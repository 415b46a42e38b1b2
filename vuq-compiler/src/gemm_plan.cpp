/*
 * Plans a blocked matrix multiply: it checks the configuration, derives block grids, byte sizes
 * and fixed memory regions into a layout, numbers every tensor, and gives each left, right and
 * output block a home tile and address. plan_blocked_gemm runs these steps in a fixed order, and
 * each step fills layout fields that later steps read. The first error stops the run. Block
 * placement runs twice through one Placer: first without a plan, only to size every tile's
 * resident data, then with a plan to record placements and their allocations. The filled left,
 * right and output tables are then handed, with the layout, to the schedule generator.
 */
#include <algorithm>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "gemm_layout.hpp"
#include "vuq/compiler/gemm.hpp"
#include "vuq/support/checked.hpp"
#include "vuq/support/hex.hpp"
#include "vuq/support/try.hpp"

namespace vuq::compiler {
namespace {

using detail::GemmLayout;

// Wraps text as a graph-kind compile error, returned where the configuration's shape is refused.
std::unexpected<CompileError> graph_error(std::string text) {
    return std::unexpected(CompileError::graph(std::move(text)));
}

// Wraps text as a memory-kind compile error, returned where a size, address or region does not
// fit.
std::unexpected<CompileError> memory_error(std::string text) {
    return std::unexpected(CompileError::memory(std::move(text)));
}

// x is a multiple of y; only 0 is a multiple of 0.
bool is_multiple(u32 x, u32 y) {
    return y == 0 ? x == 0 : x % y == 0;
}

u32 inner_micro_dimension(GemmDataType type) {
    // Inner blocks must be a multiple of this: 8 elements for F32, 16 for every other kind.
    return type.kind() == GemmDataType::Kind::F32 ? 8 : 16;
}

// F32 accepts only a 64-column block; every other data type accepts 64 or 128.
bool supported_block(const BlockedGemmConfig& config) {
    if (config.data_type.kind() == GemmDataType::Kind::F32)
        return config.block_dimension == 64;
    return config.block_dimension == 64 || config.block_dimension == 128;
}

Result<void> validate(const BlockedGemmConfig& config) {
    const u32 micro = inner_micro_dimension(config.data_type);
    // A zero inner block is refused here too. 0 passes the micro-dimension test, but
    // is_multiple(inner_dimension, 0) then holds only for a zero inner dimension, which the first
    // test has already refused.
    if (config.rows == 0 || config.inner_dimension == 0 || config.columns == 0 ||
        !supported_block(config) || !is_multiple(config.inner_block_dimension, micro) ||
        !is_multiple(config.columns, config.block_dimension) ||
        !is_multiple(config.inner_dimension, config.inner_block_dimension) ||
        config.data_base >= config.data_limit) {
        return graph_error(fmt::format(
            "blocked GEMM requires a supported column block and inner blocks divisible by {}",
            micro));
    }
    // Both are divisors below: the shard count and the tile cycle.
    if (config.row_block_dimension == 0) {
        return graph_error("blocked GEMM requires a row block of at least one row");
    }
    if (config.tile_count == 0)
        return graph_error("blocked GEMM requires at least one tile");
    return {};
}

// Requires validate to have passed, so every divisor here is nonzero and the column and inner
// dimensions divide exactly. Rows need not divide: the row grid rounds up, and the remainder rows
// go one each to the first shards. Example: 70 rows with row blocks of 32 give row_grid 3,
// base_rows 23 and larger_row_shards 1, so the shards hold 24, 23 and 23 rows.
Result<void> derive_grids(const BlockedGemmConfig& config, GemmLayout& layout) {
    layout.column_grid = config.columns / config.block_dimension;
    layout.inner_grid = config.inner_dimension / config.inner_block_dimension;
    layout.row_grid = detail::ceil_div(config.rows, config.row_block_dimension);
    layout.base_rows = static_cast<u16>(config.rows / layout.row_grid);
    layout.larger_row_shards = config.rows % layout.row_grid;
    // Only the smaller shard size is tested, so every shard, whether base_rows or base_rows + 1,
    // meets the minimum.
    if (layout.base_rows < min_row_shard_rows) {
        return graph_error(
            fmt::format("blocked GEMM requires at least {} rows in every balanced row shard",
                        min_row_shard_rows));
    }
    layout.output_block_count = layout.row_grid * layout.column_grid;
    return {};
}

// A guarded 32-bit product or sum: the quantity's own error on overflow.
Result<u32> guarded(std::optional<u32> value, const char* error) {
    if (!value)
        return memory_error(error);
    return *value;
}

// Fills byte sizes and fixed addresses from the grids, so it needs derive_grids first for
// base_rows and larger_row_shards. Every product or sum that could pass 32 bits uses checked
// arithmetic and fails as a memory error naming that quantity.
Result<void> derive_sizes(const BlockedGemmConfig& config, GemmLayout& layout) {
    const GemmDataType type = config.data_type;
    const u32 block_elements = u32{config.inner_block_dimension} * config.block_dimension;
    layout.element_bytes = type.element_bytes();

    // The stored right block is sized by the weight element size; the expanded copy below uses
    // element_bytes instead.
    VUQ_TRY_ASSIGN(layout.right_block_bytes,
                   guarded(checked_mul(block_elements, type.weight_element_bytes()),
                           "GEMM block size overflow"));
    VUQ_TRY_ASSIGN(layout.expanded_right_block_bytes,
                   guarded(checked_mul(block_elements, layout.element_bytes),
                           "expanded GEMM block size overflow"));
    // Only the stored right block is limited: left blocks are the exchange
    // lowering's to refuse, output blocks travel in chunks.
    if (layout.right_block_bytes > exchange_transfer_byte_limit) {
        return graph_error(fmt::format("{}-byte GEMM blocks exceed one exchange transfer",
                                       layout.right_block_bytes));
    }

    // This is the tallest shard: base_rows + 1 when any shard takes a remainder row. The left,
    // output and exchange regions are sized for it, so every shard fits.
    layout.maximum_rows = layout.larger_row_shards > 0 ? layout.base_rows + 1 : layout.base_rows;
    // Two 16-bit factors cannot overflow 32 bits; the element size can.
    const u32 left_elements = u32{layout.maximum_rows} * config.inner_block_dimension;
    const u32 output_elements = u32{layout.maximum_rows} * config.block_dimension;
    VUQ_TRY_ASSIGN(layout.max_left_bytes, guarded(checked_mul(left_elements, layout.element_bytes),
                                                  "GEMM left block size overflow"));
    VUQ_TRY_ASSIGN(layout.max_output_bytes,
                   guarded(checked_mul(output_elements, layout.element_bytes),
                           "GEMM output block size overflow"));

    // One tile's span for its largest left block followed by a right block, starting at data_base.
    // Each sum is checked, and a failed first sum skips the second.
    std::optional<u32> data_end = checked_add(config.data_base, layout.max_left_bytes);
    if (data_end)
        data_end = checked_add(*data_end, layout.right_block_bytes);
    VUQ_TRY_ASSIGN(layout.tile_data_end, guarded(data_end, "GEMM per-tile data address overflow"));
    VUQ_TRY_ASSIGN(layout.output_end,
                   guarded(checked_add(detail::output_address, layout.max_output_bytes),
                           "GEMM output address overflow"));

    // The expanded right block starts at the first 32-byte boundary at or after the accumulator's
    // end. Without expansion, the interleaved scratch ends where the accumulator ends.
    layout.expanded_right_address = align_u32(layout.output_end, 32);
    layout.interleaved_scratch_end = layout.output_end;
    if (type.expands_weights()) {
        VUQ_TRY_ASSIGN(
            layout.interleaved_scratch_end,
            guarded(checked_add(layout.expanded_right_address, layout.expanded_right_block_bytes),
                    "expanded GEMM scratch overflow"));
    }
    return {};
}

// The accumulator (and expanded right block) must lie in the interleaved
// element, and the resident region must not overlap the accumulator.
Result<void> check_memory_elements(const BlockedGemmConfig& config, const GemmLayout& layout) {
    // The half-open ranges [data_base, tile_data_end) and [output_address, output_end) overlap
    // exactly when each one starts before the other ends.
    const bool overlaps_accumulator =
        config.data_base < layout.output_end && layout.tile_data_end > detail::output_address;
    // data_limit is an exclusive end, so data ending exactly there fits.
    if (config.data_base % 32 != 0 || layout.tile_data_end > config.data_limit ||
        layout.interleaved_scratch_end > detail::interleaved_end || overlaps_accumulator) {
        return memory_error("GEMM operands do not fit their required VUQ21 memory elements");
    }
    return {};
}

// Tensor ids form consecutive ranges: left blocks from 0, then right blocks, then output blocks,
// then one accumulator and one expanded right block per output block, and last the evacuation
// chunks. Example: row_grid 2, inner_grid 3 and column_grid 4 give left 0..5, right 6..17, outputs
// from 18, accumulators from 26, expanded blocks from 34 and chunks from 42.
void number_tensors(GemmLayout& layout) {
    // The right exchange window starts just past a left window sized for the tallest left block.
    layout.right_exchange_address = detail::left_exchange_address + layout.max_left_bytes;
    layout.left_count = layout.row_grid * layout.inner_grid;
    layout.right_count = layout.inner_grid * layout.column_grid;
    layout.output_tensor_base = layout.left_count + layout.right_count;
    layout.scratch_tensor_base = layout.output_tensor_base + layout.output_block_count;
    layout.expanded_right_tensor_base = layout.scratch_tensor_base + layout.output_block_count;
    layout.evacuation_tensor_base = layout.expanded_right_tensor_base + layout.output_block_count;
}

// A row shard's first row and its row count, both 16-bit.
struct Shard {
    u16 row_start;
    u16 rows;
};

// The taller shards come first.
Shard row_shard(const GemmLayout& layout, u64 r) {
    // Each earlier shard adds base_rows, plus one more for each earlier taller shard. Example with
    // base_rows 23 and one taller shard: r = 0 starts at 0 with 24 rows, r = 1 at 24 with 23, and
    // r = 2 at 47 with 23, ending at 70.
    const u64 start = r * layout.base_rows + std::min(r, layout.larger_row_shards);
    const u64 rows = layout.base_rows + (r < layout.larger_row_shards ? 1 : 0);
    return {static_cast<u16>(start), static_cast<u16>(rows)};
}

// Packs each tile's blocks one after another from data_base in placement
// order. Without a plan it only advances the cursors: the sizing pass.
class Placer {
  public:
    // Every tile's cursor starts at data_base. plan is null for the sizing pass.
    Placer(const BlockedGemmConfig& config, BlockedGemmPlan* plan)
        : tile_count_(config.tile_count),
          cursors_(config.tile_count, config.data_base),
          plan_(plan) {}

    // Places `placement` (tensor and block coordinates filled in) on tile
    // `cycle_position` mod tile_count.
    Result<void> place(u64 cycle_position, u32 size, BlockPlacement placement,
                       std::vector<BlockPlacement> BlockedGemmPlan::*table) {
        // The tile cycle wraps at tile_count. The cast fails only when tile_count exceeds the
        // 16-bit range and the position lands above it.
        const std::optional<u16> tile = checked_cast<u16>(cycle_position % tile_count_);
        if (!tile)
            return graph_error("GEMM tile index overflow");
        // Blocks on one tile are packed back to back: a block takes the cursor's address, and the
        // cursor moves past it.
        const u32 address = cursors_[*tile];
        const std::optional<u32> end = checked_add(address, size);
        if (!end)
            return memory_error("GEMM data address overflow");
        cursors_[*tile] = *end;
        // The cursors advance the same way in both passes, so the sizing pass meets any overflow
        // the building pass would.
        if (!plan_)
            return {};
        placement.tile = *tile;
        placement.address = address;
        // Each placed block becomes a home allocation that runs from phase 0 to whole_run.
        plan_->schedule.allocations.push_back(
            {placement.tensor, *tile, address, size, 0, whole_run, AllocationKind::home()});
        (plan_->*table).push_back(placement);
        return {};
    }

    // The lowest tile whose resident data runs past the limit.
    Result<void> check_limit(u32 data_limit) const {
        // A cursor equal to the limit fits. Only data running past the limit fails, and the lowest
        // such tile is reported.
        for (usize tile = 0; tile < cursors_.size(); ++tile) {
            if (cursors_[tile] > data_limit) {
                return memory_error(
                    fmt::format("GEMM resident data exhausts tile {}: {} exceeds {}", tile,
                                hex_address(cursors_[tile]), hex_address(data_limit)));
            }
        }
        return {};
    }

  private:
    u64 tile_count_;
    std::vector<u32> cursors_;
    BlockedGemmPlan* plan_;
};

// Without a plan only the cursors are advanced and checked.
Result<void> place_blocks(const BlockedGemmConfig& config, const GemmLayout& layout,
                          BlockedGemmPlan* plan) {
    // One placer serves all three loops, so each tile stacks its left, then right, then output
    // blocks upward from data_base.
    Placer placer(config, plan);
    const u32 eb = layout.element_bytes;
    // Tables are reserved only in the building pass, which appends exactly left_count, right_count
    // and output_block_count placements.
    if (plan) {
        plan->left.reserve(layout.left_count);
        plan->right.reserve(layout.right_count);
        plan->output.reserve(layout.output_block_count);
        plan->schedule.allocations.reserve(layout.left_count + layout.right_count +
                                           layout.output_block_count);
    }
    for (u64 r = 0; r < layout.row_grid; ++r) {
        const Shard shard = row_shard(layout, r);
        for (u64 k = 0; k < layout.inner_grid; ++k) {
            // Left block j covers row shard r and inner block k, numbered row-major. Its tensor id
            // is j and it goes on tile j mod tile_count. The schedule looks it up with the same
            // formula.
            const u64 j = r * layout.inner_grid + k;
            const BlockPlacement block{TensorId{j},
                                       0,
                                       0,
                                       static_cast<u16>(r),
                                       static_cast<u16>(k),
                                       shard.row_start,
                                       shard.rows,
                                       static_cast<u16>(k * config.inner_block_dimension),
                                       config.inner_block_dimension};
            // This size cannot overflow: shard.rows is at most maximum_rows, and that product
            // already passed as max_left_bytes.
            VUQ_TRY(placer.place(j, u32{shard.rows} * config.inner_block_dimension * eb, block,
                                 &BlockedGemmPlan::left));
        }
    }
    for (u64 k = 0; k < layout.inner_grid; ++k) {
        for (u64 c = 0; c < layout.column_grid; ++c) {
            // Right blocks are numbered row-major, by inner block then column. Their tile cycle
            // continues from left_count instead of restarting at tile 0.
            const u64 m = k * layout.column_grid + c;
            const BlockPlacement block{TensorId{layout.left_count + m},
                                       0,
                                       0,
                                       static_cast<u16>(k),
                                       static_cast<u16>(c),
                                       static_cast<u16>(k * config.inner_block_dimension),
                                       config.inner_block_dimension,
                                       static_cast<u16>(c * config.block_dimension),
                                       config.block_dimension};
            VUQ_TRY(placer.place(layout.left_count + m, layout.right_block_bytes, block,
                                 &BlockedGemmPlan::right));
        }
    }
    // Output block i covers row shard r and column block c, numbered row-major. Wave i /
    // tile_count computes it on tile i mod tile_count.
    for (u64 r = 0; r < layout.row_grid; ++r) {
        const Shard shard = row_shard(layout, r);
        for (u64 c = 0; c < layout.column_grid; ++c) {
            const u64 i = r * layout.column_grid + c;
            const BlockPlacement block{TensorId{layout.output_tensor_base + i},
                                       0,
                                       0,
                                       static_cast<u16>(r),
                                       static_cast<u16>(c),
                                       shard.row_start,
                                       shard.rows,
                                       static_cast<u16>(c * config.block_dimension),
                                       config.block_dimension};
            // Output block i's home is one tile after the tile that computes it.
            VUQ_TRY(placer.place(i + 1, u32{shard.rows} * config.block_dimension * eb, block,
                                 &BlockedGemmPlan::output));
        }
    }
    // This runs after all three loops, so it checks each tile's full total of left, right and
    // output blocks.
    return placer.check_limit(config.data_limit);
}

}  // namespace

// Each step reads layout fields written by the steps before it. validate must come first, because
// the later steps divide by the configured dimensions.
Result<BlockedGemmPlan> plan_blocked_gemm(const BlockedGemmConfig& config) {
    GemmLayout layout;
    VUQ_TRY(validate(config));
    VUQ_TRY(derive_grids(config, layout));
    VUQ_TRY(derive_sizes(config, layout));
    VUQ_TRY(check_memory_elements(config, layout));
    number_tensors(layout);

    BlockedGemmPlan plan;
    plan.schedule.tile_count = config.tile_count;
    // Sizing every tile before building anything keeps a configuration whose
    // data cannot fit from filling tables of millions of blocks first.
    VUQ_TRY(place_blocks(config, layout, nullptr));
    // The second pass repeats the same placements and records them this time. The first pass's
    // success means no cursor overflows here.
    VUQ_TRY(place_blocks(config, layout, &plan));
    // The schedule indexes these tables by the numbering that place_blocks used.
    VUQ_TRY(detail::generate_gemm_schedule(config, layout, plan.left, plan.right, plan.output,
                                           plan.schedule));
    return plan;
}

}  // namespace vuq::compiler
