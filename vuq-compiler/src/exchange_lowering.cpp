// Exchange lowering: each exchange phase becomes one timed epoch. The colours
// of the phase's groups become time slots, ordered by data readiness so that a
// tile may receive a tensor in one slot and forward it in a later one. Each
// slot starts one cycle after the longest row of the slots before it, every
// tile's rows are merged in slot order into one program, and all programs of
// the phase end at the same horizon.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <map>

#include "exchange_phases.hpp"
#include "transfer_groups.hpp"
#include "vuq/compiler/exchange_lowering.hpp"
#include "vuq/exchange/instructions.hpp"
#include "vuq/exchange/plan_rows.hpp"
#include "vuq/exchange/topology.hpp"
#include "vuq/support/checked.hpp"
#include "vuq/support/flat_hash.hpp"
#include "vuq/support/log.hpp"
#include "vuq/support/try.hpp"

namespace vuq::compiler {

namespace detail {

namespace {

using exchange::PlanProgramBuilder;
using exchange::PlanRow;

// Only ever queried for membership: hash order never reaches a result.
using LocationSet = FlatHashSet<TensorLocation, TensorLocationHash>;

std::string words_text(std::span<const u32> words) {
    return fmt::format("{::#x}", words);
}

std::string tile_rows_text(std::span<const std::pair<u16, std::vector<u32>>> tile_rows) {
    std::string text = "{";
    for (const auto& [tile, words] : tile_rows) {
        if (text.size() > 1)
            text += ", ";
        text += fmt::format("{}: {}", tile, words_text(words));
    }
    return text + "}";
}

// A Home copy is always there to send from, whatever its lifetime.
bool has_home(const AllocationIndex& index, TensorLocation l) {
    const auto candidates = index.at(l.tensor, l.tile);
    return std::any_of(candidates.begin(), candidates.end(),
                       [](const Allocation* a) { return a->kind.is_home(); });
}

}  // namespace

// The staged copies readable as an exchange source at each phase: a copy made
// by phase q is readable in the phases p with q < p, live_from <= p and
// p < live_until.
class ExchangeLowering::StagingWindows {
  public:
    explicit StagingWindows(const Schedule& schedule)
        : additions_(schedule.phases.size() + 1), removals_(schedule.phases.size() + 1) {
        const u64 n = schedule.phases.size();
        for (const Allocation& a : schedule.allocations) {
            if (!a.kind.is_exchange_staging())
                continue;
            const u64 after_fill = checked_add<u64>(a.kind.phase(), 1).value_or(whole_run);
            const u64 first = std::max(a.live_from, after_fill);
            if (first >= a.live_until || first >= n)
                continue;
            additions_[first].push_back({a.tensor, a.tile});
            if (a.live_until <= n)
                removals_[a.live_until].push_back({a.tensor, a.tile});
        }
    }

    // Moves the window to phase p; phases are visited in order.
    void enter(u64 p) {
        for (const TensorLocation& l : removals_[p]) {
            const auto it = counts_.find(l);
            if (it == counts_.end())
                continue;
            if (--it->second == 0) {
                counts_.erase(it);
                available_.erase(l);
            }
        }
        for (const TensorLocation& l : additions_[p]) {
            ++counts_[l];
            available_.insert(l);
        }
        // Nothing reads the lists of a phase once it is entered.
        std::vector<TensorLocation>().swap(removals_[p]);
        std::vector<TensorLocation>().swap(additions_[p]);
    }

    const LocationSet& available() const { return available_; }

