// Static template planning. Instances are compared phase by phase (relative to
// each instance's first phase): a phase is an exchange phase in every instance
// with the same number of epochs, or a compute phase in every instance. Values
// equal in all instances stay in the body; the rest go into each instance's
// record in a fixed order that the body reads back through its cursor.
#include <cassert>
#include <map>

#include <fmt/format.h>

#include "codegen/static_codegen_internal.hpp"
#include "vuq/runtime/codegen/static_runtime_symbols.hpp"
#include "vuq/runtime/codegen/static_templates.hpp"
#include "vuq/support/checked.hpp"
#include "vuq/support/try.hpp"

namespace vuq::runtime::static_codegen {

namespace {

// Formats the arguments into a plain message error, so each planning check below can fail with a
// readable text.
template <typename... Args>
RuntimeError failure(fmt::format_string<Args...> format, Args&&... args) {
    return RuntimeError::message(fmt::format(format, std::forward<Args>(args)...));
}

// What planning knows of one Exchange step.
struct ExchangePlan {
    // Absent when the step is not an Exchange step, or when `plan_addresses` ran out before this
    // Exchange step.
    std::optional<u32> address;
    // Absent for non-Exchange steps, when `plan_patches` ran out, or when the entry given for this
    // step was itself empty.
    std::optional<StaticPlanPatch> patch;
};

// Plan address and patch of every step (meaningful for Exchange steps only).
Result<std::vector<ExchangePlan>> assign_exchange_plans(
    const compiler::LoweredTileProgram& program, std::span<const u32> plan_addresses,
    std::span<const std::optional<StaticPlanPatch>> plan_patches) {
    // The n-th Exchange step in step order takes entry n of each span. For example, steps
    // [compute, exchange, exchange] with two addresses give steps 1 and 2 the addresses 0 and 1,
    // and leave step 0 empty.
    std::vector<ExchangePlan> by_step(program.steps.size());
    usize next_address = 0;
    usize next_patch = 0;
    for (usize s = 0; s < program.steps.size(); ++s) {
        if (program.steps[s].exchange() == nullptr)
            continue;
        if (next_address < plan_addresses.size())
            by_step[s].address = plan_addresses[next_address++];
        if (next_patch < plan_patches.size())
            by_step[s].patch = plan_patches[next_patch++];
    }
    // Entries left over mean there were more plans than Exchange steps. Too few entries is caught
    // later instead, when an exchange step without an address is planned.
    if (next_address != plan_addresses.size()) {
        return std::unexpected(failure("unused exchange plan while planning static templates"));
    }
    if (next_patch != plan_patches.size()) {
        return std::unexpected(
            failure("unused exchange plan patch while planning static templates"));
    }
    return by_step;
}

// The body step of the `index`-th compute command of one relative phase.
// `commands` holds each instance's commands of that phase in order; the
// records of the instances grow by the words the step reads.
Result<StaticTemplateStep> plan_template_compute_step(
    std::span<const std::vector<const compiler::LoweredComputeCommand*>> commands, usize index,
    std::span<StaticTemplateRecord> records, std::string_view name, u64 relative_phase) {
    // The instances that have an `index`-th command in this phase, in instance order.
    std::vector<const compiler::LoweredComputeCommand*> active;
    for (const auto& instance : commands) {
        if (index < instance.size())
            active.push_back(instance[index]);
    }
    // The planner asks only for indices below the largest command count, with
    // one record per instance.
    assert(!active.empty() && records.size() == commands.size());
    // The first instance that has this command is the reference that every other instance is
    // compared with.
    const compiler::LoweredComputeCommand& first = *active.front();
    // Operands are compared position by position below, so every instance must have the same input
    // and argument counts.
    for (const auto* command : active) {
        if (command->input_addresses.size() != first.input_addresses.size() ||
            command->arguments.size() != first.arguments.size()) {
            return std::unexpected(failure("template {} changes compute ABI in phase {} call {}",
                                           name, relative_phase, index));
        }
    }
    // The operand order is the output, then the inputs, then the arguments. Position k of
    // `dynamic_operands` and the record words follow this same order.
    const auto operands_of = [](const compiler::LoweredComputeCommand& command) {
        std::vector<u32> operands{command.output_address};
        operands.insert(operands.end(), command.input_addresses.begin(),
                        command.input_addresses.end());
        operands.insert(operands.end(), command.arguments.begin(), command.arguments.end());
        return operands;
    };

    StaticTemplateStep::Compute step;
    step.operation = first.specialization.operation;
    step.operands = operands_of(first);
    step.dynamic_operands.assign(step.operands.size(), false);
    // The step is conditional when some instance lacks this command. For example, with command
    // counts 2, 2 and 1, the step for index 1 has two active instances out of three, so it is
    // conditional.
    step.conditional = active.size() < commands.size();
    for (const auto* command : active) {
        const std::vector<u32> operands = operands_of(*command);
        for (usize k = 0; k < operands.size(); ++k) {
            // One differing instance is enough to move an operand position into the record. From
            // then on, every instance stores a word for it, including the instances that match the
            // first.
            if (operands[k] != step.operands[k])
                step.dynamic_operands[k] = true;
        }
        if (command->specialization.operation != step.operation)
            step.dynamic_kernel = true;
    }
    // A kernel address taken from the record waits in m8 until the call, and
    // m8 carries argument 3, so such a step can pass at most three arguments.
    const usize argument_limit = step.dynamic_kernel ? 3 : max_kernel_arguments;
    // The command must have exactly `kernel_inputs` inputs, while the arguments may number up to
    // the limit.
    if (first.input_addresses.size() != kernel_inputs || first.arguments.size() > argument_limit) {
        return std::unexpected(
            failure("template {} has unsupported compute ABI in phase {} call {}", name,
                    relative_phase, index));
    }

    // Each instance's record receives, in order: a presence word if the step is conditional, the
    // kernel symbol if the kernel differs, and then the dynamic operands in operand order. This
    // gives every record the same word count for this step, which the body's cursor depends on.
    for (usize i = 0; i < commands.size(); ++i) {
        const bool present = index < commands[i].size();
        // An instance without this command borrows the first command's operands, so it still
        // writes filler words at the dynamic positions.
        const compiler::LoweredComputeCommand& command = present ? *commands[i][index] : first;
        StaticTemplateRecord& record = records[i];
        if (step.conditional)
            record.push_back(StaticTemplateRecordWord::word(present ? 1 : 0));
        if (step.dynamic_kernel) {
            record.push_back(present ? StaticTemplateRecordWord::symbol(
                                           kernel_symbol(command.specialization.operation))
                                     : StaticTemplateRecordWord::word(0));
        }
        const std::vector<u32> operands = operands_of(command);
        for (usize k = 0; k < operands.size(); ++k) {
            if (step.dynamic_operands[k])
                record.push_back(StaticTemplateRecordWord::word(operands[k]));
        }
    }
    return StaticTemplateStep{std::move(step)};
}

// Builds one template body (`steps_`) and one record per instance (`records_`). Both grow together
// as each phase is planned, so the order in which `plan_phase` is called fixes the order in which
// the body reads record words. Call `take_records` and `take_steps` once, after the last phase.
class TemplatePlanner {
  public:
    TemplatePlanner(const compiler::LoweredTileProgram& program,
                    std::span<const ExchangePlan> exchange_plans,
                    const StaticTemplateRegion& region, std::span<const IndexRange> instance_steps)
        : program_(program),
          exchange_plans_(exchange_plans),
          region_(region),
          records_(instance_steps.size()) {
        // Each instance's steps by relative phase, in step order.
        by_phase_.resize(instance_steps.size());
        for (usize i = 0; i < instance_steps.size(); ++i) {
            // A step's relative phase is its phase minus its instance's first phase. For example,
            // if an instance starts at phase 10, a step in phase 12 falls under relative phase 2.
            const u64 first_phase = region.phase_instances[i].start;
            for (u64 s = instance_steps[i].start; s < instance_steps[i].end; ++s) {
                by_phase_[i][step_phase(program.steps[s]) - first_phase].push_back(s);
            }
        }
    }

