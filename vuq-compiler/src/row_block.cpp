// Row-block choice: a shard count is worth trying once, at the smallest target
// height that yields it; among those the best spread of output blocks over the
// tiles wins, preferring shorter work per tile, then fewer waves, then fewer
// idle tiles.

#include <algorithm>
#include <set>
#include <tuple>

#include "gemm_layout.hpp"
#include "vuq/compiler/gemm.hpp"

namespace vuq::compiler {
namespace {

using detail::ceil_div;

// An output block accumulates in the tile's 32 KiB interleaved element.
constexpr u32 max_output_block_bytes = detail::interleaved_end - detail::output_address;

}  // namespace

// Each target height from min_row_shard_rows to maximum_rows is tried. Only the first target to
// reach a given shard count is kept, so with rows 100 the count 2 is first reached at target 50,
// and candidates come out ascending.
std::vector<u16> gemm_row_block_candidates_for(u16 rows, u16 inner_block_dimension, u16 columns,
                                               u16 block_dimension, u16 tile_count,
                                               GemmDataType data_type) {
    if (rows == 0 || columns == 0 || block_dimension == 0 || inner_block_dimension == 0 ||
        tile_count == 0 || columns % block_dimension != 0) {
        return {};
    }
    const u32 element_bytes = data_type.element_bytes();
    // The height is capped twice: the rows times the inner block must fit one exchange transfer,
    // and the rows times the block width must fit the output block.
    const u32 maximum_rows =
        std::min(exchange_transfer_byte_limit / (u32{inner_block_dimension} * element_bytes),
                 max_output_block_bytes / (u32{block_dimension} * element_bytes));
    std::vector<u16> candidates;
    std::set<u64> shard_counts;
    for (u32 target = min_row_shard_rows; target <= maximum_rows; ++target) {
        const u64 row_shards = ceil_div(rows, target);
        // Division rounds down, so this skips counts whose shorter shards would fall below the
        // minimum, e.g. 100 rows in 3 shards gives 33.
        if (rows / row_shards < min_row_shard_rows)
            continue;
        if (shard_counts.insert(row_shards).second)
            candidates.push_back(static_cast<u16>(target));
    }
    return candidates;
}

std::optional<u16> choose_gemm_row_block_for(u16 rows, u16 inner_block_dimension, u16 columns,
                                             u16 block_dimension, u16 tile_count,
                                             GemmDataType data_type) {
    const std::vector<u16> candidates = gemm_row_block_candidates_for(
        rows, inner_block_dimension, columns, block_dimension, tile_count, data_type);
    // This guard is needed because the division below runs before the loop, even though the
    // candidate list is already empty in this case.
    if (block_dimension == 0)
        return std::nullopt;
    const u64 column_blocks = columns / block_dimension;
    std::optional<u16> best;
    std::tuple<u64, u64, u64> best_key;
    for (u16 target : candidates) {
        const u64 row_shards = ceil_div(rows, target);
        const u64 maximum_rows = ceil_div(rows, row_shards);
        const u64 output_blocks = row_shards * column_blocks;
        // For example, 3 row shards times 4 column blocks is 12 blocks; over 8 tiles that is 2
        // waves and 4 idle tiles.
        const u64 waves = ceil_div(output_blocks, tile_count);
        const u64 unused_tiles = waves * tile_count - output_blocks;
        const std::tuple key{maximum_rows * waves, waves, unused_tiles};
        // Strict less keeps the earlier, smaller target when two keys are equal.
        if (!best || key < best_key) {
            best = target;
            best_key = key;
        }
    }
    return best;
}

std::optional<u16> choose_gemm_row_block(u16 rows, u16 inner_block_dimension, u16 columns,
                                         u16 block_dimension, u16 tile_count) {
    // The f32 type is the default when no data type is given.
    return choose_gemm_row_block_for(rows, inner_block_dimension, columns, block_dimension,
                                     tile_count, GemmDataType::f32());
}

}  // namespace vuq::compiler
