#pragma once

// Matrices cut into placed blocks, in the element orders the GEMM kernel uses
// in tile memory. A block's bytes travel between the host and tile memory
// unchanged, so the order of a block in the host bytes is its order at the
// block's tile address: left blocks in AmpA8, right blocks in AmpB8x16, and
// the kernel leaves output blocks in AmpC16.
//
// The interleaved orders keep each group of 16 columns in the slot order
//   slot    0  1  2  3  4  5  6  7  8  9 10 11 12 13 14 15
//   column  0  1  8  9  2  3 10 11  4  5 12 13  6  7 14 15
// (slot pairs hold column pairs 0, 4, 1, 5, 2, 6, 3, 7).
//
// Blocks come from the GEMM planner, which keeps every block's element count,
// panel size and global coordinates within 16 bits and its tiles inside the
// K310 topology. A block that breaks this is a bug upstream and stops the
// program rather than producing a wrong layout.

#include <functional>
#include <span>
#include <string>
#include <vector>

#include "vuq/compiler/gemm.hpp"
#include "vuq/package/application.hpp"
#include "vuq/support/types.hpp"

namespace vuq::runtime {

enum class BlockLayout : u8 {
    // Panels of 8 (16) columns from left to right; in a panel, row after row.
    AmpA8 = 0,
    AmpA16 = 1,
    // Panels of 8 (16) rows x 16 columns, going down the block first, then to
    // the next 16 columns; in a panel, 16 load channels of 8 (16) consecutive
    // rows of one column each, columns interleaved.
    AmpB8x16 = 2,
    AmpB16x16 = 3,
    // Panels of 16 columns from left to right; in a panel, row after row, each
    // row's 16 columns interleaved.
    AmpC16 = 4,
    AmpC16F16 = 5,  // the order of AmpC16
};

// An element's place inside its block.
struct BlockCoordinates {
    u16 row = 0;
    u16 column = 0;

    bool operator==(const BlockCoordinates&) const = default;
};

// Where storage position `linear` of a block with `rows` rows lies. The
// column count does not enter: panels are cut by rows and the fixed panel
// width. Positions map one to one onto the block only when its columns are a
// multiple of the panel width (8 for AmpA8, else 16) and, for AmpB8x16 and
// AmpB16x16, its rows a multiple of the panel height.
BlockCoordinates block_coordinates(BlockLayout layout, u16 rows, u16 columns, u16 linear);

// Every placement's elements in storage order, placement after placement, as
// little-endian f32 bytes: value(global row, global column) for each.
std::vector<u8> blocked_matrix(std::span<const compiler::BlockPlacement> placements,
                               BlockLayout layout, const std::function<float(u16, u16)>& value);

// The length of `blocked_matrix` of `placements`, without making it; stops the
// program like it when a block holds more elements than 16 bits count.
u64 blocked_matrix_bytes(std::span<const compiler::BlockPlacement> placements);

// The bytes of `blocked_matrix` appended to `bytes`, which reserves room for
// them unless the caller already has.
void append_blocked_matrix(std::vector<u8>& bytes,
                           std::span<const compiler::BlockPlacement> placements, BlockLayout layout,
                           const std::function<float(u16, u16)>& value);

// The f32 host binding of a rows x columns matrix stored as `placements`: one
// slice per placement, in order, at the same byte offsets as `blocked_matrix`
// puts the blocks.
package::Binding block_binding(std::string name, u16 rows, u16 columns,
                               std::span<const compiler::BlockPlacement> placements);
package::Binding block_binding_typed(std::string name, u16 rows, u16 columns,
                                     std::span<const compiler::BlockPlacement> placements,
                                     std::string dtype, u64 element_bytes);

}  // namespace vuq::runtime
