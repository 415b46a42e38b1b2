// Supervisor code emission. The generated program is straight-line: host input
// phases, the exchange prologue, one stretch of words per lowered step (or per
// compact run or template instance group), host output phases and the jump to
// the completion routine; template stubs and bodies follow that jump and are
// reached only through calls.
#include "vuq/runtime/codegen/static_codegen.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "codegen/static_codegen_internal.hpp"
#include "codegen/static_template_code.hpp"
#include "vuq/exchange/instructions.hpp"
#include "vuq/runtime/codegen/static_runtime_symbols.hpp"
#include "vuq/support/checked.hpp"
#include "vuq/support/le.hpp"
#include "vuq/support/try.hpp"

namespace vuq::runtime::static_codegen {

using namespace reg;

namespace {

// Appends the word only when encoding succeeded; on failure the error is passed on and `words`
// stays as it was, so the word count, from which code addresses are computed, never includes a
// broken word.
exchange::Result<void> append(std::vector<u32>& words, exchange::Result<u32> word) {
    if (!word)
        return std::unexpected(word.error());
    words.push_back(*word);
    return {};
}

}  // namespace

exchange::Result<void> TileCode::setzi(u8 reg, u32 immediate) {
    return append(words, exchange::encode_setzi_m(reg, immediate));
}

exchange::Result<void> TileCode::ld32(u8 destination, u8 base, u8 delta, u16 word_offset) {
    return append(words, exchange::encode_ld32_m_immediate(destination, base, delta, word_offset));
}

exchange::Result<void> TileCode::st32(u8 source, u8 base, u8 delta, u16 word_offset) {
    return append(words, exchange::encode_st32_m_immediate(source, base, delta, word_offset));
}

exchange::Result<void> TileCode::add_immediate(u8 destination, u8 source, i32 immediate) {
    return append(words, exchange::encode_add_m_immediate(destination, source, immediate));
}

exchange::Result<void> TileCode::put_special(u8 special, u8 reg) {
    return append(words, exchange::encode_put_special_m(special, reg));
}

// The encoder takes the return register first and the target second; this wrapper takes them the
// other way round.
exchange::Result<void> TileCode::call(u32 target, u8 return_register) {
    return append(words, exchange::encode_call_m_immediate(return_register, target));
}

exchange::Result<void> TileCode::branch(u8 reg) {
    return append(words, exchange::encode_br_m(reg));
}

exchange::Result<void> TileCode::brz(u8 reg, u32 target) {
    return append(words, exchange::encode_brz_m_immediate(reg, target));
}

// A jump costs two words and overwrites m0 with the target address, so nothing may expect m0 to
// survive it.
exchange::Result<void> TileCode::jump(u32 target) {
    // Both words are encoded before either is appended.
    VUQ_TRY_ASSIGN(const u32 set, exchange::encode_setzi_m(m0, target));
    VUQ_TRY_ASSIGN(const u32 br, exchange::encode_br_m(m0));
    words.push_back(set);
    words.push_back(br);
    return {};
}

// A missing name is an error that names the symbol, so each lookup in this file fails the emission
// rather than emitting a call to an unknown address.
Result<u32> symbol(const SymbolMap& symbols, std::string_view name) {
    const auto found = symbols.find(name);
    if (found == symbols.end()) {
        return std::unexpected(
            RuntimeError::message(fmt::format("static runtime has no {} symbol", name)));
    }
    return found->second;
}

// Turns a word index into the code address of that word, base plus four bytes per word: base
// 0x1000 and word 5 give 0x1014. The index, the product and the sum must all fit in 32 bits, else
// an error.
Result<u32> generated_address(u32 base, u64 word) {
    VUQ_TRY_ASSIGN(const u32 index, narrow<u32>(word));
    const auto offset = checked_mul<u32>(index, 4);
    if (!offset)
        return std::unexpected(RuntimeError::message("generated code offset overflow"));
    const auto address = checked_add<u32>(base, *offset);
    if (!address)
        return std::unexpected(RuntimeError::message("generated code address overflow"));
    return *address;
}

// Passes the sample slot address in m2 and calls the sampling routine with its return address in
// m10, so the emitted code overwrites both registers.
Result<void> emit_cycle_sample(TileCode& code, const SymbolMap& symbols, u32 address) {
    VUQ_TRY(code.setzi(m2, address));
    VUQ_TRY_ASSIGN(const u32 routine, symbol(symbols, sample_cycle_symbol));
    VUQ_TRY(code.call(routine, m10));
    return {};
}

// Emits nothing without a profile (no flag) or when this boundary's flag is false; unlike
// emit_cycle_sample it sets no address in m2.
Result<void> emit_next_cycle_sample(TileCode& code, const SymbolMap& symbols,
                                    std::optional<bool> flag) {
    if (!flag.value_or(false))
        return {};
    VUQ_TRY_ASSIGN(const u32 routine, symbol(symbols, sample_cycle_next_symbol));
    VUQ_TRY(code.call(routine, m10));
    return {};
}

// For each run, m2 gets the phase count; an active run passes its descriptor table in m3 and the
// shared run state in m4 to the host run routine, an inactive one passes its address in m3 to the
// repeat routine, both returning through m9. The repeat symbol is looked up before the loop, so
// its absence fails the emission even when `runs` is empty.
Result<void> emit_host_phases(TileCode& code, const SymbolMap& symbols,
                              std::span<const HostPhaseRun> runs, u32 host_run_state) {
    VUQ_TRY_ASSIGN(const u32 repeat_call, symbol(symbols, repeat_call_symbol));
    for (const HostPhaseRun& run : runs) {
        const auto count = checked_cast<u32>(run.phases);
        if (!count)
            return std::unexpected(RuntimeError::integer_conversion());
        VUQ_TRY(code.setzi(m2, *count));
        if (run.active) {
            if (!run.run_table) {
                return std::unexpected(
                    RuntimeError::message("active host run has no descriptor table"));
            }
            VUQ_TRY(code.setzi(m3, *run.run_table));
            VUQ_TRY(code.setzi(m4, host_run_state));
            VUQ_TRY_ASSIGN(const u32 host_run, symbol(symbols, host_run_symbol));
            VUQ_TRY(code.call(host_run, m9));
        } else {
            VUQ_TRY(code.setzi(m3, run.address));
            VUQ_TRY(code.call(repeat_call, m9));
        }
    }
    return {};
}

namespace {

// The word index of a template body call still to be given its target.
struct TemplateCall {
    // Index in `words` of the placeholder call emitted with target 0, overwritten by
    // emit_templates once the bodies are placed; the template index picks which body it calls.
    usize word = 0;
    usize template_index = 0;
};

// The state of the step walk of one emission.
class StepWalk {
  public:
    // Keeps references and spans only: the code, program, symbols and every list must outlive the
    // walk, and `code` receives all its words.
    StepWalk(TileCode& code, const compiler::LoweredTileProgram& program, const SymbolMap& symbols,
             std::span<const u32> plan_addresses, std::span<const ExchangeComputeRun> compute_runs,
             std::span<const StaticTemplatePlan> templates, const ProfileCode* profile,
             u32 worker_barrier)
        : code_(code),
          program_(program),
          symbols_(symbols),
          plan_addresses_(plan_addresses),
          compute_runs_(compute_runs),
          templates_(templates),
          profile_(profile),
          worker_barrier_(worker_barrier) {}

