/*
 * Turns one tile's lowered program into profile step records and sample flags. walk_profile is the
 * one walk of a program into timed intervals: BoundaryCounter replays it to set flags and count
 * steps, and TileSteps replays it to emit records, so both agree on number and order. TileSteps
 * reads shared per-phase data through the planner. lookup indexes transfers and commands by tile
 * on first use, idle_description caches what idle tiles of a compute phase report, and
 * next_command finds the command an exchange feeds. TileSteps also keeps its last exchange
 * description, so consecutive epochs of one phase share it.
 */
#include "profiling/profile_step_planner.hpp"

#include <algorithm>
#include <cassert>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "vuq/exchange/instructions.hpp"
#include "vuq/runtime/codegen/static_templates.hpp"
#include "vuq/support/hex.hpp"

namespace vuq::runtime {

namespace {

using compiler::KernelCommand;
using compiler::KernelMetadata;
using compiler::LoweredComputeCommand;
using compiler::LoweredTileProgram;
using compiler::LoweredTileStep;
using compiler::OpId;
using compiler::Phase;
using compiler::SpecializationKey;
using compiler::Transfer;
using package::ProfileMetadata;
using package::ProfileStep;
using package::ProfileStepKind;

// Step indices are machine words; the profile records keep their low 32 bits.
u32 low32(u64 value) {
    return static_cast<u32>(value);
}

std::string shape_text(const std::vector<u64>& shape) {
    // Joins the extents with "x": shape {2, 3, 4} gives "2x3x4", and an empty shape gives an empty
    // text.
    return fmt::format("{}", fmt::join(shape, "x"));
}

std::string decimal(u64 value) {
    // Plain base-10 digits, for example 4096 gives "4096".
    return fmt::format_int(value).str();
}

const char* bool_text(bool value) {
    return value ? "true" : "false";
}

template <typename Name, typename Value>
void add(std::vector<ProfileMetadata>& metadata, Name&& name, Value&& value) {
    // Builds the entry in place from the forwarded name and value, so callers can pass literals or
    // owned strings.
    metadata.emplace_back(std::forward<Name>(name), std::forward<Value>(value));
}

// `prefix` and the name of an entry of a command's metadata, sized when
// made: a layout keeps a million of these, and a text reserved after it is
// made gets room for at least 30 characters whatever it holds.
std::string prefixed_name(std::string_view prefix, std::string_view name) {
    // The text is allocated at its final length once, then both parts are copied in. For example,
    // "next_" and "layer" make the 10-character "next_layer".
    std::string prefixed(prefix.size() + name.size(), '\0');
    prefix.copy(prefixed.data(), prefix.size());
    name.copy(prefixed.data() + prefix.size(), name.size());
    return prefixed;
}

// Compares against prefix plus name without building the joined text. The lengths must match
// exactly, so starts_with and ends_with together pin both parts. "next_layer" matches "next_" and
// "layer" because 10 = 5 + 5.
bool has_name(const ProfileMetadata& entry, std::string_view prefix, std::string_view name) {
    const std::string_view given = entry.name;
    return given.size() == prefix.size() + name.size() && given.starts_with(prefix) &&
           given.ends_with(name);
}

// Appends, as `prefix` and its name, every entry of `kernel` that `chosen`
// (a bool(std::string_view name), called once per entry in order) picks,
// but for one whose name an entry already in `metadata` has: a step gives
// each name once, as the profile reader demands, and its own entries come
// first and stay. A command's metadata names each entry once, so the
// entries appended need no comparing with one another. Only an appended
// entry's value is read, since reading one of the planner's metadata writes
// its text out.
template <typename Chosen>
void add_kernel_entries(std::vector<ProfileMetadata>& metadata, const KernelMetadata& kernel,
                        std::string_view prefix, Chosen&& chosen) {
    // Only the entries present before this call are compared; entries appended inside the loop are
    // left out of the search.
    const usize own = metadata.size();
    for (auto entry = kernel.begin(); entry != kernel.end(); ++entry) {
        const std::string_view name = entry.key();
        if (!chosen(name))
            continue;
        // Linear scan of the step's own entries, so the cost is their count times the number of
        // chosen kernel entries.
        const auto taken =
            std::ranges::any_of(std::span(metadata).first(own),
                                [&](const auto& given) { return has_name(given, prefix, name); });
        if (!taken)
            add(metadata, prefixed_name(prefix, name), entry->second);
    }
}

bool every_entry(std::string_view) {
    return true;
}

// Used where "label" has already become the step's operation text, so it is not repeated in the
// metadata.
bool all_but_label(std::string_view name) {
    return name != "label";
}

// `count` items grouped by the tile that `tile_of` gives for each position,
// keeping phase order within a tile.
template <typename TileOf>
GroupedPositions by_tile(usize count, TileOf tile_of) {
    // For each position `i`, the callback passes its tile to the `add` supplied by
    // GroupedPositions. `tile_of` is captured by reference.
    return GroupedPositions(count, [&](usize i, auto add) { add(tile_of(i)); });
}

// The walk of a lowered program in profile steps. Under Step granularity
// every lowered step is timed; under Phase granularity a run of compute steps
// of one phase is one interval and every exchange epoch stays two. Each
// interval goes to `visit`: an exchange step as its sync and its transfer,
// the others as one step.
template <typename Visitor>
void walk_profile(const LoweredTileProgram& program, ProfileGranularity granularity,
                  Visitor& visit) {
    const auto& steps = program.steps;
    // One visit per lowered step. The index `s` is the lowered step's position, which is also the
    // boundary slot a visitor flags.
    if (granularity == ProfileGranularity::Step) {
        for (usize s = 0; s < steps.size(); ++s) {
            // A step with neither an exchange nor a compute part is taken to be idle compute.
            // Exchanges here keep their per-transfer entries (compact is false).
            if (const auto* exchange = steps[s].exchange())
                visit.exchange(s, *exchange, false);
            else if (const auto* compute = steps[s].compute())
                visit.compute(s, compute->command);
            else
                visit.idle(s, *steps[s].idle_compute());
        }
        return;
    }
    // Any other granularity, Graph included, visits nothing: no flags and zero steps.
    if (granularity != ProfileGranularity::Phase)
        return;
    // Groups maximal runs of consecutive lowered steps with equal step_phase. Phases 3, 3, 3, 4
    // give the run [0, 3) of phase 3, then [3, 4) of phase 4.
    usize start = 0;
    while (start < steps.size()) {
        const u64 phase = static_codegen::step_phase(steps[start]);
        usize end = start + 1;
        while (end < steps.size() && static_codegen::step_phase(steps[end]) == phase)
            ++end;

        // A run's kind is judged by its first step. A compute run is reported once, at its last
        // lowered step, so only that step's after_step flag closes the interval. The run [0, 3) of
        // phase 3 visits phase_compute(2, 3).
        if (steps[start].exchange() == nullptr) {
            visit.phase_compute(end - 1, phase);
        } else {
            // Each epoch of an exchange run is visited on its own, in compact form.
            for (usize s = start; s < end; ++s) {
                const auto* exchange = steps[s].exchange();
                assert(exchange != nullptr && "one phase lowered to mixed step kinds");
                // Without asserts, a non-exchange step inside an exchange run is passed over
                // rather than visited.
                if (exchange != nullptr)
                    visit.exchange(s, *exchange, true);
            }
        }
        // The next run starts where this one ended, so each lowered step belongs to exactly one
        // run.
        start = end;
    }
}

// Sets the flags and counts the steps of a walk.
struct BoundaryCounter {
    // One slot per lowered step; every index the walk hands in must be below its size.
    std::span<ProfileBoundary> boundaries;
    usize steps = 0;

