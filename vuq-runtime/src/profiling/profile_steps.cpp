#include "vuq/runtime/profiling/profile_steps.hpp"

#include <algorithm>
#include <cassert>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "vuq/exchange/instructions.hpp"
#include "vuq/runtime/codegen/static_templates.hpp"
#include "vuq/support/hex.hpp"

namespace vuq::runtime {

namespace {

using compiler::KernelCommand;
using compiler::LoweredComputeCommand;
using compiler::LoweredTileProgram;
using compiler::LoweredTileStep;
using compiler::OpId;
using compiler::Phase;
using compiler::Schedule;
using compiler::SpecializationKey;
using package::ProfileMetadata;
using package::ProfileStep;
using package::ProfileStepKind;

// Step indices are machine words; the profile records keep their low 32 bits.
u32 low32(u64 value) {
    return static_cast<u32>(value);
}

std::string shape_text(const std::vector<u64>& shape) {
    return fmt::format("{}", fmt::join(shape, "x"));
}

std::string bool_text(bool value) {
    return value ? "true" : "false";
}

ProfileMetadata profile_metadata(std::string name, std::string value) {
    return {std::move(name), std::move(value)};
}

template <typename T>
requires std::is_integral_v<T> ProfileMetadata profile_metadata(std::string name, T value) {
    return {std::move(name), fmt::format("{}", value)};
}

std::string label_or(const compiler::KernelMetadata::View& metadata, std::string_view fallback) {
    const auto label = metadata.find("label");
    return std::string(label != metadata.end() ? std::string_view(label->second) : fallback);
}

const Phase* phase_at(const Schedule& schedule, u64 phase) {
    return phase < schedule.phases.size() ? &schedule.phases[phase] : nullptr;
}

std::span<const KernelCommand> compute_commands(const Schedule& schedule, u64 phase) {
    const Phase* found = phase_at(schedule, phase);
    if (found == nullptr || found->compute() == nullptr)
        return {};
    return found->compute()->commands;
}

ProfileStep compute_profile_step(u32 local_index, const LoweredComputeCommand& command) {
    const SpecializationKey& key = command.specialization;
    ProfileStep step;
    step.local_index = local_index;
    step.phase = low32(command.phase);
    step.kind = ProfileStepKind::Compute;
    step.kernel = key.operation;
    const compiler::KernelMetadata::View command_metadata = command.metadata.view();
    if (command_metadata.contains("label"))
        step.operation = command_metadata.at("label");
    else if (key.role.empty())
        step.operation = key.operation;
    else
        step.operation = fmt::format("{} ({})", key.operation, key.role);

    auto& metadata = step.metadata;
    metadata.push_back(profile_metadata("role", key.role));
    metadata.push_back(profile_metadata("shape", shape_text(key.shape)));
    metadata.push_back(profile_metadata("worker_count", key.worker_count));
    metadata.push_back(profile_metadata("alignment", key.alignment));
    metadata.push_back(profile_metadata("output_tensor", command.output.value));
    metadata.push_back(profile_metadata("output_address", hex_address(command.output_address)));
    const usize inputs = std::min(command.inputs.size(), command.input_addresses.size());
    for (usize i = 0; i < inputs; ++i) {
        metadata.push_back(
            profile_metadata(fmt::format("input_{}_tensor", i), command.inputs[i].value));
        metadata.push_back(profile_metadata(fmt::format("input_{}_address", i),
                                            hex_address(command.input_addresses[i])));
    }
    for (usize i = 0; i < command.arguments.size(); ++i)
        metadata.push_back(profile_metadata(fmt::format("argument_{}", i), command.arguments[i]));
    for (const auto& [name, value] : command_metadata)
        metadata.push_back(profile_metadata(name, value));
    return step;
}

// The entries of the first command's metadata, label aside, on which every
// command of the phase agrees.
void append_common_metadata(std::vector<ProfileMetadata>& metadata,
                            std::span<const KernelCommand> commands) {
    std::vector<compiler::KernelMetadata::View> views;
    views.reserve(commands.size());
    for (const KernelCommand& command : commands)
        views.push_back(command.metadata.view());
    for (const auto& [name, value] : views.front()) {
        if (name == "label")
            continue;
        const bool common =
            std::ranges::all_of(views, [&](const compiler::KernelMetadata::View& view) {
                const auto found = view.find(name);
                return found != view.end() && found->second == value;
            });
        if (common)
            metadata.push_back(profile_metadata(name, value));
    }
}

ProfileStep idle_compute_profile_step(const Schedule& schedule, u32 local_index, OpId op,
                                      u64 phase) {
    ProfileStep step;
    step.local_index = local_index;
    step.phase = low32(phase);
    step.kind = ProfileStepKind::Idle;
    step.metadata.push_back(profile_metadata("active", bool_text(false)));

    const auto commands = compute_commands(schedule, phase);
    if (commands.empty()) {
        step.operation = fmt::format("idle compute op {}", op);
        return step;
    }
    const SpecializationKey& key = commands.front().specialization;
    step.operation = fmt::format("idle during {} ({})", key.operation, key.role);
    step.metadata.push_back(profile_metadata("scheduled_kernel", key.operation));
    step.metadata.push_back(profile_metadata("scheduled_role", key.role));
    step.metadata.push_back(profile_metadata("scheduled_shape", shape_text(key.shape)));
    append_common_metadata(step.metadata, commands);
    return step;
}

ProfileStep phase_compute_profile_step(const Schedule& schedule, u16 tile, u32 local_index,
                                       u64 phase) {
    const Phase* found = phase_at(schedule, phase);
    assert(found != nullptr && found->compute() != nullptr && "expected a compute phase");
    const auto& compute = *found->compute();

    std::vector<const KernelCommand*> active;
    for (const auto& command : compute.commands) {
        if (command.tile == tile)
            active.push_back(&command);
    }
    if (active.empty())
        return idle_compute_profile_step(schedule, local_index, compute.op, phase);

    const KernelCommand& first = *active.front();
    const SpecializationKey& key = first.specialization;
    ProfileStep step;
    step.local_index = local_index;
    step.phase = low32(phase);
    step.kind = ProfileStepKind::Compute;
    step.kernel = key.operation;
    const compiler::KernelMetadata::View first_metadata = first.metadata.view();
    step.operation = label_or(first_metadata, key.operation);
    step.metadata.push_back(profile_metadata("role", key.role));
    step.metadata.push_back(profile_metadata("shape", shape_text(key.shape)));
    step.metadata.push_back(profile_metadata("worker_count", key.worker_count));
    step.metadata.push_back(profile_metadata("active_commands", active.size()));
    for (const auto& [name, value] : first_metadata) {
        if (name != "label")
            step.metadata.push_back(profile_metadata(name, value));
    }
    return step;
}

// The command the exchange feeds: the tile's own in the next compute phase,
// else that phase's first command of any tile.
const KernelCommand* next_command(const Schedule& schedule, u16 tile, u64 phase) {
    if (phase == std::numeric_limits<u64>::max())
        return nullptr;
    const auto commands = compute_commands(schedule, phase + 1);
    if (commands.empty())
        return nullptr;
    for (const auto& command : commands) {
        if (command.tile == tile)
            return &command;
    }
    return &commands.front();
}

ProfileStep exchange_profile_step(const Schedule& schedule, u16 tile, u32 local_index, u64 phase,
                                  u64 epoch, bool active) {
    std::vector<compiler::Transfer> sends;
    std::vector<compiler::Transfer> receives;
    if (const Phase* found = phase_at(schedule, phase); found && found->exchange()) {
        for (const auto& transfer : found->exchange()->transfers) {
            if (transfer.source_tile == tile)
                sends.push_back(transfer);
            if (transfer.destination_tile == tile)
                receives.push_back(transfer);
        }
    }
    u64 send_bytes = 0;
    for (const auto& send : sends)
        send_bytes += send.bytes;
    u64 receive_bytes = 0;
    for (const auto& receive : receives)
        receive_bytes += receive.bytes;

    ProfileStep step;
    step.local_index = local_index;
    step.phase = low32(phase);
    step.epoch = low32(epoch);
    step.kind = ProfileStepKind::Exchange;

    auto& metadata = step.metadata;
    metadata.push_back(profile_metadata("active", bool_text(active)));
    metadata.push_back(profile_metadata("send_count", sends.size()));
    metadata.push_back(profile_metadata("receive_count", receives.size()));
    metadata.push_back(profile_metadata("send_bytes", send_bytes));
    metadata.push_back(profile_metadata("receive_bytes", receive_bytes));
    for (usize i = 0; i < sends.size(); ++i) {
        metadata.push_back(
            profile_metadata(fmt::format("send_{}", i),
                             fmt::format("tensor={},destination_tile={},bytes={}", sends[i].tensor,
                                         sends[i].destination_tile, sends[i].bytes)));
    }
    for (usize i = 0; i < receives.size(); ++i) {
        metadata.push_back(
            profile_metadata(fmt::format("receive_{}", i),
                             fmt::format("tensor={},source_tile={},bytes={}", receives[i].tensor,
                                         receives[i].source_tile, receives[i].bytes)));
    }

    const KernelCommand* next = next_command(schedule, tile, phase);
    if (next == nullptr) {
        step.operation = fmt::format("exchange phase {}", phase);
        return step;
    }
    const SpecializationKey& key = next->specialization;
    step.operation = fmt::format("exchange for {} ({})", key.operation, key.role);
    metadata.push_back(profile_metadata("next_kernel", key.operation));
    metadata.push_back(profile_metadata("next_role", key.role));
    for (const auto& [name, value] : next->metadata.view()) {
        if (name != "label")
            metadata.push_back(profile_metadata(fmt::format("next_{}", name), value));
    }
    return step;
}

ProfileStep synchronization_profile_step(const Schedule& schedule, u16 tile, u32 local_index,
                                         u64 phase, u64 epoch, bool active) {
    ProfileStep exchange = exchange_profile_step(schedule, tile, local_index, phase, epoch, active);
    ProfileStep step;
    step.local_index = exchange.local_index;
    step.phase = exchange.phase;
    step.epoch = exchange.epoch;
    step.kind = ProfileStepKind::Synchronization;
    step.operation = fmt::format("sync before {}", exchange.operation);
    step.kernel = std::move(exchange.kernel);
    for (auto& entry : exchange.metadata) {
        if (entry.name == "active" || entry.name == "next_kernel" || entry.name == "next_role" ||
            entry.name.starts_with("next_layer"))
            step.metadata.push_back(std::move(entry));
    }
    return step;
}

// Keeps the totals and what the next kernel is; drops the per-transfer entries.
void compact_exchange_profile(ProfileStep& step) {
    std::erase_if(step.metadata, [](const ProfileMetadata& entry) {
        const std::string_view name = entry.name;
        const bool kept = name == "active" || name == "send_count" || name == "receive_count" ||
                          name == "send_bytes" || name == "receive_bytes" ||
                          name.starts_with("next_");
        return !kept;
    });
}

void append_exchange_profile(const Schedule& schedule, const LoweredTileProgram& program,
                             ProfileSteps& out, usize index, bool compact) {
    const auto* exchange = program.steps[index].exchange();
    assert(exchange != nullptr && "expected a lowered exchange step");
    if (exchange == nullptr)
        return;
    const auto& row = exchange->row;
    const bool active =
        row == nullptr || row->empty() || row->front() != exchange::inactive_exchange_marker;

    const u32 local_index = low32(out.steps.size());
    out.steps.push_back(synchronization_profile_step(schedule, program.tile, local_index,
                                                     exchange->phase, exchange->epoch, active));
    out.boundaries[index].after_sync = true;

    ProfileStep step = exchange_profile_step(schedule, program.tile, local_index + 1,
                                             exchange->phase, exchange->epoch, active);
    if (compact)
        compact_exchange_profile(step);
    out.steps.push_back(std::move(step));
    out.boundaries[index].after_step = true;
}

void step_profile(const Schedule& schedule, const LoweredTileProgram& program, ProfileSteps& out) {
    for (usize s = 0; s < program.steps.size(); ++s) {
        const LoweredTileStep& lowered = program.steps[s];
        const u32 local_index = low32(out.steps.size());
        if (lowered.exchange() != nullptr) {
            append_exchange_profile(schedule, program, out, s, false);
            continue;
        }
        if (const auto* compute = lowered.compute()) {
            out.steps.push_back(compute_profile_step(local_index, compute->command));
        } else {
            const auto* idle = lowered.idle_compute();
            out.steps.push_back(
                idle_compute_profile_step(schedule, local_index, idle->op, idle->phase));
        }
        out.boundaries[s].after_step = true;
    }
}

// One interval per run of lowered steps of one phase: the whole compute run,
// or each exchange epoch's sync and transfer.
void phase_profile(const Schedule& schedule, const LoweredTileProgram& program, ProfileSteps& out) {
    const auto& steps = program.steps;
    usize start = 0;
    while (start < steps.size()) {
        const u64 phase = static_codegen::step_phase(steps[start]);
        usize end = start + 1;
        while (end < steps.size() && static_codegen::step_phase(steps[end]) == phase)
            ++end;

        if (steps[start].exchange() == nullptr) {
            out.steps.push_back(
                phase_compute_profile_step(schedule, program.tile, low32(out.steps.size()), phase));
            out.boundaries[end - 1].after_step = true;
        } else {
            for (usize s = start; s < end; ++s) {
                assert(steps[s].exchange() != nullptr && "one phase lowered to mixed step kinds");
                append_exchange_profile(schedule, program, out, s, true);
            }
        }
        start = end;
    }
}

}  // namespace

std::string_view ProfileGranularity::name() const {
    switch (value_) {
        case Graph:
            return "Graph";
        case Phase:
            return "Phase";
        case Step:
            return "Step";
    }
    return "Phase";
}

ProfileSteps profile_steps(const compiler::Schedule& schedule,
                           const compiler::LoweredTileProgram& program,
                           ProfileGranularity granularity) {
    ProfileSteps out;
    out.boundaries.resize(program.steps.size());
    switch (granularity.value()) {
        case ProfileGranularity::Graph:
            break;
        case ProfileGranularity::Step:
            step_profile(schedule, program, out);
            break;
        case ProfileGranularity::Phase:
            phase_profile(schedule, program, out);
            break;
    }
    return out;
}

}  // namespace vuq::runtime