    // At each step a template whose first instance starts here wins over a compact run starting
    // here, which wins over a single step. By the end every plan address must have been consumed,
    // one per Exchange step, whichever branch covered it.
    Result<void> run() {
        while (step_index_ < program_.steps.size()) {
            if (template_index_ < templates_.size() &&
                first_step(templates_[template_index_]) == step_index_) {
                VUQ_TRY(emit_template_instances());
            } else if (run_index_ < compute_runs_.size() &&
                       compute_runs_[run_index_].start_step == step_index_) {
                VUQ_TRY(emit_compute_run());
            } else {
                VUQ_TRY(emit_step());
            }
        }
        if (plan_index_ != plan_addresses_.size()) {
            return std::unexpected(RuntimeError::message("unused exchange plan address"));
        }
        return {};
    }

    const std::vector<TemplateCall>& template_calls() const { return template_calls_; }

  private:
    // An empty plan has no first step; nullopt never equals a step index, so run() never chooses
    // such a plan.
    static std::optional<u64> first_step(const StaticTemplatePlan& plan) {
        if (plan.instance_steps.empty())
            return std::nullopt;
        return plan.instance_steps.front().start;
    }

    // Reads the current step's flag from the list the member pointer selects; check_profile has
    // made both lists as long as the step list, so the index is in range.
    std::optional<bool> flag(const std::vector<bool> ProfileCode::*list) const {
        if (profile_ == nullptr)
            return std::nullopt;
        return (profile_->*list)[step_index_];
    }