  private:
    std::vector<std::vector<TensorLocation>> additions_;
    std::vector<std::vector<TensorLocation>> removals_;
    LocationSet available_;
    FlatHashMap<TensorLocation, u64, TensorLocationHash> counts_;
};

namespace {

// Slots in time order: repeatedly the first colour whose every source already
// holds its tensor; each placed slot makes its destinations hold theirs.
Result<std::vector<std::vector<PendingGroup>>> order_slots(
    u64 p, std::vector<std::vector<PendingGroup>> colored, const LocationSet& available,
    const AllocationIndex& index) {
    // What earlier slots of this phase delivered.
    LocationSet delivered;
    // Whether each group's source holds the tensor at home, which no slot
    // changes.
    std::vector<std::vector<bool>> at_home(colored.size());
    for (usize c = 0; c < colored.size(); ++c) {
        for (const PendingGroup& g : colored[c])
            at_home[c].push_back(has_home(index, {g.tensor, g.source}));
    }
    const auto ready = [&](usize c, usize i) {
        const TensorLocation source{colored[c][i].tensor, colored[c][i].source};
        return at_home[c][i] || available.contains(source) || delivered.contains(source);
    };
    const auto color_ready = [&](usize c) {
        for (usize i = 0; i < colored[c].size(); ++i) {
            if (!ready(c, i))
                return false;
        }
        return true;
    };
    std::vector<bool> placed(colored.size(), false);
    std::vector<std::vector<PendingGroup>> slots;
    slots.reserve(colored.size());
    while (slots.size() < colored.size()) {
        usize next = 0;
        while (next < colored.size() && (placed[next] || !color_ready(next)))
            ++next;
        if (next == colored.size()) {
            std::vector<std::string> missing;
            for (usize c = 0; c < colored.size(); ++c) {
                if (placed[c])
                    continue;
                for (usize i = 0; i < colored[c].size(); ++i) {
                    const PendingGroup& g = colored[c][i];
                    if (!ready(c, i))
                        missing.push_back(fmt::format("tensor {} on tile {}", g.tensor, g.source));
                }
            }
            return std::unexpected(CompileError::graph(fmt::format(
                "exchange phase {} staging dependencies contain a cycle or missing source: {}", p,
                fmt::join(missing, ", "))));
        }
        for (const PendingGroup& g : colored[next]) {
            for (const u16 d : g.destinations)
                delivered.insert({g.tensor, d});
        }
        placed[next] = true;
        slots.push_back(std::move(colored[next]));
    }
    return slots;
}

}  // namespace

// One exchange phase from its ordered slots to finished tile programs.
class ExchangeLowering::PhaseLowering {
  public:
    PhaseLowering(ExchangeLowering& lowering, u64 phase, const LocationSet& available_before_phase)
        : topology_(lowering.topology_),
          index_(lowering.index_),
          keep_groups_(lowering.keep_groups_),
          builders_(lowering.builders_),
          phase_(phase),
          available_before_phase_(available_before_phase) {}

    Result<PhaseRows> lower(const std::vector<std::vector<PendingGroup>>& slots) {
        cost_.launches = slots.empty() ? 0 : 1;
        for (const auto& slot : slots) {
            const u32 schedule_offset = horizon_ == 0 ? 0 : horizon_ + 1;
            u32 slot_horizon = horizon_;
            for (const PendingGroup& group : slot) {
                VUQ_TRY_ASSIGN(const u32 cycles, lower_group(group, schedule_offset));
                slot_horizon = std::max(slot_horizon, cycles);
            }
            horizon_ = slot_horizon;
        }
        cost_.estimated_cycles = horizon_;

        PhaseRows rows;
        rows.phase = phase_;
        rows.has_epoch = has_groups_;
        rows.cost = cost_;
        rows.groups = std::move(groups_);
        std::sort(touched_.begin(), touched_.end());
        rows.tile_rows.reserve(touched_.size());
        for (const u16 tile : touched_) {
            VUQ_TRY_ASSIGN(std::vector<u32> words, builders_[tile].finished(horizon_));
            rows.tile_rows.emplace_back(tile, std::move(words));
        }
        VUQ_DEBUG("vuq_compiler", "composed exchange programs", log::Field("horizon", horizon_),
                  log::display("tile_rows", tile_rows_text(rows.tile_rows)));
        return rows;
    }

    // The builders of this phase go back to their unused state.
    ~PhaseLowering() {
        for (const u16 tile : touched_) {
            builders_[tile].words.clear();
            builders_[tile].event_cycles = 0;
        }
    }

  private:
    // The builder of `tile`, as new when this phase has not used it yet.
    PlanProgramBuilder& builder(u16 tile) {
        PlanProgramBuilder& builder = builders_[tile];
        if (builder.words.empty()) {
            builder.words.push_back(exchange::entry_sync_word);
            touched_.push_back(tile);
        }
        return builder;
    }

