// Waves of output blocks. Within a wave tile i accumulates its output block
// over every inner block: an exchange phase brings it the left and right
// blocks it does not hold, then (for 8-bit weights) an expansion phase and a
// multiply step run. At the end of the wave the accumulators travel in chunks
// to their home tiles' exchange windows and a copy phase moves them into
// place.

#include <algorithm>
#include <cassert>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "gemm_layout.hpp"
#include "vuq/support/checked.hpp"
#include "vuq/support/try.hpp"

namespace vuq::compiler::detail {
namespace {

// Every kernel runs on all six workers of its tile.
constexpr u8 worker_count = 6;
// An evacuated output block is at most this many chunks, so chunk tensor
// numbers are output index x 2 + chunk.
constexpr u64 max_evacuation_chunks = 2;

// Wraps text as a graph-kind compile error.
std::unexpected<CompileError> graph_error(std::string text) {
    return std::unexpected(CompileError::graph(std::move(text)));
}

// One piece of an output block's accumulator, moved to the block's home in a single transfer.
// output_block points into the caller's output table, so a chunk is valid only while that table
// is. row_offset counts from the block's first row.
struct Chunk {
    const BlockPlacement* output_block;
    TensorId tensor;
    u16 row_offset;
    u16 rows;
    u32 bytes;
};

// Appends one wave's phases and allocations to the shared schedule. It holds references to its
// inputs and to the schedule, so it must not outlive them. plan_wave is called once per wave, in
// order, because each call takes its first phase number from the schedule's current length.
class WavePlanner {
  public:
    WavePlanner(const BlockedGemmConfig& config, const GemmLayout& layout,
                const std::vector<BlockPlacement>& left, const std::vector<BlockPlacement>& right,
                u32 inner_blocks, Schedule& schedule)
        : config_(config),
          layout_(layout),
          left_(left),
          right_(right),
          inner_blocks_(inner_blocks),
          schedule_(schedule),
          phases_per_inner_(config.data_type.expands_weights() ? 3 : 2) {}

    // Per inner block there is an exchange, an optional expansion and a multiply, then one
    // evacuation exchange and one copy; accumulators add no phase. Example: 4 inner blocks with
    // expansion give 4 x 3 + 2 = 14 phases.
    u64 phases_per_wave() const { return layout_.inner_grid * phases_per_inner_ + 2; }

    Result<void> plan_wave(u32 wave, std::span<const BlockPlacement> outputs,
                           u16 max_transfer_rows);

  private:
    // The global output index, since waves are consecutive runs of tile_count output blocks.
    u64 output_index(u32 wave, usize i) const { return u64{wave} * config_.tile_count + i; }
    // An output block's accumulator bytes: its rows times the column block times the element size.
    u32 output_bytes(const BlockPlacement& block) const {
        return u32{block.rows} * config_.block_dimension * layout_.element_bytes;
    }

    void add_accumulators(u32 wave, std::span<const BlockPlacement> outputs,
                          const std::vector<u16>& tiles);
    void add_exchange(u32 k, std::span<const BlockPlacement> outputs,
                      const std::vector<u16>& tiles);
    void add_expansion(u32 wave, u32 k, std::span<const BlockPlacement> outputs,
                       const std::vector<u16>& tiles);
    void add_multiply(u32 wave, u32 k, std::span<const BlockPlacement> outputs,
                      const std::vector<u16>& tiles);
    std::vector<Chunk> add_evacuation(u32 wave, std::span<const BlockPlacement> outputs,
                                      const std::vector<u16>& tiles, u16 max_transfer_rows);
    Result<void> add_copy(u32 wave, const std::vector<Chunk>& chunks);

    KernelMetadata expansion_metadata(u32 wave, u32 k) const;
    KernelMetadata multiply_metadata(u32 wave, u32 k, const BlockPlacement& output) const;
    KernelMetadata copy_metadata(u32 wave, const Chunk& chunk) const;

    // Indexes the left table by the row-major numbering from place_blocks: block row times
    // inner_grid, plus k.
    const BlockPlacement& left_block(const BlockPlacement& output, u64 k) const {
        return left_[output.block_row * layout_.inner_grid + k];
    }
    // Indexes the right table as place_blocks numbered it: inner block times column_grid, plus the
    // output's column block.
    const BlockPlacement& right_block(const BlockPlacement& output, u64 k) const {
        return right_[k * layout_.column_grid + output.block_column];
    }

