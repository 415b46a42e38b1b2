/*
 * Reads one GEMM output block back from device tile SRAM and hands it to the shared output
 * checker, so a D2H result can be compared with both the SRAM contents and the expected values.
 * inspect_output gives check_output a reader that closes over the device. check_output calls that
 * reader only for the block it picks. compare_sram_block then finds that block's placement,
 * fetches its words and passes them to compare_block_words.
 */
#include "vuq/driver/device.hpp"
#include "vuq/exchange/topology.hpp"
#include "vuq/runtime/program/output_check.hpp"
#include "vuq/support/try.hpp"

namespace vuq::runtime {

namespace {

// Output blocks are read through worker context 1: the supervisor has stopped
// on its completion trap, so an inactive worker counts as stopped.
constexpr u32 read_context = 1;

}  // namespace

Result<BlockComparison> compare_sram_block(const driver::Device& device, u16 dimension,
                                           std::span<const u8> d2h,
                                           std::span<const compiler::BlockPlacement> placements,
                                           DiagnosticBlock block,
                                           const std::optional<GemmMismatch>& mismatch) {
    // An unknown block coordinate ends here with placement_index's error, before any device
    // access.
    VUQ_TRY_ASSIGN(const usize index, placement_index(placements, block));
    const compiler::BlockPlacement& placement = placements[index];
    // The placement names a logical tile. The K310 topology maps it to the physical tile the
    // driver addresses, and that tile must fit in 16 bits or the narrowing error is returned.
    VUQ_TRY_ASSIGN(const u32 physical, exchange::Topology::k310().physical(placement.tile));
    VUQ_TRY_ASSIGN(const u16 physical_tile, narrow<u16>(physical));
    // One u32 per element, read from placement.address on: a 64 by 64 block reads 4096 words.
    const u32 words = u32{placement.rows} * placement.columns;
    VUQ_TRY_ASSIGN(const std::vector<u32> sram,
                   device.read_tile_words_from_inactive_context(physical_tile, read_context,
                                                                placement.address, words));
    return compare_block_words(dimension, d2h, placements, block, sram, mismatch);
}

Result<void> inspect_output(const driver::Device& device, u16 dimension,
                            std::span<const u8> host_result,
                            std::span<const compiler::BlockPlacement> placements,
                            const std::optional<DiagnosticBlock>& diagnostic) {
    return check_output(dimension, host_result, placements, diagnostic,
                        [&](std::span<const u8> output, DiagnosticBlock block,
                            const std::optional<GemmMismatch>& mismatch) {
                            return compare_sram_block(device, dimension, output, placements, block,
                                                      mismatch);
                        });
}

}  // namespace vuq::runtime
