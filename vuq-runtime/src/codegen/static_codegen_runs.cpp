// Compact exchange/compute runs. The scan is greedy from the left: a run opens
// at the first exchange step followed by an argument-free two-input kernel
// call that repeats at least once, and takes every following pair with the
// same kernel call. Only argument-free calls qualify because the run routine
// passes nothing but the output and the two inputs.
#include <optional>
#include <vector>

#include "codegen/static_codegen_internal.hpp"
#include "vuq/runtime/codegen/static_codegen_runs.hpp"
#include "vuq/support/checked.hpp"

namespace vuq::runtime::static_codegen {

namespace {

// Bytes of an ordinary exchange step: sync, plan call and, when active, the
// barrier call.
constexpr u64 inactive_exchange_bytes = 8;
constexpr u64 active_exchange_bytes = 12;
// setzi m2..m7 and the call of the run routine.
constexpr u64 compact_run_bytes = 28;

RuntimeError failure(const char* text) {
    return RuntimeError::message(text);
}

// The plan address of every step, for Exchange steps only and while the list
// lasts.
Result<std::vector<std::optional<u32>>> assign_plan_addresses(
    const compiler::LoweredTileProgram& program, std::span<const u32> plan_addresses) {
    // The n-th Exchange step gets the n-th address; Exchange steps past the end of the list get
    // none, which is no error here. Addresses left over are an error.
    std::vector<std::optional<u32>> by_step(program.steps.size());
    usize next = 0;
    for (usize s = 0; s < program.steps.size(); ++s) {
        if (program.steps[s].exchange() == nullptr)
            continue;
        if (next < plan_addresses.size())
            by_step[s] = plan_addresses[next++];
    }
    if (next != plan_addresses.size()) {
        return std::unexpected(failure("unused exchange plan while finding compact compute runs"));
    }
    return by_step;
}

// The command of a Compute step that can open a run, else null.
const compiler::LoweredComputeCommand* run_command(const compiler::LoweredTileStep& step) {
    const compiler::LoweredComputeCommand* command = compute_command(step);
    if (command == nullptr || !command->arguments.empty() ||
        command->input_addresses.size() != kernel_inputs) {
        return nullptr;
    }
    return command;
}

Result<ExchangeComputeRun> lay_out_run(const compiler::LoweredTileProgram& program,
                                       std::span<const std::optional<u32>> plan_by_step,
                                       usize start, usize end, u32& cursor) {
    // One iteration per Exchange/Compute pair. The table starts at the cursor rounded up to a word
    // and holds one word per iteration: the plan address with bit 0 set for an active exchange,
    // which needs the plan word aligned, so plan 0x3000 active gives 0x3001. With cursor 0x105 and
    // three iterations the table sits at 0x108 and the cursor moves to 0x114.
    ExchangeComputeRun run;
    run.start_step = start;
    run.iterations = (end - start) / 2;
    const auto table_address = checked_align_up<u32>(cursor, 4);
    if (!table_address) {
        return std::unexpected(failure("compact exchange/compute run table address overflow"));
    }
    run.table_address = *table_address;
    run.table_entries.reserve(run.iterations);
    for (usize s = start; s < end; s += 2) {
        const std::optional<u32> plan = plan_by_step[s];
        if (!plan)
            return std::unexpected(failure("compact compute run exchange has no plan address"));
        if (*plan % 4 != 0)
            return std::unexpected(failure("exchange plan address is not word aligned"));
        const bool active = !program.steps[s].exchange()->inactive();
        run.table_entries.push_back(*plan | (active ? 1u : 0u));
    }
    const auto iterations = checked_cast<u32>(run.iterations);
    // An iteration count that does not fit in 32 bits is reported as a size overflow.
    const auto size = iterations ? checked_mul<u32>(*iterations, 4) : std::nullopt;
    if (!size)
        return std::unexpected(failure("compact exchange/compute run table size overflow"));
    const auto next = checked_add<u32>(run.table_address, *size);
    if (!next)
        return std::unexpected(failure("compact exchange/compute run table address overflow"));
    cursor = *next;
    return run;
}

}  // namespace

// Equal only when the kernel, the output address, both inputs and the arguments all match, so one
// call of the run routine can stand for every pair.
bool same_compute_abi(const compiler::LoweredComputeCommand& left,
                      const compiler::LoweredComputeCommand& right) {
    return left.specialization.operation == right.specialization.operation &&
           left.output_address == right.output_address &&
           left.input_addresses == right.input_addresses && left.arguments == right.arguments;
}

Result<ExchangeComputeRuns> plan_exchange_compute_runs(const compiler::LoweredTileProgram& program,
                                                       std::span<const u32> plan_addresses,
                                                       u32 cursor, bool enabled) {
    // Disabled planning gives no runs and leaves the cursor where it was.
    ExchangeComputeRuns result{{}, cursor};
    if (!enabled)
        return result;
    const auto plan_by_step = assign_plan_addresses(program, plan_addresses);
    if (!plan_by_step)
        return std::unexpected(plan_by_step.error());

    const auto& steps = program.steps;
    usize step_index = 0;
    // A run needs two pairs, four steps, so the scan stops once fewer than four remain.
    while (step_index + 3 < steps.size()) {
        const compiler::LoweredComputeCommand* first =
            steps[step_index].exchange() != nullptr ? run_command(steps[step_index + 1]) : nullptr;
        if (first == nullptr) {
            ++step_index;
            continue;
        }
        usize end = step_index + 2;
        // Later pairs are checked with compute_command, not run_command; equality with `first`,
        // which already qualified, is enough. Steps E C E C E C E followed by a non-Compute step
        // give a run of three pairs.
        while (end + 1 < steps.size() && steps[end].exchange() != nullptr) {
            const compiler::LoweredComputeCommand* next = compute_command(steps[end + 1]);
            if (next == nullptr || !same_compute_abi(*first, *next))
                break;
            end += 2;
        }
        // A lone pair is not made a run; the scan moves on by one step, not two.
        if ((end - step_index) / 2 < 2) {
            ++step_index;
            continue;
        }
        auto run = lay_out_run(program, *plan_by_step, step_index, end, result.cursor);
        if (!run)
            return std::unexpected(run.error());
        result.runs.push_back(std::move(*run));
        // The scan resumes right after the run, so runs never overlap and come out in step order,
        // as StepWalk expects.
        step_index = end;
    }
    return result;
}

// Counts exchange, compute and compact-run code only; template and profiling code is not counted.
// A compact run costs its seven words however many pairs it covers, while each of its kernel calls
// is still counted in fused_compute_calls.
StepCodeSize step_code_size(const compiler::LoweredTileProgram& program,
                            std::span<const ExchangeComputeRun> runs) {
    StepCodeSize size;
    const u64 steps = program.steps.size();
    u64 step_index = 0;
    usize run_index = 0;
    while (step_index < steps) {
        // A run at the current step is counted whole; with 10 steps, one at index 6 with three
        // iterations would need six steps where four remain, so the walk ends there.
        if (run_index < runs.size() && runs[run_index].start_step == step_index) {
            const ExchangeComputeRun& run = runs[run_index++];
            size.fused_run += compact_run_bytes;
            size.fused_compute_calls += run.iterations;
            // A run claiming more steps than exist ends the walk.
            step_index =
                run.iterations > (steps - step_index) / 2 ? steps : step_index + 2 * run.iterations;
            continue;
        }
        const compiler::LoweredTileStep& step = program.steps[step_index];
        if (const auto* exchange = step.exchange()) {
            size.exchange += exchange->inactive() ? inactive_exchange_bytes : active_exchange_bytes;
        } else if (const compiler::LoweredComputeCommand* command = compute_command(step)) {
            // Output, two inputs and the call make four words, plus one setzi per argument: two
            // arguments give 24 bytes.
            size.compute += 4 * (command->arguments.size() + 4);
            size.compute_calls += 1;
            size.compute_argument_words += command->arguments.size();
        }
        ++step_index;
    }
    return size;
}

}  // namespace vuq::runtime::static_codegen
