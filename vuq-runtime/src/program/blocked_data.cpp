/*
 * Turns whole-matrix element values into the byte image of a blocked matrix, and describes where
 * each block lands. block_coordinates maps a block's linear element index to its row and column
 * inside the block, in one of three panel orders. append_blocked_matrix walks the placements in
 * order, asks `value` for each element at the block's origin plus those coordinates, and appends
 * it as a little-endian 32-bit float. block_binding_typed lays the same placements end to end in a
 * file, one slice per block on its physical tile. Any 16-bit overflow or broken precondition
 * prints a message and aborts the process.
 */
#include "vuq/runtime/program/blocked_data.hpp"

#include <bit>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "vuq/exchange/topology.hpp"
#include "vuq/support/checked.hpp"
#include "vuq/support/le.hpp"

namespace vuq::runtime {

namespace {

// Checked in every build: a broken precondition would otherwise divide by
// zero or silently wrap into another block's coordinates.
void require(bool holds, const char* what) {
    if (!holds) {
        std::fprintf(stderr, "blocked data layout: %s\n", what);
        std::abort();
    }
}

u16 mul16(u32 a, u32 b) {
    const u32 product = a * b;  // both below 2^16: no 32-bit overflow
    // For instance 255 × 257 = 65535 passes, while 256 × 256 = 65536 aborts.
    require(product <= 0xFFFF, "a block product exceeds 16 bits");
    return static_cast<u16>(product);
}

u16 add16(u32 a, u32 b) {
    const u32 sum = a + b;
    // Both operands fit 16 bits at every call, so the 32-bit sum cannot wrap before this check.
    require(sum <= 0xFFFF, "a block coordinate exceeds 16 bits");
    return static_cast<u16>(sum);
}

// The column held by slot p of a 16-column group.
constexpr u16 interleaved_column(u16 slot) {
    // Slot pairs 0..7 map to column pairs 0,4,1,5,2,6,3,7, so slots 0..15 give columns
    // 0,1,8,9,2,3,10,11,4,5,12,13,6,7,14,15. Slot 5, for example, is pair 2, which is column pair
    // 1, which is column 3.
    const u16 slot_pair = slot / 2;
    const u16 column_pair = (slot_pair % 2) * 4 + slot_pair / 2;
    return static_cast<u16>(column_pair * 2 + slot % 2);
}

// Panels are `width` columns wide and `rows` tall, laid one after another, each stored row by row.
// With width 8 and 4 rows a panel holds 32 elements, so linear 37 is panel 1, offset 5: row 0,
// column 8 + 5 = 13.
BlockCoordinates column_panels(u16 width, u16 rows, u16 linear) {
    require(rows != 0, "a column-panel block has no rows");
    const u16 panel_elements = mul16(rows, width);
    const u16 panel = linear / panel_elements;
    const u16 offset = linear % panel_elements;
    return {static_cast<u16>(offset / width), add16(mul16(panel, width), offset % width)};
}

BlockCoordinates interleaved_panels(u16 height, u16 rows, u16 linear) {
    // A panel is `height` rows by 16 columns, stored column by column with its columns permuted by
    // interleaved_column. Panels run down a column group first, rows / height of them per group.
    const u16 inner_groups = rows / height;
    require(inner_groups != 0, "an interleaved-panel block is shorter than one panel");
    const u16 panel_elements = static_cast<u16>(height * 16);
    // With height 8 and 16 rows, a panel holds 128 elements and there are 2 inner groups. Linear
    // 300 is panel 2, offset 44, which gives column group 1, inner group 0, slot 5, row 4 and
    // column 16 + 3 = 19.
    const u16 panel = linear / panel_elements;
    const u16 offset = linear % panel_elements;
    const u16 column_group = panel / inner_groups;
    const u16 inner_group = panel % inner_groups;
    const u16 load_channel = offset / height;
    const u16 inner_in_group = offset % height;
    return {add16(mul16(inner_group, height), inner_in_group),
            add16(mul16(column_group, 16), interleaved_column(load_channel))};
}

// Each panel holds all `rows` rows by 16 columns, stored row by row with permuted columns. With 4
// rows, linear 70 is panel 1, offset 6, so row 0 and column 16 + 10 = 26.
BlockCoordinates interleaved_rows(u16 rows, u16 linear) {
    require(rows != 0, "an interleaved-row block has no rows");
    const u16 panel_elements = mul16(rows, 16);
    const u16 panel = linear / panel_elements;
    const u16 offset = linear % panel_elements;
    return {static_cast<u16>(offset / 16),
            add16(mul16(panel, 16), interleaved_column(offset % 16))};
}

}  // namespace

// The block's column count is not read, because every layout derives its coordinates from the row
// count alone. Both C16 layouts share one order.
BlockCoordinates block_coordinates(BlockLayout layout, u16 rows, u16 /*columns*/, u16 linear) {
    switch (layout) {
        case BlockLayout::AmpA8:
            return column_panels(8, rows, linear);
        case BlockLayout::AmpA16:
            return column_panels(16, rows, linear);
        case BlockLayout::AmpB8x16:
            return interleaved_panels(8, rows, linear);
        case BlockLayout::AmpB16x16:
            return interleaved_panels(16, rows, linear);
        case BlockLayout::AmpC16:
        case BlockLayout::AmpC16F16:
            return interleaved_rows(rows, linear);
    }
    // Only a value outside the listed enumerators reaches here; the return after the abort only
    // completes the function.
    require(false, "unknown block layout");
    return {};
}

u64 blocked_matrix_bytes(std::span<const compiler::BlockPlacement> placements) {
    // Each block's count is checked before anything is reserved, so a block
    // too large for 16 bits stops the program instead of reserving its bytes.
    u64 elements = 0;
    for (const compiler::BlockPlacement& placement : placements)
        elements += mul16(placement.rows, placement.columns);
    // Four bytes per element, because append_blocked_matrix writes each element as one 32-bit
    // float. The total is summed in 64 bits, so it may far exceed 16 bits across blocks.
    return elements * 4;
}

std::vector<u8> blocked_matrix(std::span<const compiler::BlockPlacement> placements,
                               BlockLayout layout, const std::function<float(u16, u16)>& value) {
    std::vector<u8> bytes;
    append_blocked_matrix(bytes, placements, layout, value);
    return bytes;
}

void append_blocked_matrix(std::vector<u8>& bytes,
                           std::span<const compiler::BlockPlacement> placements, BlockLayout layout,
                           const std::function<float(u16, u16)>& value) {
    // Reserving beyond the existing size lets several matrices be appended to one buffer, one
    // after another.
    bytes.reserve(bytes.size() + blocked_matrix_bytes(placements));
    for (const compiler::BlockPlacement& placement : placements) {
        const u16 block_elements = mul16(placement.rows, placement.columns);
        // Elements are written in linear order, which is their storage order inside the block.
        for (u32 linear = 0; linear < block_elements; ++linear) {
            const auto [row, column] = block_coordinates(layout, placement.rows, placement.columns,
                                                         static_cast<u16>(linear));
            // `value` receives whole-matrix coordinates: the block's start plus the in-block
            // position, each checked to fit 16 bits.
            const float element =
                value(add16(placement.row_start, row), add16(placement.column_start, column));
            // The float's bit pattern, written little-endian.
            append_le32(bytes, std::bit_cast<u32>(element));
        }
    }
}

package::Binding block_binding(std::string name, u16 rows, u16 columns,
                               std::span<const compiler::BlockPlacement> placements) {
    return block_binding_typed(std::move(name), rows, columns, placements, "f32", 4);
}

package::Binding block_binding_typed(std::string name, u16 rows, u16 columns,
                                     std::span<const compiler::BlockPlacement> placements,
                                     std::string dtype, u64 element_bytes) {
    // Placements name logical tiles. Each slice carries the tile the K310 topology maps it to, and
    // a tile that cannot be mapped aborts.
    const exchange::Topology topology = exchange::Topology::k310();
    package::Binding binding{
        .name = std::move(name),
        .dtype = std::move(dtype),
        .shape = {rows, columns},
        .slices = {},
    };
    binding.slices.reserve(placements.size());
    // Slices follow placement order end to end, the same order in which append_blocked_matrix
    // writes blocks. Two 64 × 64 f32 blocks get offsets 0 and 16384.
    u64 file_offset = 0;
    for (const compiler::BlockPlacement& placement : placements) {
        const auto physical = topology.physical(placement.tile);
        require(physical.has_value(), "a block lies on a tile outside the K310 topology");
        // rows × columns of two u16 values always fits 64 bits; only the scaling by element_bytes
        // can overflow.
        const auto size = checked_mul<u64>(u64{placement.rows} * placement.columns, element_bytes);
        require(size.has_value(), "a block's byte size exceeds 64 bits");
        binding.slices.push_back(package::RegionSlice{
            .tile = *physical,
            .tile_address = placement.address,
            .file_offset = file_offset,
            .size = *size,
        });
        const auto next = checked_add<u64>(file_offset, *size);
        require(next.has_value(), "a binding's byte offset exceeds 64 bits");
        file_offset = *next;
    }
    return binding;
}

}  // namespace vuq::runtime