    // Lowers one group into its tiles' programs; returns its longest row's cycles.
    Result<u32> lower_group(const PendingGroup& group, u32 schedule_offset) {
        if (group.bytes == 0 || group.bytes % 4 != 0) {
            return std::unexpected(CompileError::graph(
                fmt::format("tensor {} exchange size is not whole words", group.tensor)));
        }
        const u32 words = group.bytes / 4;
        VUQ_TRY_ASSIGN(const u32 source_address, find_source_address(group));
        VUQ_TRY(find_destination_addresses(group));

        VUQ_TRY_ASSIGN(Rows rows, build_rows(group, words, schedule_offset));
        auto& [sender, receivers] = rows;
        VUQ_TRY(exchange::patch_sender_address(sender, source_address));
        for (usize i = 0; i < receivers.size(); ++i)
            VUQ_TRY(exchange::patch_receiver_address(receivers[i], destination_addresses_[i]));
        VUQ_DEBUG("vuq_compiler", "lowered multicast rows", log::Field("source", group.source),
                  log::display("destinations", fmt::format("{}", group.destinations)),
                  log::display("destination_addresses", words_text(destination_addresses_)),
                  log::display("sender", words_text(sender)),
                  log::display("receivers", fmt::format("{:::#x}", receivers)));

        VUQ_TRY(builder(group.source).append_scheduled_row(sender));
        for (usize i = 0; i < receivers.size(); ++i)
            VUQ_TRY(builder(group.destinations[i]).append_scheduled_row(receivers[i]));

        VUQ_TRY_ASSIGN(u32 group_cycles, exchange::plan_event_cycles(sender));
        for (const PlanRow& row : receivers) {
            VUQ_TRY_ASSIGN(const u32 cycles, exchange::plan_event_cycles(row));
            group_cycles = std::max(group_cycles, cycles);
        }

        cost_.payload_words += words;
        has_groups_ = true;
        if (keep_groups_) {
            groups_.push_back({group.source, group.destinations, group.tensor, group.bytes,
                               ExchangeAddressing::Absolute, sender, std::move(receivers)});
        }
        return group_cycles;
    }

    // A source that held the tensor before the phase (a readable earlier staged
    // copy or its Home) sends from that copy; otherwise it forwards what an
    // earlier slot of this phase delivered.
    Result<u32> find_source_address(const PendingGroup& group) const {
        const auto candidates = index_.at(group.tensor, group.source);
        const auto first = [&](auto matches) -> const Allocation* {
            const auto it = std::find_if(candidates.begin(), candidates.end(),
                                         [&](const Allocation* a) { return matches(*a); });
            return it == candidates.end() ? nullptr : *it;
        };
        const Allocation* same_phase_staging = first([&](const Allocation& a) {
            return a.kind.is_exchange_staging() && a.kind.phase() == phase_;
        });
        const Allocation* earlier_staging = first([&](const Allocation& a) {
            return a.kind.is_exchange_staging() && a.kind.phase() < phase_ &&
                   a.live_from <= phase_ && phase_ < a.live_until;
        });
        const Allocation* home = first([](const Allocation& a) { return a.kind.is_home(); });

        // A Home copy is always there to send from, whatever its lifetime.
        const bool held_before =
            home != nullptr || available_before_phase_.contains({group.tensor, group.source});
        const Allocation* chosen = held_before ? (earlier_staging ? earlier_staging
                                                  : home          ? home
                                                                  : same_phase_staging)
                                               : (same_phase_staging ? same_phase_staging
                                                  : earlier_staging  ? earlier_staging
                                                                     : home);
        if (!chosen) {
            return std::unexpected(CompileError::memory(fmt::format(
                "missing source allocation for tensor {} on tile {}", group.tensor, group.source)));
        }
        return chosen->address;
    }

    // Destinations receive only into the staged copy this phase fills. The
    // destinations ascend, as the tensor's allocations do by tile, so one walk
    // over the tensor's allocations finds them all.
    Result<void> find_destination_addresses(const PendingGroup& group) {
        destination_addresses_.clear();
        const AllocationIndex::TensorAllocations all = index_.of_tensor(group.tensor);
        usize next = 0;
        for (const u16 d : group.destinations) {
            while (next < all.tiles.size() && all.tiles[next] < d)
                ++next;
            const Allocation* staged = nullptr;
            for (; next < all.tiles.size() && all.tiles[next] == d; ++next) {
                const Allocation* a = all.allocations[next];
                if (staged == nullptr && a->kind.is_exchange_staging() && a->kind.phase() == phase_)
                    staged = a;
            }
            if (staged == nullptr) {
                return std::unexpected(CompileError::memory(fmt::format(
                    "missing staging allocation for tensor {} on tile {}", group.tensor, d)));
            }
            destination_addresses_.push_back(staged->address);
        }
        return {};
    }

    struct Rows {
        PlanRow sender;
        std::vector<PlanRow> receivers;
    };