    // An exchange is timed twice, once after its sync and once after its transfer, so it adds two
    // profile steps and sets two flags.
    void exchange(usize s, const LoweredTileStep::Exchange&, bool) {
        boundaries[s].after_sync = true;
        boundaries[s].after_step = true;
        steps += 2;
    }
    void compute(usize s, const LoweredComputeCommand&) { flag_step(s); }
    void idle(usize s, const LoweredTileStep::IdleCompute&) { flag_step(s); }
    // A phase-granularity compute run flags only its last lowered step and counts one step.
    void phase_compute(usize last, u64) { flag_step(last); }
    void flag_step(usize s) {
        boundaries[s].after_step = true;
        ++steps;
    }
};

// The entries of the next command's metadata that a sync names besides the
// command's kernel and role, which come from its key.
bool synchronization_entry(std::string_view name) {
    // Matched by prefix, so "layer" and any name beginning with it, such as "layer_index", are
    // taken.
    return name.starts_with("layer");
}

void compute_profile_step(ProfileStep& step, u32 local_index,
                          const LoweredComputeCommand& command) {
    const SpecializationKey& key = command.specialization;
    step.local_index = local_index;
    step.phase = low32(command.phase);
    step.kind = ProfileStepKind::Compute;
    step.kernel = key.operation;
    const KernelMetadata& command_metadata = command.metadata;
    // The operation text is the command's "label" entry when it has one. Otherwise it is the
    // kernel operation, with the role in parentheses when the role is not empty; for example,
    // operation "matmul" and role "lhs" give "matmul (lhs)".
    if (const auto label = command_metadata.find("label"); label != command_metadata.end())
        step.operation = label->second;
    else if (key.role.empty())
        step.operation = key.operation;
    else
        step.operation = fmt::format("{} ({})", key.operation, key.role);

    // Tensors and addresses are paired by position. Only the shorter list's count is listed, so
    // extra items on the longer list are left out.
    const usize inputs = std::min(command.inputs.size(), command.input_addresses.size());
    auto& metadata = step.metadata;
    // Six fixed entries, two per listed input, one per argument, and at most every kernel entry.
    metadata.reserve(6 + 2 * inputs + command.arguments.size() + command_metadata.size());
    add(metadata, "role", key.role);
    add(metadata, "shape", shape_text(key.shape));
    add(metadata, "worker_count", decimal(key.worker_count));
    add(metadata, "alignment", decimal(key.alignment));
    add(metadata, "output_tensor", decimal(command.output.value));
    add(metadata, "output_address", hex_address(command.output_address));
    for (usize i = 0; i < inputs; ++i) {
        add(metadata, fmt::format("input_{}_tensor", i), decimal(command.inputs[i].value));
        add(metadata, fmt::format("input_{}_address", i), hex_address(command.input_addresses[i]));
    }
    for (usize i = 0; i < command.arguments.size(); ++i)
        add(metadata, fmt::format("argument_{}", i), decimal(command.arguments[i]));
    // Kernel entries come last, "label" included. Any whose name equals one already added, such as
    // "role", is skipped.
    add_kernel_entries(metadata, command_metadata, "", every_entry);
}

// What the epochs of one exchange phase share on this tile.
struct ExchangeDescription {
    u64 phase = 0;
    // `sends` and `receives` are positions into `transfers` for this tile's outgoing and incoming
    // transfers. `next` is null when no following compute command exists.
    std::span<const Transfer> transfers;
    std::span<const u32> sends;
    std::span<const u32> receives;
    u64 send_bytes = 0;
    u64 receive_bytes = 0;
    const KernelCommand* next = nullptr;
    std::string operation;
};

}  // namespace

usize plan_profile_boundaries(const LoweredTileProgram& program, ProfileGranularity granularity,
                              std::span<ProfileBoundary> boundaries) {
    // Replays the same walk that ProfileStepPlanner::steps uses, so the count returned matches the
    // records it emits.
    BoundaryCounter counter{boundaries};
    walk_profile(program, granularity, counter);
    return counter.steps;
}

// The steps of one tile, appended to a list reserved for all of them.
class ProfileStepPlanner::TileSteps {
  public:
    // Holds references to the planner and to the output list, so both must outlive this object.
    TileSteps(ProfileStepPlanner& planner, u16 tile, std::vector<ProfileStep>& out)
        : planner_(planner), tile_(tile), out_(out) {}

