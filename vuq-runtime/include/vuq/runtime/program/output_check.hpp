#pragma once

// The check of a GEMM run's result. Every output element is compared bit for
// bit with its expected value (so +0.0 for -0.0, or another NaN payload, is a
// mismatch). When an element differs, or when a diagnostic block was asked
// for, one output block is read back from tile SRAM and compared both with
// what reached the host (D2H) and with the expected values: the two counts
// tell a transport fault from a compute fault.

#include <functional>
#include <optional>
#include <span>

#include "vuq/compiler/gemm.hpp"
#include "vuq/runtime/error.hpp"
#include "vuq/support/types.hpp"

namespace vuq::driver {
class Device;
}

namespace vuq::runtime {

// The first output element, in host-result order, that differs.
struct GemmMismatch {
    u16 row = 0;  // global
    u16 column = 0;
    u32 actual = 0;  // bit patterns
    u32 expected = 0;

    bool operator==(const GemmMismatch&) const = default;
};

// What one SRAM read-back found.
struct BlockComparison {
    u64 transport_differences = 0;      // words where D2H and SRAM differ
    u64 sram_expected_differences = 0;  // words where SRAM and the expected value differ

    bool operator==(const BlockComparison&) const = default;
};

// An output block by its (block row, block column) in the placement table.
struct DiagnosticBlock {
    u16 row = 0;
    u16 column = 0;

    bool operator==(const DiagnosticBlock&) const = default;
};

// VUQ_GEMM_SRAM_CHECK_BLOCK as "ROW,COLUMN" (decimal u16s, nothing trimmed),
// both below dimension / 64; unset or not UTF-8: none.
Result<std::optional<DiagnosticBlock>> diagnostic_block(u16 dimension);

// `output` holds the output blocks in placement order, each in AmpC16 order.
std::optional<GemmMismatch> find_mismatch(u16 dimension, std::span<const u8> output,
                                          std::span<const compiler::BlockPlacement> placements);

// The block holding a mismatched element: the first placement whose rows
// contain its row and whose block column is its column / 64.
std::optional<DiagnosticBlock> mismatch_block(std::span<const compiler::BlockPlacement> placements,
                                              const GemmMismatch& mismatch);

// The position of the output block (block row, block column) in the
// placement table, or "diagnostic GEMM block is outside the placement table".
Result<usize> placement_index(std::span<const compiler::BlockPlacement> placements,
                              DiagnosticBlock block);

// Compares the SRAM words of the output block (block row, block column) with
// its D2H words and expected values; `sram` holds the block's words as read
// from tile memory. Without a mismatch, D2H words that differ from SRAM are an
// error; with one, they are left for the mismatch report.
Result<BlockComparison> compare_block_words(u16 dimension, std::span<const u8> d2h,
                                            std::span<const compiler::BlockPlacement> placements,
                                            DiagnosticBlock block, std::span<const u32> sram,
                                            const std::optional<GemmMismatch>& mismatch);

// The same with the block read from the tile through worker context 1.
Result<BlockComparison> compare_sram_block(const driver::Device& device, u16 dimension,
                                           std::span<const u8> d2h,
                                           std::span<const compiler::BlockPlacement> placements,
                                           DiagnosticBlock block,
                                           const std::optional<GemmMismatch>& mismatch);

// Reads an output block back and compares it (compare_sram_block on a device).
using SramBlockReader =
    std::function<Result<BlockComparison>(std::span<const u8> output, DiagnosticBlock block,
                                          const std::optional<GemmMismatch>& mismatch)>;

// The output check with the block read-back left to `read_block`: the first
// dimension x dimension x 4 bytes of the host result are checked (the rest
// belongs to the packager's own outputs); the block of the first mismatch,
// else the diagnostic block, is read back.
Result<void> check_output(u16 dimension, std::span<const u8> host_result,
                          std::span<const compiler::BlockPlacement> placements,
                          const std::optional<DiagnosticBlock>& diagnostic,
                          const SramBlockReader& read_block);

// The run inspector's body: checks the first dimension x dimension x 4 bytes
// of the host result, reading back the mismatched block, else the diagnostic
// block if there is one.
Result<void> inspect_output(const driver::Device& device, u16 dimension,
                            std::span<const u8> host_result,
                            std::span<const compiler::BlockPlacement> placements,
                            const std::optional<DiagnosticBlock>& diagnostic);

}  // namespace vuq::runtime
