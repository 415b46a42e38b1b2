/*
 * Checks how blocked matrix layouts order elements and how blocked host data is built and bound.
 * block_coordinates maps a storage position inside one block to its row and column for a given
 * layout. blocked_matrix evaluates a value function at those coordinates, offset by each
 * placement's start, and writes the results block after block as little-endian floats.
 * block_binding and block_binding_typed describe the same bytes as per-tile slices, and broken
 * preconditions end the process with a message.
 */
#include <gtest/gtest.h>

#include <bit>
#include <set>
#include <vector>

#include "vuq/exchange/topology.hpp"
#include "vuq/runtime/program/blocked_data.hpp"
#include "vuq/support/le.hpp"

namespace vuq::runtime {
namespace {

using compiler::BlockPlacement;

// Every layout, for the properties that must hold for each of them.
constexpr BlockLayout all_layouts[] = {
    BlockLayout::AmpA8,     BlockLayout::AmpA16, BlockLayout::AmpB8x16,
    BlockLayout::AmpB16x16, BlockLayout::AmpC16, BlockLayout::AmpC16F16,
};

// Storage slot -> column inside a 16-column group of the interleaved orders.
constexpr u16 interleave[16] = {0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15};

// A block of rows by columns starting at row_start and column_start on a tile and address; tensor
// and block indices are left at their defaults.
BlockPlacement placement(u16 tile, u32 address, u16 row_start, u16 rows, u16 column_start,
                         u16 columns) {
    return BlockPlacement{.tensor = {},
                          .tile = tile,
                          .address = address,
                          .block_row = 0,
                          .block_column = 0,
                          .row_start = row_start,
                          .rows = rows,
                          .column_start = column_start,
                          .columns = columns};
}

// AmpC16 stores 16-column panels one after another, each panel row by row in the interleaved
// column order.
TEST(BlockCoordinates, InterleavedRowsPermuteEachRowOfSixteen) {
    for (u16 linear = 0; linear < 32; ++linear) {
        const BlockCoordinates expected{static_cast<u16>(linear / 16), interleave[linear % 16]};
        EXPECT_EQ(block_coordinates(BlockLayout::AmpC16, 2, 16, linear), expected) << linear;
    }
    // In a block of 32 columns the second panel starts after both rows.
    EXPECT_EQ(block_coordinates(BlockLayout::AmpC16, 2, 32, 32), (BlockCoordinates{0, 16}));
    // Position 50 is slot 18 of the second panel: row 1, slot 2, so column 16 plus interleave[2],
    // which is 8.
    EXPECT_EQ(block_coordinates(BlockLayout::AmpC16, 2, 32, 50), (BlockCoordinates{1, 16 + 8}));
}

// AmpA8 panels are 8 columns wide and AmpA16 panels 16, stored row by row, so with 3 rows the next
// panel begins at 24 and 48. AmpB8x16 fills 8-row by 16-column groups down the rows, column after
// column in the interleaved order, so 64 rows give 1024 positions per panel; AmpB16x16 does the
// same with 16-row groups.
TEST(BlockCoordinates, GivesTheStatedPositions) {
    const struct {
        BlockLayout layout;
        u16 rows;
        u16 linear;
        BlockCoordinates expected;
    } cases[] = {
        {BlockLayout::AmpA8, 3, 0, {0, 0}},          {BlockLayout::AmpA8, 3, 7, {0, 7}},
        {BlockLayout::AmpA8, 3, 8, {1, 0}},          {BlockLayout::AmpA8, 3, 23, {2, 7}},
        {BlockLayout::AmpA8, 3, 24, {0, 8}},         {BlockLayout::AmpA16, 3, 15, {0, 15}},
        {BlockLayout::AmpA16, 3, 16, {1, 0}},        {BlockLayout::AmpA16, 3, 48, {0, 16}},
        {BlockLayout::AmpB8x16, 64, 0, {0, 0}},      {BlockLayout::AmpB8x16, 64, 7, {7, 0}},
        {BlockLayout::AmpB8x16, 64, 8, {0, 1}},      {BlockLayout::AmpB8x16, 64, 15, {7, 1}},
        {BlockLayout::AmpB8x16, 64, 16, {0, 8}},     {BlockLayout::AmpB8x16, 64, 23, {7, 8}},
        {BlockLayout::AmpB8x16, 64, 127, {7, 15}},   {BlockLayout::AmpB8x16, 64, 128, {8, 0}},
        {BlockLayout::AmpB8x16, 64, 1023, {63, 15}}, {BlockLayout::AmpB8x16, 64, 1024, {0, 16}},
        {BlockLayout::AmpB16x16, 32, 15, {15, 0}},   {BlockLayout::AmpB16x16, 32, 16, {0, 1}},
        {BlockLayout::AmpB16x16, 32, 32, {0, 8}},    {BlockLayout::AmpB16x16, 32, 256, {16, 0}},
        {BlockLayout::AmpB16x16, 32, 512, {0, 16}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(block_coordinates(c.layout, c.rows, 64, c.linear), c.expected)
            << static_cast<int>(c.layout) << " linear " << c.linear;
}

// The column count does not affect the position, so zero, one or 65535 columns give the same
// answer as 128.
TEST(BlockCoordinates, ColumnCountNeverChangesTheResult) {
    for (BlockLayout layout : all_layouts) {
        for (u16 linear = 0; linear < 2048; linear += 7) {
            const BlockCoordinates reference = block_coordinates(layout, 16, 128, linear);
            for (u16 columns : {u16{0}, u16{1}, u16{16}, u16{65535}})
                EXPECT_EQ(block_coordinates(layout, 16, columns, linear), reference);
        }
    }
}

TEST(BlockCoordinates, AmpC16F16IsTheOrderOfAmpC16) {
    for (u16 rows : {u16{1}, u16{12}, u16{64}})
        for (u16 linear = 0; linear < rows * 64; ++linear)
            EXPECT_EQ(block_coordinates(BlockLayout::AmpC16F16, rows, 64, linear),
                      block_coordinates(BlockLayout::AmpC16, rows, 64, linear));
}

// For shapes that fit the layout's panels and groups, every position in the block is reached
// exactly once and stays inside the block.
TEST(BlockCoordinates, FitShapesMapPositionsOneToOneOntoTheBlock) {
    const struct {
        BlockLayout layout;
        u16 rows;
        u16 columns;
    } cases[] = {
        {BlockLayout::AmpA8, 13, 24},    {BlockLayout::AmpA16, 13, 32},
        {BlockLayout::AmpB8x16, 24, 48}, {BlockLayout::AmpB16x16, 32, 32},
        {BlockLayout::AmpC16, 13, 64},   {BlockLayout::AmpC16F16, 1, 16},
        {BlockLayout::AmpB8x16, 64, 64}, {BlockLayout::AmpC16, 160, 64},
    };
    for (const auto& c : cases) {
        std::set<std::pair<u16, u16>> seen;
        for (u32 linear = 0; linear < u32{c.rows} * c.columns; ++linear) {
            const auto [row, column] =
                block_coordinates(c.layout, c.rows, c.columns, static_cast<u16>(linear));
            EXPECT_LT(row, c.rows);
            EXPECT_LT(column, c.columns);
            seen.emplace(row, column);
        }
        EXPECT_EQ(seen.size(), usize{c.rows} * c.columns) << static_cast<int>(c.layout);
    }
}

// Zero rows, fewer rows than one 8-row group, or rows times 16 columns reaching 65536 each abort.
TEST(BlockCoordinatesDeathTest, BrokenPreconditionsStop) {
    EXPECT_DEATH(block_coordinates(BlockLayout::AmpA8, 0, 8, 0), "has no rows");
    EXPECT_DEATH(block_coordinates(BlockLayout::AmpC16, 0, 16, 0), "has no rows");
    EXPECT_DEATH(block_coordinates(BlockLayout::AmpB8x16, 7, 16, 0), "shorter than one panel");
    EXPECT_DEATH(block_coordinates(BlockLayout::AmpC16, 4096, 16, 0), "exceeds 16 bits");
}

// Columns here stay below 1000, so each value read back names the row and column it came from.
float encode(u16 row, u16 column) {
    return static_cast<float>(row * 1000 + column);
}

// Reads element index of the blocked bytes as a little-endian float.
float element(const std::vector<u8>& bytes, usize index) {
    return std::bit_cast<float>(load_le32(bytes, 4 * index));
}

// The first block is 2 x 16 at row 16, column 64, and the second is 1 x 16 at row 3; together they
// give 48 floats with no gap between blocks.
TEST(BlockedMatrix, StoresEachBlockInItsOrderOneAfterAnother) {
    const std::vector<BlockPlacement> placements = {
        placement(0, 0xA0000, 16, 2, 64, 16),
        placement(1, 0xA0000, 3, 1, 0, 16),
    };
    const std::vector<u8> bytes = blocked_matrix(placements, BlockLayout::AmpC16, encode);
    ASSERT_EQ(bytes.size(), (2 * 16 + 1 * 16) * 4u);
    for (u16 linear = 0; linear < 32; ++linear)
        EXPECT_EQ(element(bytes, linear), encode(16 + linear / 16, 64 + interleave[linear % 16]));
    // The second block starts at byte 4 x 32, at its own row and column start.
    for (u16 linear = 0; linear < 16; ++linear)
        EXPECT_EQ(element(bytes, 32 + linear), encode(3, interleave[linear]));
}

TEST(BlockedMatrix, WritesLittleEndianSinglePrecisionBits) {
    const std::vector<BlockPlacement> placements = {placement(0, 0xA0000, 0, 1, 0, 8)};
    const std::vector<u8> bytes = blocked_matrix(
        placements, BlockLayout::AmpA8, [](u16, u16 column) { return column == 0 ? -0.0f : 1.5f; });
    ASSERT_EQ(bytes.size(), 32u);
    EXPECT_EQ((std::vector<u8>(bytes.begin(), bytes.begin() + 8)),
              (std::vector<u8>{0x00, 0x00, 0x00, 0x80, 0x00, 0x00, 0xC0, 0x3F}));
}

TEST(BlockedMatrix, NoPlacementsGiveNoBytes) {
    EXPECT_TRUE(blocked_matrix({}, BlockLayout::AmpB8x16, encode).empty());
}

TEST(BlockedMatrixDeathTest, BrokenPreconditionsStopBeforeAnyBytesAreReserved) {
    // Together these blocks would ask for terabytes; the first one's element
    // count already breaks 16 bits.
    const std::vector<BlockPlacement> huge(300, placement(0, 0xA0000, 0, 65535, 0, 65535));
    EXPECT_DEATH(blocked_matrix(huge, BlockLayout::AmpC16, encode), "product exceeds 16 bits");
    // A row start of 65535 plus 2 rows passes the top of 16 bits even though the block itself is
    // small.
    const std::vector<BlockPlacement> past_the_edge = {placement(0, 0xA0000, 65535, 2, 0, 16)};
    EXPECT_DEATH(blocked_matrix(past_the_edge, BlockLayout::AmpC16, encode),
                 "coordinate exceeds 16 bits");
}

// Four 64 x 64 f32 blocks on logical tiles 0, 100, 200 and 300 take 16384 bytes each, so slice i
// starts at byte 16384i.
TEST(BlockBinding, SlicesFollowTheBlockedBytes) {
    std::vector<BlockPlacement> placements;
    for (u16 i = 0; i < 4; ++i)
        placements.push_back(placement(static_cast<u16>(100 * i), 0xA0000 + 0x4000 * i, 0, 64,
                                       static_cast<u16>(64 * i), 64));
    const package::Binding binding = block_binding("right", 64, 256, placements);
    const exchange::Topology topology = exchange::Topology::k310();

    EXPECT_EQ(binding.name, "right");
    EXPECT_EQ(binding.dtype, "f32");
    EXPECT_EQ(binding.shape, (std::vector<u32>{64, 256}));
    ASSERT_EQ(binding.slices.size(), 4u);
    for (u16 i = 0; i < 4; ++i) {
        const package::RegionSlice& slice = binding.slices[i];
        // Slices name physical tiles, translated through the K310 topology.
        EXPECT_EQ(slice.tile, *topology.physical(placements[i].tile));
        EXPECT_EQ(slice.tile_address, placements[i].address);
        EXPECT_EQ(slice.file_offset, 16384u * i);
        EXPECT_EQ(slice.size, 16384u);
    }
    // The last slice ends where the blocked bytes end.
    EXPECT_EQ(binding.slices.back().file_offset + binding.slices.back().size,
              blocked_matrix(placements, BlockLayout::AmpB8x16, encode).size());
}

TEST(BlockBinding, TypedBindingsUseTheirElementSize) {
    const std::vector<BlockPlacement> placements = {
        placement(5, 0xA0000, 0, 12, 0, 64),
        placement(1471, 0xB0000, 12, 13, 0, 64),
    };
    // With two-byte f16 elements, the 12-row and 13-row blocks of 64 columns take 1536 and 1664
    // bytes.
    const package::Binding binding = block_binding_typed("output", 25, 64, placements, "f16", 2);
    EXPECT_EQ(binding.dtype, "f16");
    EXPECT_EQ(binding.shape, (std::vector<u32>{25, 64}));
    ASSERT_EQ(binding.slices.size(), 2u);
    EXPECT_EQ(binding.slices[0].file_offset, 0u);
    EXPECT_EQ(binding.slices[0].size, 12u * 64 * 2);
    EXPECT_EQ(binding.slices[1].file_offset, 12u * 64 * 2);
    EXPECT_EQ(binding.slices[1].size, 13u * 64 * 2);
    EXPECT_EQ(binding.slices[1].tile, *exchange::Topology::k310().physical(1471));
    EXPECT_TRUE(block_binding("empty", 0, 0, {}).slices.empty());
}

TEST(BlockBindingDeathTest, ATileOutsideTheTopologyStops) {
    // 1472 is one past the last logical tile of K310.
    const std::vector<BlockPlacement> placements = {placement(1472, 0xA0000, 0, 8, 0, 8)};
    EXPECT_DEATH(block_binding("left", 8, 8, placements), "outside the K310 topology");
}

}  // namespace
}  // namespace vuq::runtime