    void exchange(usize, const LoweredTileStep::Exchange& lowered, bool compact) {
        // An exchange counts as inactive only when its row exists, is non-empty and starts with
        // the inactive marker. A missing or empty row counts as active.
        const bool active = lowered.row == nullptr || lowered.row->empty() ||
                            lowered.row->front() != exchange::inactive_exchange_marker;
        const ExchangeDescription& description = describe_exchange(lowered.phase);
        // The sync takes the next position in the tile's list and the transfer takes the one after
        // it, so local indices stay equal to list positions.
        const u32 local_index = low32(out_.size());
        synchronization_step(out_.emplace_back(), description, local_index, lowered.epoch, active);
        exchange_step(out_.emplace_back(), description, local_index + 1, lowered.epoch, active,
                      compact);
    }

    void compute(usize, const LoweredComputeCommand& command) {
        const u32 local_index = low32(out_.size());
        compute_profile_step(out_.emplace_back(), local_index, command);
    }

    void idle(usize, const LoweredTileStep::IdleCompute& idle) {
        const u32 local_index = low32(out_.size());
        idle_step(out_.emplace_back(), local_index, idle.op, idle.phase);
    }

    void phase_compute(usize, u64 phase) {
        const u32 local_index = low32(out_.size());
        // A phase outside the schedule gives null here, which the assert rejects.
        const Phase* found =
            phase < planner_.schedule_.phases.size() ? &planner_.schedule_.phases[phase] : nullptr;
        assert(found != nullptr && found->compute() != nullptr && "expected a compute phase");
        const auto& compute = *found->compute();
        // Positions of this tile's commands within the phase's command list.
        const auto active = planner_.lookup(phase)->commands.of(tile_);
        // A tile without a command in this compute phase reports the phase's idle step instead.
        if (active.empty()) {
            idle_step(out_.emplace_back(), local_index, compute.op, phase);
            return;
        }

        // The tile's first command describes the whole run, and `active_commands` records how many
        // commands of the tile the run holds.
        const KernelCommand& first = compute.commands[active.front()];
        const SpecializationKey& key = first.specialization;
        ProfileStep& step = out_.emplace_back();
        step.local_index = local_index;
        step.phase = low32(phase);
        step.kind = ProfileStepKind::Compute;
        step.kernel = key.operation;
        const KernelMetadata& first_metadata = first.metadata;
        const auto label = first_metadata.find("label");
        // Unlike compute_profile_step, the role is not appended to the operation text here.
        step.operation = label != first_metadata.end() ? label->second : key.operation;
        // Four fixed entries plus every kernel entry except "label", when one is present.
        step.metadata.reserve(4 + first_metadata.size() - (label != first_metadata.end()));
        add(step.metadata, "role", key.role);
        add(step.metadata, "shape", shape_text(key.shape));
        add(step.metadata, "worker_count", decimal(key.worker_count));
        add(step.metadata, "active_commands", decimal(active.size()));
        // "label" is left out because it was already used as the operation text.
        add_kernel_entries(step.metadata, first_metadata, "", all_but_label);
    }