    const BlockedGemmConfig& config_;
    const GemmLayout& layout_;
    const std::vector<BlockPlacement>& left_;
    const std::vector<BlockPlacement>& right_;
    u32 inner_blocks_;  // layout_.inner_grid
    Schedule& schedule_;
    // Exchange and multiply per inner block, plus the expansion when weights expand.
    u64 phases_per_inner_;
    // Index of the current wave's first phase. plan_wave sets it, and add_accumulators reads it to
    // find the copy phase.
    u64 wave_start_ = 0;
};

// An expansion launch's metadata: the inner block, the expanded block's bytes and the wave.
KernelMetadata WavePlanner::expansion_metadata(u32 wave, u32 k) const {
    return KernelMetadata(
        KernelMetadata::GemmLaunch::expansion,
        {.inner_block = k, .bytes = layout_.expanded_right_block_bytes, .wave = wave});
}

// A multiply launch's metadata carries the output block's coordinates and rows, both block
// dimensions, the inner block, the accumulator bytes and the wave.
KernelMetadata WavePlanner::multiply_metadata(u32 wave, u32 k, const BlockPlacement& output) const {
    return KernelMetadata(KernelMetadata::GemmLaunch::multiply,
                          {.output_block_row = output.block_row,
                           .output_block_column = output.block_column,
                           .row_start = output.row_start,
                           .rows = output.rows,
                           .block_dimension = config_.block_dimension,
                           .inner_block_dimension = config_.inner_block_dimension,
                           .inner_block = k,
                           .bytes = output_bytes(output),
                           .wave = wave});
}

KernelMetadata WavePlanner::copy_metadata(u32 wave, const Chunk& chunk) const {
    const BlockPlacement& output = *chunk.output_block;
    // The chunk's first row lies within the output, whose rows are counted in
    // 16 bits.
    const u32 row_start = u32{output.row_start} + chunk.row_offset;
    // row_offset is below the block's rows, so the sum stays below rows. The check runs only when
    // NDEBUG is not defined.
    assert(row_start < config_.rows && "a chunk outside its output");
    return KernelMetadata(KernelMetadata::GemmLaunch::copy,
                          {.output_block_row = output.block_row,
                           .output_block_column = output.block_column,
                           .row_start = static_cast<u16>(row_start),
                           .row_offset = chunk.row_offset,
                           .rows = chunk.rows,
                           .bytes = chunk.bytes,
                           .wave = wave});
}

Result<void> WavePlanner::plan_wave(u32 wave, std::span<const BlockPlacement> outputs,
                                    u16 max_transfer_rows) {
    // This wave's phases start at the schedule's current end. Each add_ method takes its own phase
    // number the same way.
    wave_start_ = schedule_.phases.size();
    // The wave tile of output block i of the wave is logical tile i.
    std::vector<u16> tiles;
    tiles.reserve(outputs.size());
    // Output i of the wave runs on tile i. The cast fails only for a wave of more than 65,536
    // outputs.
    for (usize i = 0; i < outputs.size(); ++i) {
        const std::optional<u16> tile = checked_cast<u16>(i);
        if (!tile)
            return graph_error("GEMM wave tile overflow");
        tiles.push_back(*tile);
    }
    // Accumulators are allocated before any phase is pushed, so wave_start_ is also the first
    // exchange's phase.
    add_accumulators(wave, outputs, tiles);
    // The order of exchange, expansion and multiply for each inner block is what phases_per_wave
    // and the allocation lifetimes below count on.
    for (u32 k = 0; k < inner_blocks_; ++k) {
        add_exchange(k, outputs, tiles);
        if (config_.data_type.expands_weights())
            add_expansion(wave, k, outputs, tiles);
        add_multiply(wave, k, outputs, tiles);
    }
    // Evacuation runs once, after the last inner block, and its chunks feed the copy phase that
    // follows it.
    return add_copy(wave, add_evacuation(wave, outputs, tiles, max_transfer_rows));
}

// An accumulator lives from the wave's first phase to its copy phase.
void WavePlanner::add_accumulators(u32 wave, std::span<const BlockPlacement> outputs,
                                   const std::vector<u16>& tiles) {
    // The copy phase comes two phases after the wave's inner phases end, with the evacuation
    // exchange in between. Example: two inner blocks without expansion and a wave start of 0 give
    // phases 0 to 3, evacuation at 4 and copy at 5.
    const u64 copy_phase = wave_start_ + layout_.inner_grid * phases_per_inner_ + 1;
    for (usize i = 0; i < outputs.size(); ++i) {
        // Each accumulator sits at output_address on its wave tile. Each tile computes one output
        // per wave, so no two accumulators share a tile within a wave.
        schedule_.allocations.push_back(
            {TensorId{layout_.scratch_tensor_base + output_index(wave, i)}, tiles[i],
             output_address, output_bytes(outputs[i]), wave_start_, copy_phase,
             AllocationKind::home()});
    }
}

void WavePlanner::add_exchange(u32 k, std::span<const BlockPlacement> outputs,
                               const std::vector<u16>& tiles) {
    // The phase number this exchange takes once it is pushed.
    const u64 phase = schedule_.phases.size();
    const AllocationKind staging = AllocationKind::exchange_staging(phase);
    std::vector<Transfer> transfers;
    transfers.reserve(2 * outputs.size());
    for (usize i = 0; i < outputs.size(); ++i) {
        const u16 tile = tiles[i];
        const BlockPlacement& left = left_block(outputs[i], k);
        // Only blocks held on another tile travel; a block already at home on the wave tile is
        // read in place.
        if (left.tile != tile) {
            const u32 bytes =
                u32{left.rows} * config_.inner_block_dimension * layout_.element_bytes;
            // Each transfer names the source tile, the destination tile, the tensor and the bytes.
            // The size matches the block's placed size.
            transfers.push_back({left.tile, tile, left.tensor, bytes});
            // Read by every compute phase up to the multiply step.
            schedule_.allocations.push_back({left.tensor, tile, left_exchange_address, bytes, phase,
                                             phase + phases_per_inner_ - 1, staging});
        }
        const BlockPlacement& right = right_block(outputs[i], k);
        // The right block goes to its own window, placed after the largest left window, so both
        // blocks can be staged on one tile in the same phase.
        if (right.tile != tile) {
            transfers.push_back({right.tile, tile, right.tensor, layout_.right_block_bytes});
            // Read only by the next phase: the expansion if any, else the multiply.
            schedule_.allocations.push_back({right.tensor, tile, layout_.right_exchange_address,
                                             layout_.right_block_bytes, phase, phase + 1, staging});
        }
    }
    schedule_.phases.push_back({Phase::Exchange{std::move(transfers)}});
}

void WavePlanner::add_expansion(u32 wave, u32 k, std::span<const BlockPlacement> outputs,
                                const std::vector<u16>& tiles) {
    const u64 phase = schedule_.phases.size();
    const u32 weight_scale = static_cast<u8>(config_.data_type.weight_scale());
    std::vector<KernelCommand> commands;
    commands.reserve(outputs.size());
    for (usize i = 0; i < outputs.size(); ++i) {
        // Each output gets its own expanded tensor number, even when two outputs of a wave share a
        // right block, because each tile expands its own copy.
        const TensorId expanded{layout_.expanded_right_tensor_base + output_index(wave, i)};
        // Held from the expansion through the multiply that follows it.
        schedule_.allocations.push_back({expanded, tiles[i], layout_.expanded_right_address,
                                         layout_.expanded_right_block_bytes, phase, phase + 1,
                                         AllocationKind::home()});
        // The right block is read under its tensor id, whether it was staged this wave or is held
        // at home on this tile.
        const TensorId right = right_block(outputs[i], k).tensor;
        commands.push_back(
            {tiles[i],
             expanded,
             {right, right},
             {u32{config_.inner_block_dimension} * config_.block_dimension, weight_scale},
             {"expand_f8_f143_to_f16",
              {config_.inner_block_dimension, config_.block_dimension},
              worker_count,
              fmt::format("inner-block-{}", k),
              4},
             expansion_metadata(wave, k)});
    }
    schedule_.phases.push_back({Phase::Compute{OpId{phase}, std::move(commands)}});
}

void WavePlanner::add_multiply(u32 wave, u32 k, std::span<const BlockPlacement> outputs,
                               const std::vector<u16>& tiles) {
    const u64 phase = schedule_.phases.size();
    const bool expands = config_.data_type.expands_weights();
    // k == 0 selects the init kernels and later inner blocks select the accumulate ones. Both
    // write the same accumulator tensor, so inner blocks run in order from 0.
    const std::string_view step = k == 0 ? "init" : "accumulate";
    const std::string small_rows =
        fmt::format("{}_{}_small_rows", config_.data_type.kernel_name(), step);
    const std::string large_rows =
        fmt::format("{}_{}_large_rows", config_.data_type.kernel_name(), step);
    const std::string role = fmt::format("inner-block-{}", k);
    std::vector<KernelCommand> commands;
    commands.reserve(outputs.size());
    for (usize i = 0; i < outputs.size(); ++i) {
        const BlockPlacement& output = outputs[i];
        const u64 index = output_index(wave, i);
        // With expansion, the multiply reads this output's expanded copy made in the previous
        // phase; otherwise it reads the stored right block.
        const TensorId right_operand = expands
                                           ? TensorId{layout_.expanded_right_tensor_base + index}
                                           : right_block(output, k).tensor;
        // The kernel is built for exactly two row counts: base_rows and one more.
        const std::string& operation = output.rows == layout_.base_rows ? small_rows : large_rows;
        // The command writes the accumulator tensor on the wave tile, with a shape of rows, inner
        // block and column block.
        commands.push_back({tiles[i],
                            TensorId{layout_.scratch_tensor_base + index},
                            {left_block(output, k).tensor, right_operand},
                            {},
                            {operation,
                             {output.rows, config_.inner_block_dimension, config_.block_dimension},
                             worker_count,
                             role,
                             32},
                            multiply_metadata(wave, k, output)});
    }
    schedule_.phases.push_back({Phase::Compute{OpId{phase}, std::move(commands)}});
}

std::vector<Chunk> WavePlanner::add_evacuation(u32 wave, std::span<const BlockPlacement> outputs,
                                               const std::vector<u16>& tiles,
                                               u16 max_transfer_rows) {
    const u64 phase = schedule_.phases.size();
    // Bytes per output row; chunk offsets and sizes are multiples of it.
    const u32 row_bytes = u32{config_.block_dimension} * layout_.element_bytes;
    std::vector<Transfer> transfers;
    std::vector<Chunk> chunks;
    for (usize i = 0; i < outputs.size(); ++i) {
        const BlockPlacement& output = outputs[i];
        // chunk counts this block's pieces. generate_gemm_schedule keeps it below 2, so chunk
        // numbers never reach the next block's.
        u64 chunk = 0;
        for (u16 row_offset = 0; row_offset < output.rows;
             row_offset = static_cast<u16>(row_offset + max_transfer_rows), ++chunk) {
            // Every chunk has max_transfer_rows rows except the last. Example: 100 rows with a
            // 64-row limit give offsets 0 and 64, with 64 and 36 rows.
            const u16 rows = std::min<u16>(output.rows - row_offset, max_transfer_rows);
            const u32 offset = row_offset * row_bytes;
            const u32 bytes = rows * row_bytes;
            // The chunk's tensor number is the evacuation base, plus twice the global output
            // index, plus the chunk.
            const TensorId tensor{layout_.evacuation_tensor_base + 2 * output_index(wave, i) +
                                  chunk};
            // The chunk's bytes inside the accumulator on the wave tile, held only for this
            // exchange.
            schedule_.allocations.push_back({tensor, tiles[i], output_address + offset, bytes,
                                             phase, phase, AllocationKind::home()});
            // On arrival the chunk lands in the home tile's left exchange window at the same
            // offset, and stays there until the copy phase.
            schedule_.allocations.push_back({tensor, output.tile, left_exchange_address + offset,
                                             bytes, phase, phase + 1,
                                             AllocationKind::exchange_staging(phase)});
            // From the copy phase on, these are the block's home bytes at its placed address, for
            // the rest of the run.
            schedule_.allocations.push_back({tensor, output.tile, output.address + offset, bytes,
                                             phase + 1, whole_run, AllocationKind::home()});
            transfers.push_back({tiles[i], output.tile, tensor, bytes});
            // A pointer into outputs, read back by add_copy within the same plan_wave call.
            chunks.push_back({&output, tensor, row_offset, rows, bytes});
        }
    }
    // One exchange phase carries every chunk of the wave. A wave's outputs are consecutive and
    // home on consecutive tiles, so each home tile receives at most one block's chunks.
    schedule_.phases.push_back({Phase::Exchange{std::move(transfers)}});
    return chunks;
}

Result<void> WavePlanner::add_copy(u32 wave, const std::vector<Chunk>& chunks) {
    const u64 phase = schedule_.phases.size();
    std::vector<KernelCommand> commands;
    commands.reserve(chunks.size());
    for (const Chunk& chunk : chunks) {
        const BlockPlacement& output = *chunk.output_block;
        // The copy kernel moves 64-bit units spread over the workers.
        const u32 units = chunk.bytes / 8;
        const std::optional<u64> shape = checked_cast<u64>(units);
        if (!shape)
            return graph_error("GEMM output copy size overflow");
        // The exclusive end row, used only in the role label.
        const u32 row_end = u32{chunk.row_offset} + chunk.rows;
        // Runs on the home tile, reading the staged chunk and writing its home copy under the same
        // tensor id. The arguments split the units across six workers: 512 units give 85 each with
        // 2 left over.
        commands.push_back(
            {output.tile,
             chunk.tensor,
             {chunk.tensor, chunk.tensor},
             {units, units / worker_count, units % worker_count},
             {"copy_u64",
              {*shape},
              worker_count,
              fmt::format("output-wave-{}-rows-{}..{}", wave, chunk.row_offset, row_end),
              8},
             copy_metadata(wave, chunk)});
    }
    schedule_.phases.push_back({Phase::Compute{OpId{phase}, std::move(commands)}});
    return {};
}

}  // namespace

// Emits every wave's phases into the schedule. The placement tables must outlive the call, because
// chunks point into output. Waves take output blocks in numbering order, tile_count at a time.
Result<void> generate_gemm_schedule(const BlockedGemmConfig& config, const GemmLayout& layout,
                                    const std::vector<BlockPlacement>& left,
                                    const std::vector<BlockPlacement>& right,
                                    const std::vector<BlockPlacement>& output, Schedule& schedule) {
    // max_transfer_rows is the most whole rows a single transfer can carry.
    const u32 row_bytes = u32{config.block_dimension} * layout.element_bytes;
    const std::optional<u16> max_transfer_rows =
        checked_cast<u16>(exchange_transfer_byte_limit / row_bytes);
    if (!max_transfer_rows)
        return graph_error("GEMM evacuation row limit overflow");
    // A third chunk would take the number of the next block's first chunk.
    if (layout.maximum_rows > max_evacuation_chunks * *max_transfer_rows) {
        return graph_error(
            fmt::format("GEMM output blocks of {} rows need more than {} evacuation chunks",
                        layout.maximum_rows, max_evacuation_chunks));
    }

    // Kernel metadata keeps wave and inner block indices in 32 bits.
    const u64 tile_count = config.tile_count;
    // Example: 10 output blocks on 4 tiles give 3 waves, holding 4, 4 and 2 blocks.
    const std::optional<u32> waves = checked_cast<u32>(ceil_div(output.size(), tile_count));
    if (!waves)
        return graph_error("GEMM wave count overflow");
    const std::optional<u32> inner_blocks = checked_cast<u32>(layout.inner_grid);
    if (!inner_blocks)
        return graph_error("GEMM inner block count overflow");

    WavePlanner planner(config, layout, left, right, *inner_blocks, schedule);
    // phases_per_wave holds for every wave, so this reserves exactly the phases that get pushed.
    schedule.phases.reserve(*waves * planner.phases_per_wave());
    // At most: an accumulator, two staged blocks (and an expanded block) per
    // inner block, and three allocations per chunk, for every output block.
    const u64 staged_per_inner = config.data_type.expands_weights() ? 3 : 2;
    const u64 chunks = ceil_div(layout.maximum_rows, *max_transfer_rows);
    // Example: 4 inner blocks with expansion and 2 chunks give 1 + 12 + 6 = 19 allocations per
    // output block.
    const u64 per_output = 1 + layout.inner_grid * staged_per_inner + 3 * chunks;
    schedule.allocations.reserve(schedule.allocations.size() + output.size() * per_output);
    for (u32 wave = 0; wave < *waves; ++wave) {
        // wave is widened to tile_count's 64-bit type, so the product does not wrap in 32 bits.
        const u64 first = wave * tile_count;
        // Only the last wave can hold fewer than tile_count blocks.
        const u64 count = std::min<u64>(tile_count, output.size() - first);
        const std::span<const BlockPlacement> outputs(output.data() + first, count);
        VUQ_TRY(planner.plan_wave(wave, outputs, *max_transfer_rows));
    }
    return {};
}

}  // namespace vuq::compiler::detail