    // A plan whose instances do not tile a stretch of the program would
    // desynchronise the plan addresses from the exchange steps.
    bool instances_fit(const StaticTemplatePlan& plan) const {
        // Ranges must run forward and follow each other without gaps: [3,5) then [5,7) fit, [3,5)
        // then [6,8) do not. back() needs a non-empty list, which holds because first_step
        // matched.
        for (usize i = 0; i < plan.instance_steps.size(); ++i) {
            const IndexRange& range = plan.instance_steps[i];
            if (range.start > range.end)
                return false;
            if (i + 1 < plan.instance_steps.size() &&
                range.end != plan.instance_steps[i + 1].start) {
                return false;
            }
        }
        return plan.instance_steps.back().end <= program_.steps.size();
    }

    // Emits one call per record address: m2 gets the record and the call, returning through m9, is
    // a placeholder whose word index is kept. The covered steps emit nothing else; their plan
    // addresses are skipped by counting the Exchange steps in the covered range, since the stubs
    // read plan addresses from the records instead.
    Result<void> emit_template_instances() {
        const StaticTemplatePlan& plan = templates_[template_index_];
        if (!instances_fit(plan)) {
            return std::unexpected(
                RuntimeError::message("static template plan does not match the tile program"));
        }
        for (const u32 record : plan.record_addresses) {
            VUQ_TRY(code_.setzi(m2, record));
            template_calls_.push_back({code_.words.size(), template_index_});
            // The body's address is known only once the bodies are placed.
            VUQ_TRY(code_.call(0, m9));
        }
        const u64 end = plan.instance_steps.back().end;
        for (u64 s = plan.instance_steps.front().start; s < end; ++s) {
            if (program_.steps[s].exchange() != nullptr)
                ++plan_index_;
        }
        step_index_ = end;
        ++template_index_;
        return {};
    }

    // A run starts on an Exchange step, so its kernel command is the next step; only that first
    // command is read, as plan_exchange_compute_runs groups only pairs with equal commands. The
    // routine gets the count in m2, the table in m3, the output in m4, the inputs in m5 and m6,
    // the kernel in m7, and returns through m9.
    Result<void> emit_compute_run() {
        const ExchangeComputeRun& run = compute_runs_[run_index_];
        const compiler::LoweredComputeCommand* command =
            step_index_ + 1 < program_.steps.size()
                ? compute_command(program_.steps[step_index_ + 1])
                : nullptr;
        if (command == nullptr || command->input_addresses.size() != kernel_inputs) {
            return std::unexpected(RuntimeError::message(
                "compact exchange/compute run does not match the tile program"));
        }
        const auto iterations = checked_cast<u32>(run.iterations);
        if (!iterations)
            return std::unexpected(RuntimeError::integer_conversion());
        VUQ_TRY(code_.setzi(m2, *iterations));
        VUQ_TRY(code_.setzi(m3, run.table_address));
        VUQ_TRY(code_.setzi(m4, command->output_address));
        VUQ_TRY(code_.setzi(m5, command->input_addresses[0]));
        VUQ_TRY(code_.setzi(m6, command->input_addresses[1]));
        VUQ_TRY_ASSIGN(const u32 kernel, kernel_address(command->specialization.operation));
        VUQ_TRY(code_.setzi(m7, kernel));
        VUQ_TRY_ASSIGN(const u32 routine, symbol(symbols_, exchange_compute_run_symbol));
        VUQ_TRY(code_.call(routine, m9));
        // Twice a 32-bit count cannot overflow 64 bits; a run past the last
        // step would leave the walk out of step with the plan addresses.
        const u64 end = step_index_ + 2 * u64{*iterations};
        if (end > program_.steps.size()) {
            return std::unexpected(RuntimeError::message(
                "compact exchange/compute run does not match the tile program"));
        }
        // Each iteration covers one Exchange and one Compute step and so one plan address: a run
        // at step 4 with 3 iterations ends at step 10 after consuming 3 addresses.
        plan_index_ += *iterations;
        step_index_ = end;
        ++run_index_;
        return {};
    }

    // Steps that are neither Exchange nor Compute emit no code of their own, but still get their
    // after-step sample when the profile asks for one.
    Result<void> emit_step() {
        const compiler::LoweredTileStep& step = program_.steps[step_index_];
        if (const auto* exchange = step.exchange()) {
            VUQ_TRY(emit_exchange(!exchange->inactive()));
        } else if (const compiler::LoweredComputeCommand* command = compute_command(step)) {
            VUQ_TRY(emit_compute(*command));
        }
        VUQ_TRY(emit_next_cycle_sample(code_, symbols_, flag(&ProfileCode::after_step)));
        ++step_index_;
        return {};
    }

