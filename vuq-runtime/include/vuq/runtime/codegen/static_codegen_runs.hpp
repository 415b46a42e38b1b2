#pragma once

// Compact exchange/compute runs: a stretch of (exchange, same kernel call)
// pairs becomes one call of the static runtime's run routine with a table of
// plan addresses, instead of two or three words per exchange and four or more
// per kernel call.

#include <span>
#include <vector>

#include "vuq/compiler/tile_program.hpp"
#include "vuq/runtime/error.hpp"
#include "vuq/support/types.hpp"

namespace vuq::runtime::static_codegen {

// Steps `start_step` .. `start_step` + 2 * `iterations` - 1 of a program. The
// table lies at `table_address`: one word per pair, the plan address of the
// pair's exchange with bit 0 set when that exchange is active.
struct ExchangeComputeRun {
    u64 start_step = 0;
    u64 iterations = 0;
    u32 table_address = 0;
    std::vector<u32> table_entries;

    bool operator==(const ExchangeComputeRun&) const = default;
};

struct ExchangeComputeRuns {
    // Ascending by `start_step`, tables back to back in that order.
    std::vector<ExchangeComputeRun> runs;
    // The first address after the last table (the given cursor without runs).
    u32 cursor = 0;
};

// Finds the runs of `program` and lays out their tables from `cursor` on.
// `plan_addresses` holds one plan address per Exchange step in step order.
// Without `enabled` nothing is tested and nothing is found.
Result<ExchangeComputeRuns> plan_exchange_compute_runs(const compiler::LoweredTileProgram& program,
                                                       std::span<const u32> plan_addresses,
                                                       u32 cursor, bool enabled);

// Same kernel operation, output, inputs and arguments; nothing else compared.
bool same_compute_abi(const compiler::LoweredComputeCommand& left,
                      const compiler::LoweredComputeCommand& right);

// Bytes and calls of the generated code of a program's steps when no cycle
// sample is taken; idle steps, host phases, the exchange prologue, samples, the
// completion jump and templates are not counted.
struct StepCodeSize {
    u64 exchange = 0;
    u64 compute = 0;
    u64 compute_calls = 0;
    u64 compute_argument_words = 0;
    u64 fused_run = 0;
    u64 fused_compute_calls = 0;

    bool operator==(const StepCodeSize&) const = default;
};

StepCodeSize step_code_size(const compiler::LoweredTileProgram& program,
                            std::span<const ExchangeComputeRun> runs);

}  // namespace vuq::runtime::static_codegen
