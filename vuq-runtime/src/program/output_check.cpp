/*
 * Verifies a GEMM result read back over D2H against a fixed pattern of expected values, and for
 * one chosen block also against that block's words in tile SRAM. check_output drives the process:
 * find_mismatch scans the output, then mismatch_block or the VUQ_GEMM_SRAM_CHECK_BLOCK setting
 * (parsed by diagnostic_block) picks a block, and the caller's reader supplies its SRAM words to
 * compare_block_words. The D2H bytes are the placement table's blocks laid end to end, four
 * little-endian bytes per element in AmpC16 order within each block, and block_offset and
 * find_mismatch both walk them in that order.
 */
#include "vuq/runtime/program/output_check.hpp"

#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <fmt/format.h>

#include "vuq/exchange/topology.hpp"
#include "vuq/runtime/program/blocked_data.hpp"
#include "vuq/runtime/program/environment.hpp"
#include "vuq/runtime/program/gemm_data.hpp"
#include "vuq/support/hex.hpp"
#include "vuq/support/le.hpp"
#include "vuq/support/log.hpp"
#include "vuq/support/try.hpp"

namespace vuq::runtime {

namespace {

// Checked in every build: the placements come from the planner, which covers
// the output exactly once with blocks inside 16-bit coordinates.
void require(bool holds, const char* what) {
    if (!holds) {
        std::fprintf(stderr, "GEMM output check: %s\n", what);
        std::abort();
    }
}

// Where block `index` starts in the D2H bytes: the blocks before it, in order.
u64 block_offset(std::span<const compiler::BlockPlacement> placements, usize index) {
    // With a 64x64 block and then a 32x64 block, index 2 starts at 16384 + 8192 = 24576 bytes.
    u64 offset = 0;
    for (usize i = 0; i < index; ++i)
        offset += u64{placements[i].rows} * placements[i].columns * 4;
    return offset;
}

u16 global(u16 start, u16 local) {
    // Summed in 32 bits so that overflow shows: start 65500 plus local 40 gives 65540 and aborts
    // instead of wrapping to 4.
    const u32 sum = u32{start} + local;
    require(sum <= 0xFFFF, "an output element lies beyond 16-bit coordinates");
    return static_cast<u16>(sum);
}

}  // namespace

Result<std::optional<DiagnosticBlock>> diagnostic_block(u16 dimension) {
    // Unset means no diagnostic block. A set but malformed value is an error rather than being
    // ignored.
    const std::optional<std::string> setting = environment_text("VUQ_GEMM_SRAM_CHECK_BLOCK");
    if (!setting)
        return std::nullopt;
    const std::string_view value = *setting;
    // Only the first comma splits the value, so "3,5" gives row 3 and column 5, and whatever
    // follows it is left to the column parse.
    const usize comma = value.find(',');
    if (comma == std::string_view::npos)
        return std::unexpected(
            RuntimeError::message("VUQ_GEMM_SRAM_CHECK_BLOCK must be ROW,COLUMN"));
    VUQ_TRY_ASSIGN(const u16 row, parse_setting<u16>(value.substr(0, comma),
                                                     "diagnostic block row must be a u16"));
    VUQ_TRY_ASSIGN(const u16 column, parse_setting<u16>(value.substr(comma + 1),
                                                        "diagnostic block column must be a u16"));
    // Blocks are 64 elements on a side: a dimension of 256 gives a 4 by 4 grid, so rows and
    // columns 0 to 3 are accepted.
    const u16 grid = dimension >> 6;
    if (row >= grid || column >= grid)
        return std::unexpected(RuntimeError::message("diagnostic block is outside the GEMM grid"));
    return DiagnosticBlock{.row = row, .column = column};
}

std::optional<GemmMismatch> find_mismatch(u16 dimension, std::span<const u8> output,
                                          std::span<const compiler::BlockPlacement> placements) {
    const ExpectedTable table = expected_table(dimension);
    usize offset = 0;
    for (const compiler::BlockPlacement& placement : placements) {
        const u32 elements = u32{placement.rows} * placement.columns;
        // At most 2^16 elements keeps every linear index at or below 65535, so the u16 cast for
        // block_coordinates cannot wrap.
        require(elements <= 0x10000, "an output block holds more than 2^16 elements");
        require(offset + usize{elements} * 4 <= output.size(),
                "the output is shorter than its blocks");
        for (u32 linear = 0; linear < elements; ++linear, offset += 4) {
            const auto [row, column] = block_coordinates(
                BlockLayout::AmpC16, placement.rows, placement.columns, static_cast<u16>(linear));
            const u16 global_row = global(placement.row_start, row);
            const u16 global_column = global(placement.column_start, column);
            const u32 actual = load_le32(output, offset);
            // The expected pattern repeats every 7 rows and 5 columns, so element (10, 12) is
            // checked against table[3][2]. Values are compared as bit patterns.
            const u32 expected = std::bit_cast<u32>(table[global_row % 7][global_column % 5]);
            if (actual != expected)
                return GemmMismatch{global_row, global_column, actual, expected};
        }
    }
    return std::nullopt;
}

std::optional<DiagnosticBlock> mismatch_block(std::span<const compiler::BlockPlacement> placements,
                                              const GemmMismatch& mismatch) {
    for (const compiler::BlockPlacement& placement : placements) {
        // The row range is widened to 32 bits so that a block ending at 65536 still compares. The
        // column is matched by its 64-wide block index, so column 130 selects block column 2.
        const bool holds_row = mismatch.row >= placement.row_start &&
                               u32{mismatch.row} < u32{placement.row_start} + placement.rows;
        if (holds_row && placement.block_column == (mismatch.column >> 6))
            return DiagnosticBlock{placement.block_row, placement.block_column};
    }
    // When no placement covers the mismatch, check_output falls back to the diagnostic block.
    return std::nullopt;
}

Result<usize> placement_index(std::span<const compiler::BlockPlacement> placements,
                              DiagnosticBlock block) {
    // The first placement with these block coordinates wins.
    for (usize i = 0; i < placements.size(); ++i) {
        if (placements[i].block_row == block.row && placements[i].block_column == block.column)
            return i;
    }
    return std::unexpected(
        RuntimeError::message("diagnostic GEMM block is outside the placement table"));
}

Result<BlockComparison> compare_block_words(u16 dimension, std::span<const u8> d2h,
                                            std::span<const compiler::BlockPlacement> placements,
                                            DiagnosticBlock block, std::span<const u32> sram,
                                            const std::optional<GemmMismatch>& mismatch) {
    VUQ_TRY_ASSIGN(const usize index, placement_index(placements, block));
    const compiler::BlockPlacement& placement = placements[index];
    // Used only in the log line below, yet a tile the topology cannot map still fails the
    // comparison.
    VUQ_TRY_ASSIGN(const u32 physical, exchange::Topology::k310().physical(placement.tile));

    const u64 words = u64{placement.rows} * placement.columns;
    const u64 start = block_offset(placements, index);
    // The reader must return exactly one word per element, and the D2H bytes must reach the end of
    // this block.
    require(sram.size() == words, "the SRAM read-back is not one block long");
    require(start + words * 4 <= d2h.size(), "the output is shorter than its blocks");

    BlockComparison comparison;
    struct FirstDifference {
        u64 index;
        u32 d2h;
        u32 sram;
    };
    std::optional<FirstDifference> first;
    // Each word gets two checks: D2H against SRAM counts transport differences, and SRAM against
    // expected_value counts wrong results, which separates a bad computation from a bad read-back.
    for (u64 i = 0; i < words; ++i) {
        const u32 s = sram[i];
        const u32 d = load_le32(d2h, start + 4 * i);
        if (d != s) {
            ++comparison.transport_differences;
            if (!first)
                first = FirstDifference{i, d, s};
        }
        // A block of more than 65536 words returns the narrowing error here.
        VUQ_TRY_ASSIGN(const u16 linear, narrow<u16>(i));
        const auto [row, column] =
            block_coordinates(BlockLayout::AmpC16, placement.rows, placement.columns, linear);
        const float expected = expected_value(dimension, global(placement.row_start, row),
                                              global(placement.column_start, column));
        if (s != std::bit_cast<u32>(expected))
            ++comparison.sram_expected_differences;
    }

    VUQ_INFO("vuq_gemm_e2e", "compared GEMM output block in SRAM with D2H",
             log::Field("block_row", block.row), log::Field("block_column", block.column),
             log::Field("logical_tile", placement.tile), log::Field("physical_tile", physical),
             log::Field("address", hex_address(placement.address)),
             log::Field("transport_differences", comparison.transport_differences),
             log::Field("sram_expected_differences", comparison.sram_expected_differences));

    // With no known mismatch, any D2H-versus-SRAM difference is itself the failure, reported with
    // its first index and both words; first is always set once the count is nonzero. With a
    // mismatch, the counts are returned for check_output's message.
    if (!mismatch && comparison.transport_differences != 0)
        return std::unexpected(RuntimeError::message(
            fmt::format("D2H differs from SRAM in {} words of block ({}, {}); first difference "
                        "Some(({}, {}, {}))",
                        comparison.transport_differences, block.row, block.column, first->index,
                        first->d2h, first->sram)));
    return comparison;
}

Result<void> check_output(u16 dimension, std::span<const u8> host_result,
                          std::span<const compiler::BlockPlacement> placements,
                          const std::optional<DiagnosticBlock>& diagnostic,
                          const SramBlockReader& read_block) {
    // Four bytes per element: a dimension of 256 needs 262144 bytes. A longer result is cut to
    // that length, and the extra bytes are not checked.
    const u64 expected_length = u64{dimension} * dimension * 4;
    if (host_result.size() < expected_length)
        return std::unexpected(RuntimeError::message("GEMM output is shorter than the matrix"));
    const std::span<const u8> output = host_result.first(expected_length);

    const std::optional<GemmMismatch> mismatch = find_mismatch(dimension, output, placements);
    // A mismatch picks the block that holds it, ahead of any diagnostic block the setting named.
    std::optional<DiagnosticBlock> block =
        mismatch ? mismatch_block(placements, *mismatch) : diagnostic;
    if (mismatch && !block)
        block = diagnostic;

    BlockComparison comparison;
    // Even with no mismatch, a diagnostic block is still read from SRAM, and its transport
    // differences can still fail the check.
    if (block) {
        VUQ_TRY_ASSIGN(comparison, read_block(output, *block, mismatch));
    }
    if (!mismatch)
        return {};
    // Aborts when the mismatch lies in no placement and no diagnostic block was set.
    require(block.has_value(), "a mismatched output always selects its SRAM block");
    return std::unexpected(RuntimeError::message(
        fmt::format("GEMM mismatch at [{}, {}]: D2H={:#010x} expected={:#010x}; block SRAM-vs-D2H "
                    "differences={}, SRAM-vs-expected differences={}",
                    mismatch->row, mismatch->column, mismatch->actual, mismatch->expected,
                    comparison.transport_differences, comparison.sram_expected_differences)));
}

}  // namespace vuq::runtime