    // Words in order: the sync word, the optional after-sync sample, for an active exchange the
    // barrier call returning through m7, then the call of this step's plan returning through m10.
    // Plan addresses are used in step order.
    Result<void> emit_exchange(bool active) {
        code_.instruction(exchange::entry_sync_word);
        VUQ_TRY(emit_next_cycle_sample(code_, symbols_, flag(&ProfileCode::after_sync)));
        if (active)
            VUQ_TRY(code_.call(worker_barrier_, m7));
        if (plan_index_ >= plan_addresses_.size()) {
            return std::unexpected(RuntimeError::message("missing exchange plan address"));
        }
        VUQ_TRY(code_.call(plan_addresses_[plan_index_++], m10));
        return {};
    }

    // Registers follow the calling convention: m2 output, m3 and m4 inputs, then one argument per
    // register from m5, so three arguments go to m5, m6 and m7 and the limit of five ends at m9.
    // The kernel returns through m10.
    Result<void> emit_compute(const compiler::LoweredComputeCommand& command) {
        const std::string& operation = command.specialization.operation;
        if (command.input_addresses.size() != kernel_inputs) {
            return std::unexpected(RuntimeError::message(
                fmt::format("kernel {} on tile {} has {} inputs; the current ABI requires two",
                            operation, program_.tile, command.input_addresses.size())));
        }
        VUQ_TRY_ASSIGN(const u32 kernel, kernel_address(operation));
        VUQ_TRY(code_.setzi(m2, command.output_address));
        VUQ_TRY(code_.setzi(m3, command.input_addresses[0]));
        VUQ_TRY(code_.setzi(m4, command.input_addresses[1]));
        if (command.arguments.size() > max_kernel_arguments) {
            return std::unexpected(
                RuntimeError::message("kernel scalar arguments exceed the register ABI"));
        }
        for (usize i = 0; i < command.arguments.size(); ++i) {
            VUQ_TRY(code_.setzi(static_cast<u8>(m5 + i), command.arguments[i]));
        }
        VUQ_TRY(code_.call(kernel, m10));
        return {};
    }

    // A tile calls few kernels, most often the same one step after step: the
    // last kernel found is remembered.
    Result<u32> kernel_address(std::string_view operation) {
        // The cached name is a view into the command's operation string, which belongs to the
        // program the walk reads and so outlives the cache; a different operation replaces the
        // entry.
        if (!kernel_ || kernel_->first != operation) {
            VUQ_TRY_ASSIGN(const u32 address, symbol(symbols_, kernel_symbol(operation)));
            kernel_.emplace(operation, address);
        }
        return kernel_->second;
    }

    TileCode& code_;
    const compiler::LoweredTileProgram& program_;
    const SymbolMap& symbols_;
    std::span<const u32> plan_addresses_;
    std::span<const ExchangeComputeRun> compute_runs_;
    std::span<const StaticTemplatePlan> templates_;
    const ProfileCode* profile_;
    u32 worker_barrier_;