    // Decides whether relative phase `r` is an exchange phase or a compute phase. An instance with
    // no steps in the phase rules out an exchange phase. If no instance has steps at all,
    // `no_exchange` stays true and the phase is planned as a compute phase. Mixing exchange and
    // non-exchange steps, within one instance or across instances, is an error.
    Result<void> plan_phase(u64 r) {
        std::vector<std::span<const usize>> phase_steps;
        bool all_exchange = true;
        bool no_exchange = true;
        for (const auto& instance : by_phase_) {
            const auto found = instance.find(r);
            std::span<const usize> steps;
            if (found != instance.end())
                steps = found->second;
            if (steps.empty())
                all_exchange = false;
            for (const usize s : steps) {
                const bool exchange = program_.steps[s].exchange() != nullptr;
                all_exchange = all_exchange && exchange;
                no_exchange = no_exchange && !exchange;
            }
            phase_steps.push_back(steps);
        }
        if (all_exchange)
            return plan_exchange_phase(phase_steps, r);
        if (no_exchange)
            return plan_compute_phase(phase_steps, r);
        return std::unexpected(
            failure("template {} changes phase kind in phase {}", region_.name, r));
    }

    // Both take functions move the vectors out, leaving the planner empty.
    std::vector<StaticTemplateRecord> take_records() { return std::move(records_); }
    std::vector<StaticTemplateStep> take_steps() { return std::move(steps_); }