    // A lone destination in a slot at the phase's start is a point-to-point
    // exchange; everything else is a multicast shifted to the slot's offset.
    Result<Rows> build_rows(const PendingGroup& group, u32 words, u32 schedule_offset) const {
        if (group.destinations.size() == 1 && schedule_offset == 0) {
            VUQ_TRY_ASSIGN(const exchange::Plan plan,
                           topology_.point_to_point(group.source, group.destinations[0], words));
            VUQ_TRY_ASSIGN(const u16 source, topology_.physical(group.source));
            VUQ_TRY_ASSIGN(const PlanRow receiver,
                           exchange::finalize_point_receiver(plan.receiver, source));
            return Rows{plan.sender, {receiver}};
        }
        VUQ_TRY_ASSIGN(exchange::MulticastPlan plan,
                       topology_.multicast(group.source, group.destinations, words, 0));
        VUQ_TRY(exchange::offset_plan(plan.sender, schedule_offset));
        for (PlanRow& row : plan.receivers)
            VUQ_TRY(exchange::offset_plan(row, schedule_offset));
        return Rows{plan.sender, std::move(plan.receivers)};
    }

    const exchange::Topology& topology_;
    const AllocationIndex& index_;
    bool keep_groups_;
    std::vector<PlanProgramBuilder>& builders_;
    u64 phase_;
    const LocationSet& available_before_phase_;
    // The tiles whose builders this phase uses, in order of first use.
    std::vector<u16> touched_;
    std::vector<u32> destination_addresses_;
    u32 horizon_ = 0;
    ExchangeCost cost_;
    bool has_groups_ = false;
    std::vector<LoweredExchangeGroup> groups_;
};

Result<void> check_exchange_topology(const Schedule& schedule, const exchange::Topology& topology) {
    if (topology.tile_count() < schedule.tile_count) {
        return std::unexpected(CompileError::graph("exchange topology has too few tiles"));
    }
    return {};
}

ExchangeLowering::ExchangeLowering(const Schedule& schedule, const exchange::Topology& topology,
                                   const AllocationIndex& index, bool keep_groups)
    : topology_(topology),
      index_(index),
      keep_groups_(keep_groups),
      staging_(std::make_unique<StagingWindows>(schedule)),
      builders_(topology.tile_count()) {
    // Unused builders hold no word (a builder in use starts with its sync).
    for (PlanProgramBuilder& builder : builders_)
        builder.words.clear();
}

ExchangeLowering::~ExchangeLowering() = default;

void ExchangeLowering::enter(u64 phase) {
    staging_->enter(phase);
}

Result<PhaseRows> ExchangeLowering::lower(u64 phase, const Phase::Exchange& exchange) {
    VUQ_TRY(validate_transfers(exchange.transfers));
    auto colored = color_groups(group_transfers(exchange.transfers));
    // Unchanged until the next phase is entered.
    const LocationSet& available_before_phase = staging_->available();
    VUQ_TRY_ASSIGN(const auto slots,
                   order_slots(phase, std::move(colored), available_before_phase, index_));
    VUQ_TRY_ASSIGN(PhaseRows rows,
                   PhaseLowering(*this, phase, available_before_phase).lower(slots));
    ++phases_;
    launches_ += rows.cost.launches;
    return rows;
}

void ExchangeLowering::log_summary() const {
    VUQ_INFO("vuq_compiler", "lowered exchange schedule", log::Field("phases", phases_),
             log::Field("launches", launches_));
}

}  // namespace detail

Result<std::vector<LoweredExchangePhase>> Schedule::lower_exchanges(
    const exchange::Topology& topology) const {
    const AllocationIndex index(allocations);
    return lower_exchanges(topology, index);
}

Result<std::vector<LoweredExchangePhase>> Schedule::lower_exchanges(
    const exchange::Topology& topology, const AllocationIndex& index) const {
    VUQ_TRY(detail::check_exchange_topology(*this, topology));
    detail::ExchangeLowering lowering(*this, topology, index, true);

    std::vector<LoweredExchangePhase> lowered;
    for (u64 p = 0; p < phases.size(); ++p) {
        lowering.enter(p);
        const Phase::Exchange* exchange_phase = phases[p].exchange();
        if (!exchange_phase)
            continue;
        VUQ_TRY_ASSIGN(detail::PhaseRows rows, lowering.lower(p, *exchange_phase));
        LoweredExchangePhase phase{rows.phase, {}, rows.cost};
        if (rows.has_epoch) {
            std::map<u16, std::vector<u32>> tile_rows;
            for (auto& [tile, words] : rows.tile_rows)
                tile_rows.emplace_hint(tile_rows.end(), tile, std::move(words));
            phase.epochs.push_back({std::move(rows.groups), std::move(tile_rows), rows.cost});
        }
        lowered.push_back(std::move(phase));
    }
    lowering.log_summary();
    return lowered;
}

}  // namespace vuq::compiler