  private:
    const ExchangeDescription& describe_exchange(u64 phase) {
        // Consecutive epochs of the same phase reuse the cached description. A different phase
        // replaces it through emplace, so a returned reference is only used before the next call.
        if (exchange_ && exchange_->phase == phase)
            return *exchange_;
        ExchangeDescription& description = exchange_.emplace();
        description.phase = phase;
        const auto& phases = planner_.schedule_.phases;
        // A phase outside the schedule, or one that is not an exchange, keeps empty spans and zero
        // byte totals, but is still named below.
        if (phase < phases.size() && phases[phase].exchange() != nullptr) {
            const PhaseLookup& lookup = *planner_.lookup(phase);
            description.transfers = phases[phase].exchange()->transfers;
            description.sends = lookup.sources.of(tile_);
            description.receives = lookup.destinations.of(tile_);
            // Totals cover only this tile's transfers. Sends at positions 0 and 2 carrying 64 and
            // 128 bytes give send_bytes 192.
            for (const u32 send : description.sends)
                description.send_bytes += description.transfers[send].bytes;
            for (const u32 receive : description.receives)
                description.receive_bytes += description.transfers[receive].bytes;
        }
        description.next = planner_.next_command(tile_, phase);
        if (description.next == nullptr) {
            // Without a next command the name is the phase number, for example "exchange phase 7".
            // Otherwise it is the next kernel and role, for example "exchange for matmul (lhs)".
            description.operation = fmt::format("exchange phase {}", phase);
        } else {
            const SpecializationKey& key = description.next->specialization;
            description.operation = fmt::format("exchange for {} ({})", key.operation, key.role);
        }
        return description;
    }

    void synchronization_step(ProfileStep& step, const ExchangeDescription& description,
                              u32 local_index, u64 epoch, bool active) const {
        step.local_index = local_index;
        step.phase = low32(description.phase);
        step.epoch = low32(epoch);
        step.kind = ProfileStepKind::Synchronization;
        // The description's name with "sync before " in front, for example "sync before exchange
        // phase 7".
        step.operation = fmt::format("sync before {}", description.operation);
        // Counts the entries exactly before reserving: one for "active", two for the next kernel
        // and role, and one per next-command entry whose name starts with "layer".
        usize entries = 1;
        if (description.next != nullptr) {
            entries += 2;
            const KernelMetadata& next_metadata = description.next->metadata;
            for (auto entry = next_metadata.begin(); entry != next_metadata.end(); ++entry)
                entries += usize{synchronization_entry(entry.key())};
        }
        step.metadata.reserve(entries);
        add(step.metadata, "active", bool_text(active));
        if (description.next != nullptr) {
            const SpecializationKey& key = description.next->specialization;
            add(step.metadata, "next_kernel", key.operation);
            add(step.metadata, "next_role", key.role);
            add_kernel_entries(step.metadata, description.next->metadata, "next_",
                               synchronization_entry);
        }
    }