  private:
    // Every instance must have the same number of exchange steps in the phase. Epoch e pairs the
    // e-th exchange step of all instances into one body step.
    Result<void> plan_exchange_phase(std::span<const std::span<const usize>> phase_steps, u64 r) {
        const usize epochs = phase_steps.front().size();
        for (const auto& steps : phase_steps) {
            if (steps.size() != epochs) {
                return std::unexpected(failure(
                    "template {} changes exchange epoch count in phase {}", region_.name, r));
            }
        }
        for (usize e = 0; e < epochs; ++e) {
            std::vector<usize> epoch_steps;
            for (const auto& steps : phase_steps)
                epoch_steps.push_back(steps[e]);
            VUQ_TRY(plan_exchange_step(epoch_steps));
        }
        return {};
    }

    // Valid only for Exchange steps, because it dereferences `exchange()` without a check.
    bool active(usize step) const { return !program_.steps[step].exchange()->inactive(); }

    // The first instance sets the static activity, and any difference makes activity a record
    // word. The sender offset is taken from the first patched instance and becomes dynamic if any
    // patched instance has a different one. Per instance, the record gets the word address (only
    // if the offset is dynamic), then the instruction (only if any instance has a patch), then the
    // plan address, then the activity flag (only if activity is dynamic). Instances without a
    // patch write 0 in its place.
    Result<void> plan_exchange_step(std::span<const usize> epoch_steps) {
        StaticTemplateStep::Exchange step;
        step.active = active(epoch_steps.front());
        for (const usize s : epoch_steps) {
            step.dynamic_active = step.dynamic_active || active(s) != step.active;
            const auto& patch = exchange_plans_[s].patch;
            if (!patch)
                continue;
            if (!step.sender_word_offset) {
                step.sender_word_offset = patch->word_offset;
            } else if (patch->word_offset != *step.sender_word_offset) {
                step.dynamic_sender_offset = true;
            }
        }
        for (usize i = 0; i < epoch_steps.size(); ++i) {
            const ExchangePlan& plan = exchange_plans_[epoch_steps[i]];
            StaticTemplateRecord& record = records_[i];
            if (step.sender_word_offset) {
                if (step.dynamic_sender_offset) {
                    record.push_back(
                        StaticTemplateRecordWord::word(plan.patch ? plan.patch->word_address : 0));
                }
                record.push_back(
                    StaticTemplateRecordWord::word(plan.patch ? plan.patch->instruction : 0));
            }
            // This happens when there were fewer plan addresses than Exchange steps.
            if (!plan.address) {
                return std::unexpected(failure("template exchange has no plan address"));
            }
            record.push_back(StaticTemplateRecordWord::word(*plan.address));
            if (step.dynamic_active) {
                record.push_back(StaticTemplateRecordWord::word(active(epoch_steps[i]) ? 1 : 0));
            }
        }
        steps_.push_back({step});
        return {};
    }

