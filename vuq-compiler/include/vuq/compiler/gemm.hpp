#pragma once

// Blocked GEMM planning: output = left x right cut into row shards, inner
// blocks and column blocks, placed on logical tiles and scheduled in waves of
// at most one output block per tile. Left blocks are shard x inner block,
// right blocks inner block x column block, output blocks shard x column block.

#include <optional>
#include <string_view>
#include <vector>

#include "vuq/compiler/error.hpp"
#include "vuq/compiler/schedule.hpp"
#include "vuq/exchange/plan_rows.hpp"
#include "vuq/support/types.hpp"

namespace vuq::compiler {

// Every balanced row shard has at least this many rows: the GEMM kernel's
// row loop is built for no fewer.
inline constexpr u16 min_row_shard_rows = 12;
// Bytes of the largest single exchange transfer.
inline constexpr u32 exchange_transfer_byte_limit = exchange::exchange_transfer_word_limit * 4;

// Element types. F16F8Weights stores and exchanges the right matrix as 8-bit
// floats and expands it to 16 bits on the computing tile before each multiply.
class GemmDataType {
  public:
    enum class Kind : u8 { F16 = 0, F16F8Weights = 1, F32 = 2 };

    static constexpr GemmDataType f16() { return GemmDataType(Kind::F16, 0); }
    static constexpr GemmDataType f16_f8_weights(i8 scale) {
        return GemmDataType(Kind::F16F8Weights, scale);
    }
    static constexpr GemmDataType f32() { return GemmDataType(Kind::F32, 0); }

    constexpr Kind kind() const { return kind_; }
    // Bytes of a left, output, accumulator or expanded right element.
    constexpr u32 element_bytes() const { return kind_ == Kind::F32 ? 4 : 2; }
    // Bytes of a stored right element.
    constexpr u32 weight_element_bytes() const {
        switch (kind_) {
            case Kind::F16:
                return 2;
            case Kind::F16F8Weights:
                return 1;
            case Kind::F32:
                return 4;
        }
        return 0;
    }
    constexpr bool expands_weights() const { return kind_ == Kind::F16F8Weights; }
    // The scale handed to the expansion kernel; 0 unless F16F8Weights.
    constexpr i8 weight_scale() const { return scale_; }
    constexpr std::string_view kernel_name() const {
        return kind_ == Kind::F32 ? "gemm_f32" : "gemm_f16";
    }

    constexpr bool operator==(const GemmDataType&) const = default;

  private:
    constexpr GemmDataType(Kind kind, i8 scale) : kind_(kind), scale_(scale) {}
    Kind kind_;
    i8 scale_;
};

struct BlockedGemmConfig {
    u16 rows = 0;             // of the left matrix and the output
    u16 inner_dimension = 0;  // columns of the left matrix, rows of the right
    u16 columns = 0;          // of the right matrix and the output
    u16 block_dimension = 0;  // columns of every right and output block
    u16 inner_block_dimension = 0;
    // Largest wanted row-shard height; the rows are cut into
    // ceil(rows / row_block_dimension) balanced shards.
    u16 row_block_dimension = 0;
    u16 tile_count = 0;
    u32 data_base = 0;   // resident data region, the same on every tile
    u32 data_limit = 0;  // exclusive
    GemmDataType data_type = GemmDataType::f32();
};

// The home copy of one block: rows x columns elements from (row_start,
// column_start), stored at (tile, address).
struct BlockPlacement {
    TensorId tensor;
    u16 tile = 0;
    u32 address = 0;
    u16 block_row = 0;
    u16 block_column = 0;
    u16 row_start = 0;
    u16 rows = 0;
    u16 column_start = 0;
    u16 columns = 0;
    bool operator==(const BlockPlacement&) const = default;
};

// The tables are row-major: left by (shard, inner block), right by (inner
// block, column block), output by (shard, column block); position i of a
// table holds that table's i-th tensor number.
struct BlockedGemmPlan {
    Schedule schedule;
    std::vector<BlockPlacement> left;
    std::vector<BlockPlacement> right;
    std::vector<BlockPlacement> output;
};

Result<BlockedGemmPlan> plan_blocked_gemm(const BlockedGemmConfig& config);

// The smallest multiple of `alignment` (non-zero) not below `value`.
constexpr u32 align_u32(u32 value, u32 alignment) {
    return static_cast<u32>((u64{value} + alignment - 1) / alignment * alignment);
}

// Row-block choice: among the shard heights that keep every balanced shard at
// least min_row_shard_rows tall, left blocks within one exchange transfer and
// output blocks within 32 KiB, the one that spreads output blocks over the
// tiles best. F32 elements. Empty when nothing is feasible; a returned block
// does not promise that planning succeeds.
std::optional<u16> choose_gemm_row_block(u16 rows, u16 inner_block_dimension, u16 columns,
                                         u16 block_dimension, u16 tile_count);
std::optional<u16> choose_gemm_row_block_for(u16 rows, u16 inner_block_dimension, u16 columns,
                                             u16 block_dimension, u16 tile_count,
                                             GemmDataType data_type);
// For every feasible shard count the smallest target height that yields it,
// in increasing order.
std::vector<u16> gemm_row_block_candidates_for(u16 rows, u16 inner_block_dimension, u16 columns,
                                               u16 block_dimension, u16 tile_count,
                                               GemmDataType data_type);

}  // namespace vuq::compiler