    // Compact: without the per-transfer entries.
    void exchange_step(ProfileStep& step, const ExchangeDescription& description, u32 local_index,
                       u64 epoch, bool active, bool compact) const {
        step.local_index = local_index;
        step.phase = low32(description.phase);
        step.epoch = low32(epoch);
        step.kind = ProfileStepKind::Exchange;
        step.operation = description.operation;

        // Five fixed counts and totals, one entry per send and per receive unless compact, and the
        // next command's kernel, role and non-label entries.
        usize entries = 5;
        if (!compact)
            entries += description.sends.size() + description.receives.size();
        if (description.next != nullptr) {
            const KernelMetadata& next_metadata = description.next->metadata;
            entries += 2 + next_metadata.size() - usize{next_metadata.contains("label")};
        }
        auto& metadata = step.metadata;
        metadata.reserve(entries);
        add(metadata, "active", bool_text(active));
        add(metadata, "send_count", decimal(description.sends.size()));
        add(metadata, "receive_count", decimal(description.receives.size()));
        add(metadata, "send_bytes", decimal(description.send_bytes));
        add(metadata, "receive_bytes", decimal(description.receive_bytes));
        if (!compact) {
            // Each transfer entry is numbered by its order within this tile's sends or receives,
            // not by its position in the phase.
            for (usize i = 0; i < description.sends.size(); ++i) {
                const Transfer& send = description.transfers[description.sends[i]];
                add(metadata, fmt::format("send_{}", i),
                    fmt::format("tensor={},destination_tile={},bytes={}", send.tensor,
                                send.destination_tile, send.bytes));
            }
            for (usize i = 0; i < description.receives.size(); ++i) {
                const Transfer& receive = description.transfers[description.receives[i]];
                add(metadata, fmt::format("receive_{}", i),
                    fmt::format("tensor={},source_tile={},bytes={}", receive.tensor,
                                receive.source_tile, receive.bytes));
            }
        }
        if (description.next != nullptr) {
            const SpecializationKey& key = description.next->specialization;
            add(metadata, "next_kernel", key.operation);
            add(metadata, "next_role", key.role);
            // Next-command entries are prefixed "next_", and "label" is left out.
            add_kernel_entries(metadata, description.next->metadata, "next_", all_but_label);
        }
    }

    void idle_step(ProfileStep& step, u32 local_index, OpId op, u64 phase) {
        step.local_index = local_index;
        step.phase = low32(phase);
        step.kind = ProfileStepKind::Idle;
        // A compute phase with commands gives the shared cached description, which is copied into
        // the step. Any other phase falls back to the op number, for example "idle compute op 5",
        // with only "active" set to false.
        if (const IdleDescription* description = planner_.idle_description(phase)) {
            step.operation = description->operation;
            step.metadata = description->metadata;
        } else {
            step.operation = fmt::format("idle compute op {}", op);
            step.metadata.reserve(1);
            add(step.metadata, "active", bool_text(false));
        }
    }