    // Index of the next unused plan address; it moves once per Exchange step, whether emitted,
    // skipped under a template or covered by a compact run.
    usize plan_index_ = 0;
    usize step_index_ = 0;
    // Runs must be listed in step order: only the run at this index is compared with the current
    // step, and template plans likewise by the start of their first instance.
    usize run_index_ = 0;
    usize template_index_ = 0;
    std::vector<TemplateCall> template_calls_;
    std::optional<std::pair<std::string_view, u32>> kernel_;
};

// With a profile, both boundary lists need one flag per step, which flag() relies on for indexing.
// Templates are refused because the template path emits no per-step samples.
Result<void> check_profile(const compiler::LoweredTileProgram& program, const ProfileCode* profile,
                           std::span<const StaticTemplatePlan> templates) {
    if (profile == nullptr)
        return {};
    const usize steps = program.steps.size();
    if (profile->after_sync.size() != steps || profile->after_step.size() != steps) {
        return std::unexpected(
            RuntimeError::message("profile boundary count differs from tile step count"));
    }
    if (!templates.empty()) {
        return std::unexpected(RuntimeError::message("profiled code cannot use static templates"));
    }
    return {};
}

// Decides whether the exchange prologue is emitted; an Exchange step counts only when it is not
// inactive.
bool has_active_exchange(const compiler::LoweredTileProgram& program) {
    return std::ranges::any_of(program.steps, [](const compiler::LoweredTileStep& step) {
        return step.exchange() != nullptr && !step.exchange()->inactive();
    });
}

// Writes the special registers the exchange needs before the first active
// exchange; m15 holds the delta register value the runtime set up.
Result<void> emit_exchange_prologue(TileCode& code) {
    // m8 is overwritten with 1 here and not restored.
    VUQ_TRY(code.put_special(167, m15));
    VUQ_TRY(code.put_special(164, m15));
    VUQ_TRY(code.setzi(m8, 1));
    VUQ_TRY(code.put_special(166, m8));
    return {};
}

// Stubs and bodies after the completion jump, then the body calls of the walk.
Result<void> emit_templates(TileCode& code, const SymbolMap& symbols,
                            std::span<const StaticTemplatePlan> templates,
                            std::span<const TemplateCall> calls, u32 worker_barrier,
                            u32 generated_base) {
    // Three stubs come first, each address taken from the word count just before it: inactive
    // (activity 0), active (1), and one that reads the activity from the record.
    TemplateStubs stubs;
    VUQ_TRY_ASSIGN(stubs.inactive, generated_address(generated_base, code.words.size()));
    VUQ_TRY(emit_static_template_exchange(code, worker_barrier, generated_base, false));
    VUQ_TRY_ASSIGN(stubs.active, generated_address(generated_base, code.words.size()));
    VUQ_TRY(emit_static_template_exchange(code, worker_barrier, generated_base, true));
    VUQ_TRY_ASSIGN(stubs.from_record, generated_address(generated_base, code.words.size()));
    VUQ_TRY(emit_static_template_exchange(code, worker_barrier, generated_base, std::nullopt));

    // Bodies follow in plan order; body_starts[i] is the word index of plan i's body, which the
    // placeholders find by template index.
    std::vector<usize> body_starts;
    body_starts.reserve(templates.size());
    for (const StaticTemplatePlan& plan : templates) {
        body_starts.push_back(code.words.size());
        VUQ_TRY(emit_static_template_body(code, plan, symbols, stubs, generated_base));
    }
    // Each placeholder is overwritten in place with a call of its body returning through m9; one
    // word replaces one word, so no address shifts.
    for (const TemplateCall& call : calls) {
        VUQ_TRY_ASSIGN(const u32 body,
                       generated_address(generated_base, body_starts[call.template_index]));
        VUQ_TRY_ASSIGN(code.words[call.word], exchange::encode_call_m_immediate(m9, body));
    }
    return {};
}

}  // namespace

Result<std::vector<u8>> emit(const compiler::LoweredTileProgram& program, const SymbolMap& symbols,
                             std::span<const u32> plan_addresses,
                             std::span<const ExchangeComputeRun> compute_runs,
                             std::span<const StaticTemplatePlan> templates, const HostCode& host,
                             const ProfileCode* profile, u32 generated_base) {
    // A mismatched profile, or a profile together with templates, fails before any word is
    // emitted.
    VUQ_TRY(check_profile(program, profile, templates));

    TileCode code;
    // Looked up whether or not the program has exchanges, so a symbol map without the barrier
    // fails every emission.
    VUQ_TRY_ASSIGN(const u32 worker_barrier, symbol(symbols, worker_barrier_symbol));
    VUQ_TRY(emit_host_phases(code, symbols, host.inputs, host.run_state));
    if (has_active_exchange(program))
        VUQ_TRY(emit_exchange_prologue(code));
    if (profile != nullptr)
        VUQ_TRY(emit_cycle_sample(code, symbols, profile->initial));

    StepWalk walk(code, program, symbols, plan_addresses, compute_runs, templates, profile,
                  worker_barrier);
    VUQ_TRY(walk.run());

    // The closing sample is optional even with a profile and is taken before the host output
    // phases.
    if (profile != nullptr && profile->aggregate_end) {
        VUQ_TRY(emit_cycle_sample(code, symbols, *profile->aggregate_end));
    }
    VUQ_TRY(emit_host_phases(code, symbols, host.outputs, host.run_state));
    VUQ_TRY_ASSIGN(const u32 complete, symbol(symbols, complete_symbol));
    VUQ_TRY(code.jump(complete));

    // Template code goes after the completion jump, where straight-line execution never falls into
    // it. `generated_base` must be the address of the first word, since stub, body and branch
    // targets are computed from it: with base 0x2000 a body at word 40 is called at 0x20A0.
    if (!templates.empty()) {
        VUQ_TRY(emit_templates(code, symbols, templates, walk.template_calls(), worker_barrier,
                               generated_base));
    }
    return words_to_le_bytes(code.words);
}

}  // namespace vuq::runtime::static_codegen
