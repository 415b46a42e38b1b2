/*
 * Builds lowered tile programs step by step, fixes the addresses of the static runtime symbols,
 * and encodes the instruction words that tests compare against `emit` output. EmitCall gathers
 * every `emit` input, with defaults for an empty program, the full symbol map, run state 0x50400
 * and base 0. Before each call it folds its per-phase host lists into runs. `words` decodes the
 * emitted bytes as little-endian 32-bit words, and `error` returns the failure text.
 */
#pragma once

// Builders of small lowered tile programs and the words tests expect.

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vuq/compiler/tile_program.hpp"
#include "vuq/exchange/instructions.hpp"
#include "vuq/runtime/codegen/static_codegen.hpp"
#include "vuq/support/le.hpp"

namespace vuq::runtime::static_codegen::test_programs {

inline compiler::LoweredTileStep exchange_step(u64 phase, bool active, u64 epoch = 0) {
    std::vector<u32> row;
    // An active row is a fixed three-word sequence: the entry sync word, one raw word and the
    // return word. An inactive row copies the compiler's inactive exchange row.
    if (active) {
        row = {exchange::entry_sync_word, 0x4180'0001, exchange::return_word};
    } else {
        row.assign(compiler::inactive_exchange_row.begin(), compiler::inactive_exchange_row.end());
    }
    return {compiler::LoweredTileStep::Exchange{
        phase, epoch, std::make_shared<const std::vector<u32>>(std::move(row))}};
}

inline compiler::LoweredComputeCommand command(u64 phase, std::string operation, u32 output,
                                               std::vector<u32> inputs,
                                               std::vector<u32> arguments = {}) {
    // Only the phase, the addresses, the arguments and the specialization's operation are set;
    // every other field keeps its default.
    compiler::LoweredComputeCommand c;
    c.phase = phase;
    c.output_address = output;
    c.input_addresses = std::move(inputs);
    c.arguments = std::move(arguments);
    c.specialization.operation = std::move(operation);
    return c;
}

inline compiler::LoweredTileStep compute_step(compiler::LoweredComputeCommand c) {
    return {compiler::LoweredTileStep::Compute{std::move(c)}};
}

inline compiler::LoweredTileStep compute_step(u64 phase, std::string operation, u32 output,
                                              std::vector<u32> inputs,
                                              std::vector<u32> arguments = {}) {
    return compute_step(
        command(phase, std::move(operation), output, std::move(inputs), std::move(arguments)));
}

inline compiler::LoweredTileStep idle_step(u64 phase) {
    return {compiler::LoweredTileStep::IdleCompute{{}, phase}};
}

inline compiler::LoweredTileProgram program(std::vector<compiler::LoweredTileStep> steps,
                                            u16 tile = 7) {
    // Unless a test chooses otherwise, the program belongs to tile 7.
    return {tile, std::move(steps)};
}

// One plan address per exchange step, 0x58000 on in steps of 0x40.
inline std::vector<u32> plans_for(const compiler::LoweredTileProgram& p) {
    std::vector<u32> plans;
    for (const auto& step : p.steps) {
        // The address depends only on how many exchange steps came before. For example, [exchange,
        // compute, exchange] yields 0x58000 and 0x58040, and compute and idle steps get no
        // address.
        if (step.exchange() != nullptr)
            plans.push_back(0x58000 + 0x40 * u32(plans.size()));
    }
    return plans;
}

// Addresses of the static runtime routines and two kernels.
inline constexpr u32 barrier_address = 0x4c100;
inline constexpr u32 repeat_call_address = 0x4c200;
inline constexpr u32 host_run_address = 0x4c300;
inline constexpr u32 sample_address = 0x4c400;
inline constexpr u32 sample_next_address = 0x4c500;
inline constexpr u32 run_address = 0x4c600;
inline constexpr u32 complete_address = 0x4c700;
inline constexpr u32 mm_address = 0x4d000;
inline constexpr u32 add_address = 0x4d800;

inline SymbolMap runtime_symbols() {
    // Maps each runtime routine name and each of the two kernels to the constants above, so
    // emitted call targets can be checked against those constants.
    return {
        {"vuq_stack_static_worker_barrier", barrier_address},
        {"vuq_stack_static_repeat_call", repeat_call_address},
        {"vuq_stack_static_host_run", host_run_address},
        {"vuq_stack_static_sample_cycle", sample_address},
        {"vuq_stack_static_sample_cycle_next", sample_next_address},
        {"vuq_stack_static_exchange_compute_run", run_address},
        {"vuq_stack_static_complete", complete_address},
        {"vuq_stack_mm", mm_address},
        {"vuq_stack_add", add_address},
    };
}

inline std::vector<u32> words_of(std::span<const u8> bytes) {
    std::vector<u32> words;
    // Trailing bytes that do not fill a whole word are dropped; six bytes yield one word.
    for (usize at = 0; at + 4 <= bytes.size(); at += 4)
        words.push_back(load_le32(bytes, at));
    return words;
}

// Expected words, built with the instruction encoders.
inline u32 setzi(u8 reg, u32 immediate) {
    // Each encoder result is dereferenced without a check, so callers must pass operands that the
    // encoder accepts.
    return *exchange::encode_setzi_m(reg, immediate);
}
inline u32 call_word(u32 target, u8 return_register) {
    return *exchange::encode_call_m_immediate(return_register, target);
}
inline u32 ld32(u8 d, u8 b, u8 delta, u16 offset) {
    return *exchange::encode_ld32_m_immediate(d, b, delta, offset);
}
inline u32 st32(u8 s, u8 b, u8 delta, u16 offset) {
    return *exchange::encode_st32_m_immediate(s, b, delta, offset);
}
inline u32 add(u8 d, u8 s, i32 immediate) {
    return *exchange::encode_add_m_immediate(d, s, immediate);
}
inline u32 brz(u8 reg, u32 target) {
    return *exchange::encode_brz_m_immediate(reg, target);
}
inline u32 br(u8 reg) {
    return *exchange::encode_br_m(reg);
}

inline std::vector<u32> concat(std::initializer_list<std::vector<u32>> parts) {
    std::vector<u32> all;
    for (const auto& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

inline const std::vector<u32> exchange_prologue = {0x43F080A7, 0x43F080A4, 0x19800001, 0x438080A6};
// Loads the completion routine's address into m0, followed by a fixed word.
inline const std::vector<u32> completion_jump = {setzi(0, complete_address), 0x43000000};

// One host phase as one tile sees it.
struct HostPhaseCall {
    // The phase program the tile runs in this phase.
    u32 address = 0;
    // The tile takes part in the phase's host transfer.
    bool active = false;
    // The phase's run descriptor; present for active phases.
    std::optional<u32> run_table;

    // Equality compares the address, the activity and the run table.
    bool operator==(const HostPhaseCall&) const = default;
};

// The runs of a list of host phases: the maximal stretches of equal activity.
inline std::vector<HostPhaseRun> host_phase_runs(std::span<const HostPhaseCall> phases) {
    std::vector<HostPhaseRun> runs;
    // For an activity pattern of [on, on, off, on] this gives runs of length 2, 1 and 1. Each run
    // carries the address and run table of its first phase only, and an empty list gives no runs.
    usize start = 0;
    while (start < phases.size()) {
        const bool active = phases[start].active;
        usize end = start + 1;
        while (end < phases.size() && phases[end].active == active)
            ++end;
        runs.push_back({end - start, active, phases[start].address, phases[start].run_table});
        start = end;
    }
    return runs;
}

// The inputs of one `emit` call, with an empty program and the full runtime.
struct EmitCall {
    compiler::LoweredTileProgram program;
    // Defaults to the complete runtime symbol map, so each call resolves every routine and both
    // kernels.
    SymbolMap symbols = runtime_symbols();
    std::vector<u32> plan_addresses;
    std::vector<ExchangeComputeRun> runs;
    std::vector<StaticTemplatePlan> templates;
    std::vector<HostPhaseCall> inputs;
    std::vector<HostPhaseCall> outputs;
    u32 run_state = 0x50400;
    std::optional<ProfileCode> profile;
    u32 base = 0;

    Result<std::vector<u8>> bytes() const {
        // Phase lists are folded into runs on every call, so changes to `inputs` or `outputs` take
        // effect immediately.
        const std::vector<HostPhaseRun> input_runs = host_phase_runs(inputs);
        const std::vector<HostPhaseRun> output_runs = host_phase_runs(outputs);
        // An absent profile is passed as a null pointer.
        return emit(program, symbols, plan_addresses, runs, templates,
                    HostCode{input_runs, output_runs, run_state}, profile ? &*profile : nullptr,
                    base);
    }
    Result<std::vector<u32>> words() const {
        auto result = bytes();
        // The emit error is forwarded unchanged.
        if (!result)
            return std::unexpected(result.error());
        return words_of(*result);
    }
    // The error text of a call expected to fail ("" when it succeeds).
    std::string error() const {
        const auto result = bytes();
        // An empty string means the call succeeded.
        return result ? std::string() : result.error().display();
    }
};

}  // namespace vuq::runtime::static_codegen::test_programs