    ProfileStepPlanner& planner_;
    u16 tile_;
    std::vector<ProfileStep>& out_;
    // The last exchange phase described for this tile; see describe_exchange.
    std::optional<ExchangeDescription> exchange_;
};

ProfileStepPlanner::ProfileStepPlanner(const compiler::Schedule& schedule)
    : schedule_(schedule), phases_(schedule.phases.size()) {}

ProfileStepPlanner::~ProfileStepPlanner() = default;

std::vector<ProfileStep> ProfileStepPlanner::steps(const LoweredTileProgram& program,
                                                   ProfileGranularity granularity, usize count) {
    std::vector<ProfileStep> steps;
    // Reserves the planned count so the walk's emplace_back calls do not reallocate.
    steps.reserve(count);
    TileSteps tile_steps(*this, program.tile, steps);
    walk_profile(program, granularity, tile_steps);
    // Checks that the walk produced exactly the number plan_profile_boundaries counted.
    assert(steps.size() == count && "profile steps differ from their count");
    return steps;
}

const ProfileStepPlanner::PhaseLookup* ProfileStepPlanner::lookup(u64 phase) {
    if (phase >= phases_.size())
        return nullptr;
    PhaseLookup& lookup = phases_[phase];
    if (lookup.indexed)
        return &lookup;
    // The flag is set before indexing. A phase that is neither exchange nor compute is marked
    // indexed with all groups left empty.
    lookup.indexed = true;
    const Phase& scheduled = schedule_.phases[phase];
    if (const auto* exchange = scheduled.exchange()) {
        const auto& transfers = exchange->transfers;
        // Each transfer is grouped twice, under its source tile and under its destination tile.
        lookup.sources =
            by_tile(transfers.size(), [&](usize i) { return transfers[i].source_tile; });
        lookup.destinations =
            by_tile(transfers.size(), [&](usize i) { return transfers[i].destination_tile; });
    } else if (const auto* compute = scheduled.compute()) {
        const auto& commands = compute->commands;
        lookup.commands = by_tile(commands.size(), [&](usize i) { return commands[i].tile; });
    }
    return &lookup;
}

// The cache lives in the phase's slot and does not depend on whether lookup has indexed the phase.
const ProfileStepPlanner::IdleDescription* ProfileStepPlanner::idle_description(u64 phase) {
    if (phase >= phases_.size())
        return nullptr;
    const auto* compute = schedule_.phases[phase].compute();
    if (compute == nullptr || compute->commands.empty())
        return nullptr;
    std::optional<IdleDescription>& idle = phases_[phase].idle;
    if (idle)
        return &*idle;

    const std::span<const KernelCommand> commands = compute->commands;
    const SpecializationKey& key = commands.front().specialization;
    // The first command's entries, label aside, on which every command of the
    // phase agrees.
    const KernelMetadata& first = commands.front().metadata;
    // One flag per entry of the first command, in iteration order. "label" starts cleared and so
    // is never kept.
    std::vector<char> common;
    common.reserve(first.size());
    for (auto entry = first.begin(); entry != first.end(); ++entry)
        common.push_back(entry.key() != "label");
    for (const KernelCommand& command : commands.subspan(1)) {
        // Stops early once no flag is left set, since later commands can only clear flags.
        if (std::ranges::find(common, char{1}) == common.end())
            break;
        auto flag = common.begin();
        // Walks the first command's entries in the same order as the flags. An entry stays only if
        // the other command has the same name with an equal value. If the first has {layer: 3,
        // mode: a} and the second {layer: 3, mode: b}, only "layer" is kept.
        for (const auto& [name, value] : first) {
            if (*flag) {
                const auto found = command.metadata.find(name);
                *flag = found != command.metadata.end() && found->second == value;
            }
            ++flag;
        }
    }

    IdleDescription& description = idle.emplace();
    description.operation = fmt::format("idle during {} ({})", key.operation, key.role);
    auto& metadata = description.metadata;
    // Four fixed entries plus one per kept flag.
    metadata.reserve(4 + static_cast<usize>(std::ranges::count(common, char{1})));
    add(metadata, "active", bool_text(false));
    add(metadata, "scheduled_kernel", key.operation);
    add(metadata, "scheduled_role", key.role);
    add(metadata, "scheduled_shape", shape_text(key.shape));
    auto flag = common.begin();
    // The predicate advances `flag` once per entry. This keeps it aligned because
    // add_kernel_entries calls the predicate once per entry, in iteration order.
    add_kernel_entries(metadata, first, "", [&](std::string_view) { return *flag++ != 0; });
    return &description;
}

const KernelCommand* ProfileStepPlanner::next_command(u16 tile, u64 phase) {
    // Guards `phase + 1` against wrapping to phase 0.
    if (phase == std::numeric_limits<u64>::max())
        return nullptr;
    // Past the last phase there is no next command.
    const PhaseLookup* next = lookup(phase + 1);
    if (next == nullptr)
        return nullptr;
    const auto* compute = schedule_.phases[phase + 1].compute();
    if (compute == nullptr || compute->commands.empty())
        return nullptr;
    const auto own = next->commands.of(tile);
    // The tile's first command in the next phase when it has one, else that phase's first command
    // of any tile.
    return own.empty() ? &compute->commands.front() : &compute->commands[own.front()];
}

}  // namespace vuq::runtime