    // Only compute commands count. Steps that yield none add nothing to an instance's list.
    Result<void> plan_compute_phase(std::span<const std::span<const usize>> phase_steps, u64 r) {
        std::vector<std::vector<const compiler::LoweredComputeCommand*>> commands;
        usize largest = 0;
        for (const auto& steps : phase_steps) {
            auto& instance = commands.emplace_back();
            for (const usize s : steps) {
                if (const auto* command = compute_command(program_.steps[s])) {
                    instance.push_back(command);
                }
            }
            largest = std::max(largest, instance.size());
        }
        // A phase without any compute command still gets one Idle body step.
        if (largest == 0) {
            steps_.push_back({StaticTemplateStep::Idle{}});
            return {};
        }
        // There is one body step per command index up to the longest instance. Shorter instances
        // make the later steps conditional.
        for (usize i = 0; i < largest; ++i) {
            VUQ_TRY_ASSIGN(StaticTemplateStep step,
                           plan_template_compute_step(commands, i, records_, region_.name, r));
            steps_.push_back(std::move(step));
        }
        return {};
    }

    const compiler::LoweredTileProgram& program_;
    std::span<const ExchangePlan> exchange_plans_;
    const StaticTemplateRegion& region_;
    // For each instance, a map from relative phase to that instance's step indices, in step order.
    std::vector<std::map<u64, std::vector<usize>>> by_phase_;
    std::vector<StaticTemplateRecord> records_;
    std::vector<StaticTemplateStep> steps_;
};

// Resolves each instance's phase range to a step range and checks the layout. The instances must
// start at or after `previous_end` and abut one another: for example, [0,4) followed by [4,8)
// passes, while [0,4) followed by [5,9) fails.
Result<std::vector<IndexRange>> map_instances(const compiler::LoweredTileProgram& program,
                                              const StaticTemplateRegion& region,
                                              u64 previous_end) {
    if (region.phase_instances.size() < 2) {
        return std::unexpected(failure("template {} requires at least two instances", region.name));
    }
    std::vector<IndexRange> instance_steps;
    for (const IndexRange& phases : region.phase_instances) {
        VUQ_TRY_ASSIGN(const IndexRange steps, phase_range_to_step_range(program, phases));
        instance_steps.push_back(steps);
    }
    bool ordered = instance_steps.front().start >= previous_end;
    for (usize i = 0; i + 1 < instance_steps.size(); ++i) {
        ordered = ordered && instance_steps[i].end == instance_steps[i + 1].start;
    }
    if (!ordered) {
        return std::unexpected(failure(
            "template {} instances must be ordered, contiguous, and non-overlapping", region.name));
    }
    // The planner walks relative phases 0 to the first instance's phase count, so every instance
    // must have that same, nonzero, number of phases.
    const u64 phase_count = region.phase_instances.front().size();
    bool equal = phase_count > 0;
    for (const IndexRange& phases : region.phase_instances) {
        equal = equal && phases.size() == phase_count;
    }
    if (!equal) {
        return std::unexpected(
            failure("template {} instances have different phase counts", region.name));
    }
    return instance_steps;
}

// Records follow one another from the cursor, each at the next multiple of 4.
Result<std::vector<u32>> place_records(std::span<const StaticTemplateRecord> records, u32& cursor) {
    // Each record starts at the cursor rounded up to 4, and the cursor is left just past the
    // record. For example, a cursor of 6 places a three-word record at 8 and moves the cursor to
    // 20. An empty record takes no space. Overflow of the alignment, the size or the end address
    // is an error.
    std::vector<u32> addresses;
    for (const StaticTemplateRecord& record : records) {
        const auto address = checked_align_up<u32>(cursor, 4);
        if (!address)
            return std::unexpected(failure("static template record address overflow"));
        const auto words = checked_cast<u32>(record.size());
        const auto size = words ? checked_mul<u32>(*words, 4) : std::nullopt;
        if (!size)
            return std::unexpected(failure("static template record size overflow"));
        const auto end = checked_add<u32>(*address, *size);
        if (!end)
            return std::unexpected(failure("static template record address overflow"));
        addresses.push_back(*address);
        cursor = *end;
    }
    return addresses;
}

}  // namespace

// Returns the phase of any step kind. A step that is neither an exchange nor a compute step is
// taken to be an idle compute step.
u64 step_phase(const compiler::LoweredTileStep& step) {
    if (const auto* exchange = step.exchange())
        return exchange->phase;
    if (const auto* compute = step.compute())
        return compute->command.phase;
    return step.idle_compute()->phase;
}

// The step range runs from the first step whose phase is at least `phases.start` to the first step
// whose phase is at least `phases.end`. Every step inside the range must lie within the phase
// range, and the range must not be empty. For example, step phases [0,0,1,2,2,3] with phases [1,3)
// give steps [2,5). Step phases [1,3,2] with phases [2,3) give an empty range and fail.
Result<IndexRange> phase_range_to_step_range(const compiler::LoweredTileProgram& program,
                                             IndexRange phases) {
    if (phases.start >= phases.end) {
        return std::unexpected(failure("static template phase range is empty"));
    }
    const auto& steps = program.steps;
    const auto first_at_least = [&](u64 phase) -> u64 {
        for (usize s = 0; s < steps.size(); ++s) {
            if (step_phase(steps[s]) >= phase)
                return s;
        }
        return steps.size();
    };
    const IndexRange range{first_at_least(phases.start), first_at_least(phases.end)};
    bool contiguous = range.start < range.end;
    for (u64 s = range.start; contiguous && s < range.end; ++s) {
        const u64 phase = step_phase(steps[s]);
        contiguous = phase >= phases.start && phase < phases.end;
    }
    if (!contiguous) {
        return std::unexpected(
            failure("static template phase range does not map to contiguous tile steps"));
    }
    return range;
}

// Exchange plans are assigned once and shared by all regions. Regions are planned in the given
// order. `previous_end` forces each region to begin at or after the step where the previous one
// ended. The records of all regions are placed one after another, starting at `cursor`.
Result<StaticTemplatePlans> plan_static_templates(
    const compiler::LoweredTileProgram& program, std::span<const u32> plan_addresses,
    std::span<const std::optional<StaticPlanPatch>> plan_patches,
    std::span<const StaticTemplateRegion> regions, u32 cursor) {
    VUQ_TRY_ASSIGN(const std::vector<ExchangePlan> exchange_plans,
                   assign_exchange_plans(program, plan_addresses, plan_patches));
    StaticTemplatePlans result{{}, cursor};
    u64 previous_end = 0;
    for (const StaticTemplateRegion& region : regions) {
        VUQ_TRY_ASSIGN(std::vector<IndexRange> instance_steps,
                       map_instances(program, region, previous_end));
        TemplatePlanner planner(program, exchange_plans, region, instance_steps);
        const u64 phase_count = region.phase_instances.front().size();
        for (u64 r = 0; r < phase_count; ++r)
            VUQ_TRY(planner.plan_phase(r));

        StaticTemplatePlan plan;
        plan.name = region.name;
        plan.records = planner.take_records();
        plan.steps = planner.take_steps();
        // The shared cursor advances here, so the next region's records follow this region's
        // records.
        VUQ_TRY_ASSIGN(plan.record_addresses, place_records(plan.records, result.cursor));
        previous_end = instance_steps.back().end;
        plan.instance_steps = std::move(instance_steps);
        result.plans.push_back(std::move(plan));
    }
    return result;
}

}  // namespace vuq::runtime::static_codegen
