/*
 * Tests the GEMM output check against a 128 x 128 output whose blocks are listed out of row order.
 * correct_output lays the expected product into blocked AmpC16 byte order, and offset_of and
 * sram_of walk the placements in listed order, 4 bytes a word, to find where an element or a whole
 * block lies. find_mismatch and mismatch_block locate a wrong element and its block, and
 * compare_block_words compares a block's SRAM words with the D2H bytes and the expected values.
 * check_output runs these, calling the SRAM reader only for a block it needs, and the last test
 * reads the diagnostic block from the environment.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>

#include "run_options_environment.hpp"
#include "vuq/exchange/topology.hpp"
#include "vuq/runtime/program/blocked_data.hpp"
#include "vuq/runtime/program/gemm_data.hpp"
#include "vuq/runtime/program/output_check.hpp"
#include "vuq/support/le.hpp"
#include "vuq/support/log.hpp"

namespace vuq::runtime {
namespace {

using compiler::BlockPlacement;

// Every placement shares the address 0xA0000 and an empty tensor; tile defaults to 0 and is given
// only where a test reads it.
BlockPlacement block(u16 block_row, u16 block_column, u16 row_start, u16 rows, u16 column_start,
                     u16 columns, u16 tile = 0) {
    return BlockPlacement{.tensor = {},
                          .tile = tile,
                          .address = 0xA0000,
                          .block_row = block_row,
                          .block_column = block_column,
                          .row_start = row_start,
                          .rows = rows,
                          .column_start = column_start,
                          .columns = columns};
}

// A 128 x 128 output cut into two uneven row shards of 70 and 58 rows, each
// split into two 64-column blocks, listed with the lower shard first.
const std::vector<BlockPlacement> placements = {
    block(1, 0, 70, 58, 0, 64, 3),
    block(1, 1, 70, 58, 64, 64, 4),
    block(0, 0, 0, 70, 0, 64, 1),
    block(0, 1, 0, 70, 64, 64, 2),
};
constexpr u16 dimension = 128;

// The expected output, laid out block by block in the order of placements, each block's words in
// AmpC16 order.
std::vector<u8> correct_output() {
    return blocked_matrix(placements, BlockLayout::AmpC16, [](u16 row, u16 column) {
        return expected_value(dimension, row, column);
    });
}

// The byte offset of global element (row, column) in the output.
usize offset_of(u16 row, u16 column) {
    // Walks every element of every block in listed order, so a match gives the offset a result
    // reader sees; a linear index fits u16 because the largest block holds 70 x 64 = 4480 words.
    usize offset = 0;
    for (const BlockPlacement& p : placements) {
        for (u32 linear = 0; linear < u32{p.rows} * p.columns; ++linear, offset += 4) {
            const auto at =
                block_coordinates(BlockLayout::AmpC16, p.rows, p.columns, static_cast<u16>(linear));
            if (p.row_start + at.row == row && p.column_start + at.column == column)
                return offset;
        }
    }
    ADD_FAILURE() << "no element " << row << "," << column;
    return 0;
}

// Overwrites one 4-byte word, little-endian, as the output stores it.
void set_word(std::vector<u8>& bytes, usize offset, u32 value) {
    store_le32(bytes, offset, value);
}

TEST(FindMismatch, AcceptsTheExactProduct) {
    EXPECT_EQ(find_mismatch(dimension, correct_output(), placements), std::nullopt);
}

TEST(FindMismatch, ReportsTheFirstInHostResultOrder) {
    std::vector<u8> output = correct_output();
    // (100, 3) lies in the first listed block, (0, 0) in a later one.
    set_word(output, offset_of(0, 0), 0x1234'5678);
    set_word(output, offset_of(100, 3), 0x4000'0000);
    // The scan goes by byte offset, not by row, so (100, 3), at a smaller offset than (0, 0), is
    // the one reported, with the bits found and the expected bits.
    const auto mismatch = find_mismatch(dimension, output, placements);
    ASSERT_TRUE(mismatch);
    EXPECT_EQ(*mismatch, (GemmMismatch{100, 3, 0x4000'0000,
                                       std::bit_cast<u32>(expected_value(dimension, 100, 3))}));
}

TEST(FindMismatch, ComparesBitPatternsNotNumbers) {
    // With dimension 1 the element (3, 0) is -0.0; +0.0 differs, -0.0 does not.
    const std::vector<BlockPlacement> single = {block(0, 0, 3, 1, 0, 1)};
    std::vector<u8> output(4);
    set_word(output, 0, 0x8000'0000);
    EXPECT_EQ(find_mismatch(1, output, single), std::nullopt);
    set_word(output, 0, 0);
    // +0.0 equals -0.0 as a float, but bit patterns 0 and 0x8000'0000 differ, so this is a
    // mismatch at row 3, column 0, found 0, expected 0x8000'0000.
    EXPECT_EQ(find_mismatch(1, output, single), (GemmMismatch{3, 0, 0, 0x8000'0000}));
}

TEST(MismatchBlock, IsTheBlockHoldingTheRowWithTheColumnOverSixtyFour) {
    const std::vector<BlockPlacement> table = {
        block(0, 0, 0, 45, 0, 64), block(0, 1, 0, 45, 64, 64), block(1, 0, 45, 45, 0, 64),
        block(1, 1, 45, 45, 64, 64)};
    // Row 44 is the last of rows 0..44 and column 64 the first of columns 64..127, giving block
    // (0, 1); row 45 begins the second shard, giving (1, 0); row 90 lies past every shard, so no
    // block.
    EXPECT_EQ(mismatch_block(table, {44, 64, 0, 0}), (DiagnosticBlock{0, 1}));
    EXPECT_EQ(mismatch_block(table, {45, 63, 0, 0}), (DiagnosticBlock{1, 0}));
    EXPECT_EQ(mismatch_block(table, {90, 0, 0, 0}), std::nullopt);
}

// Returns the wanted block's words as SRAM would hold them, read little-endian from that block's
// slice of the output; a block not in the table gives an empty vector.
std::vector<u32> sram_of(const std::vector<u8>& output, DiagnosticBlock wanted) {
    usize offset = 0;
    for (const BlockPlacement& p : placements) {
        const usize words = usize{p.rows} * p.columns;
        if (p.block_row == wanted.row && p.block_column == wanted.column) {
            std::vector<u32> sram(words);
            for (usize i = 0; i < words; ++i)
                sram[i] = load_le32(output, offset + 4 * i);
            return sram;
        }
        offset += 4 * words;
    }
    return {};
}

TEST(CompareBlockWords, CountsAndLogsWithoutErrorWhenSramMatches) {
    const std::vector<u8> output = correct_output();
    const log::Capture capture;
    const auto comparison = compare_block_words(dimension, output, placements, {0, 1},
                                                sram_of(output, {0, 1}), std::nullopt);
    ASSERT_TRUE(comparison) << comparison.error().display();
    // Both counts are zero: SRAM matches the D2H words and the expected values alike.
    EXPECT_EQ(*comparison, (BlockComparison{0, 0}));

    const auto events = capture.with_message("compared GEMM output block in SRAM with D2H");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].target, "vuq_gemm_e2e");
    std::vector<std::string> names;
    for (const log::Field& field : events[0].fields)
        names.push_back(field.name);
    EXPECT_THAT(names, testing::ElementsAre("block_row", "block_column", "logical_tile",
                                            "physical_tile", "address", "transport_differences",
                                            "sram_expected_differences"));
    // Block (0, 1) is placed on tile 2, which is logged as the logical tile and mapped through the
    // topology for the physical one.
    EXPECT_EQ(*events[0].field("logical_tile"), log::Value(u128{2}));
    EXPECT_EQ(*events[0].field("physical_tile"),
              log::Value(u128{*exchange::Topology::k310().physical(2)}));
    EXPECT_EQ(*events[0].field("address"), log::Value(std::string("0xa0000")));
}

TEST(CompareBlockWords, SramThatDiffersFromAGoodD2HIsAnError) {
    const std::vector<u8> output = correct_output();
    std::vector<u32> sram = sram_of(output, {1, 0});
    // Two words differ in their lowest bit only; with no mismatch given, any difference between
    // SRAM and a D2H output that checked good is an error.
    sram[5] ^= 1;
    sram[7] ^= 1;
    const auto comparison =
        compare_block_words(dimension, output, placements, {1, 0}, sram, std::nullopt);
    ASSERT_FALSE(comparison);
    // Block (1, 0) is listed first, so its word 5 starts at byte 20 of the output; the error shows
    // that index, the D2H word and the SRAM word.
    const u32 d2h = load_le32(output, 4 * 5);
    EXPECT_EQ(comparison.error().display(),
              fmt::format("D2H differs from SRAM in 2 words of block (1, 0); first difference "
                          "Some((5, {}, {}))",
                          d2h, d2h ^ 1));
}

TEST(CompareBlockWords, WithAMismatchDifferencesAreOnlyCounted) {
    std::vector<u8> output = correct_output();
    set_word(output, offset_of(75, 0), 0);
    // Element (75, 0) lies in block (1, 0): its D2H word is zeroed and SRAM word 100 is changed,
    // so SRAM differs from D2H in both words and from the expected values only in word 100, giving
    // counts 2 and 1 instead of an error.
    std::vector<u32> sram = sram_of(correct_output(), {1, 0});
    sram[100] = 0x7FC0'0000;
    const GemmMismatch mismatch{75, 0, 0, 0};
    const auto comparison =
        compare_block_words(dimension, output, placements, {1, 0}, sram, mismatch);
    ASSERT_TRUE(comparison);
    EXPECT_EQ(*comparison, (BlockComparison{2, 1}));
}

TEST(CompareBlockWords, RefusesABlockOutsideThePlacementTable) {
    const std::vector<u8> output = correct_output();
    const auto comparison =
        compare_block_words(dimension, output, placements, {2, 0}, {}, std::nullopt);
    ASSERT_FALSE(comparison);
    EXPECT_EQ(comparison.error().display(), "diagnostic GEMM block is outside the placement table");
}

// A reader that records what it was asked and answers from a fixed SRAM.
struct RecordingReader {
    std::vector<DiagnosticBlock> asked;
    std::vector<u8> sram_source = correct_output();

    // The lambda captures this, so the RecordingReader must outlive the reader it hands out; each
    // call records its block and compares against sram_source.
    SramBlockReader reader() {
        return [this](std::span<const u8> output, DiagnosticBlock block,
                      const std::optional<GemmMismatch>& mismatch) -> Result<BlockComparison> {
            asked.push_back(block);
            return compare_block_words(dimension, output, placements, block,
                                       sram_of(sram_source, block), mismatch);
        };
    }
};

TEST(CheckOutput, ShortResultFailsWithoutReadingSram) {
    RecordingReader reader;
    std::vector<u8> output = correct_output();
    // One byte short of 128 x 128 x 4 fails the length check before any block is read.
    output.pop_back();
    const auto checked =
        check_output(dimension, output, placements, DiagnosticBlock{0, 0}, reader.reader());
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().display(), "GEMM output is shorter than the matrix");
    EXPECT_TRUE(reader.asked.empty());
}

TEST(CheckOutput, ExactOrLongerResultWithoutDiagnosticBlockReadsNothing) {
    RecordingReader reader;
    std::vector<u8> output = correct_output();
    const log::Capture capture;
    EXPECT_TRUE(check_output(dimension, output, placements, std::nullopt, reader.reader()));
    output.resize(output.size() + 8, 0xEE);  // the packager's own outputs follow
    EXPECT_TRUE(check_output(dimension, output, placements, std::nullopt, reader.reader()));
    // With no diagnostic block a good run neither reads SRAM nor logs anything.
    EXPECT_TRUE(reader.asked.empty());
    EXPECT_TRUE(capture.events().empty());
}

TEST(CheckOutput, DiagnosticBlockIsReadOnAGoodRun) {
    RecordingReader reader;
    // On a good run the configured block is still read, once.
    EXPECT_TRUE(check_output(dimension, correct_output(), placements, DiagnosticBlock{1, 1},
                             reader.reader()));
    EXPECT_THAT(reader.asked, testing::ElementsAre(DiagnosticBlock{1, 1}));
}

TEST(CheckOutput, MismatchReadsItsOwnBlockAndReportsBothCounts) {
    RecordingReader reader;
    std::vector<u8> output = correct_output();
    // (3, 17) lies in block (0, 0), so that block is read instead of the configured (1, 0); its
    // SRAM, from the correct output, differs from D2H in the one corrupted word and from the
    // expected values in none.
    set_word(output, offset_of(3, 17), 0xa5a5'a5a5);
    const auto checked =
        check_output(dimension, output, placements, DiagnosticBlock{1, 0}, reader.reader());
    ASSERT_FALSE(checked);
    EXPECT_THAT(reader.asked, testing::ElementsAre(DiagnosticBlock{0, 0}));
    EXPECT_EQ(checked.error().display(),
              fmt::format("GEMM mismatch at [3, 17]: D2H=0xa5a5a5a5 expected={:#010x}; block "
                          "SRAM-vs-D2H differences=1, SRAM-vs-expected differences=0",
                          std::bit_cast<u32>(expected_value(dimension, 3, 17))));
}

TEST(CheckOutput, ReaderErrorsPassUnchanged) {
    // The reader's error comes back as it is, not wrapped in another message.
    const SramBlockReader failing =
        [](std::span<const u8>, DiagnosticBlock,
           const std::optional<GemmMismatch>&) -> Result<BlockComparison> {
        return std::unexpected(RuntimeError::message("device timeout: TDI instruction"));
    };
    const auto checked =
        check_output(dimension, correct_output(), placements, DiagnosticBlock{0, 0}, failing);
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().display(), "device timeout: TDI instruction");
}

TEST(DiagnosticBlockSetting, ReadsRowCommaColumnInsideTheGrid) {
    const struct {
        std::optional<std::string> value;
        std::optional<DiagnosticBlock> block;
        // The text is split at its first comma: "1,2,3" leaves "2,3" as the column, an invalid
        // digit like the space in "1, 2"; an index of 4 or more is outside the grid.
        const char* error;
    } cases[] = {
        {std::nullopt, std::nullopt, nullptr},
        {"1,2", DiagnosticBlock{1, 2}, nullptr},
        {"+3,0", DiagnosticBlock{3, 0}, nullptr},
        {"", std::nullopt, "VUQ_GEMM_SRAM_CHECK_BLOCK must be ROW,COLUMN"},
        {"1", std::nullopt, "VUQ_GEMM_SRAM_CHECK_BLOCK must be ROW,COLUMN"},
        {"1, 2", std::nullopt, "diagnostic block column must be a u16: invalid digit"},
        {"1,2,3", std::nullopt, "diagnostic block column must be a u16: invalid digit"},
        {",2", std::nullopt, "diagnostic block row must be a u16: empty number"},
        {"70000,2", std::nullopt, "diagnostic block row must be a u16: number too large"},
        {"4,0", std::nullopt, "diagnostic block is outside the GEMM grid"},
        {"0,4", std::nullopt, "diagnostic block is outside the GEMM grid"},
        {"\xff,1", std::nullopt, nullptr},  // not UTF-8: unset
    };
    for (const auto& c : cases) {
        // Each case sets or unsets the variable only for its own iteration.
        const ScopedEnvironment environment({{"VUQ_GEMM_SRAM_CHECK_BLOCK", c.value}});
        const auto block = diagnostic_block(256);  // a grid of 4 x 4 blocks
        // An unset variable is shown as "(unset)" in failure messages.
        const std::string shown = c.value.value_or("(unset)");
        if (c.error) {
            ASSERT_FALSE(block) << shown;
            EXPECT_EQ(block.error().display(), c.error) << shown;
        } else {
            ASSERT_TRUE(block) << shown << ": " << block.error().display();
            EXPECT_EQ(*block, c.block) << shown;
        }
    }
}

}  // namespace
}  // namespace vuq::runtime
