// Host phase programs. A host transfer is driven by two tiles: the target
// tile, which sends the packet headers (and, towards the host, the payload),
// and its xreq tile, which sends the request bitmap that names the target to
// the host. A tile whose id is its own xreq id does both in one combined
// program. The packet words a program sends must lie in its exchange window
// slot when it runs, so each active phase keeps a copy of them elsewhere and
// its run descriptor tells the static runtime what to copy where.
#include "vuq/runtime/packaging/host_phase_programs.hpp"

#include <algorithm>
#include <array>
#include <cassert>
#include <utility>

#include "vuq/exchange/instructions.hpp"
#include "vuq/support/checked.hpp"
#include "vuq/support/le.hpp"
#include "vuq/support/try.hpp"

namespace vuq::runtime {

namespace {

constexpr u32 follower_words[] = {exchange::sans(1), exchange::sync1_word, exchange::return_word};

// The request bitmap of a tile that is its own xreq tile: bit 0.
constexpr u32 own_request_bitmap[] = {1, 0};

Result<u32> aligned(u32 value, u32 alignment, const char* overflow) {
    if (auto result = checked_align_up(value, alignment))
        return *result;
    return std::unexpected(RuntimeError::message(overflow));
}

// What an object reports when its byte count or its end passes 32 bits.
struct ObjectMessages {
    const char* size_overflow;
    const char* address_overflow;
};

// Places one object of `count` words at `cursor` aligned up to `alignment`
// and moves the cursor past it.
Result<AddressRange> place_object(u32& cursor, u32 alignment, u32 count,
                                  const ObjectMessages& messages) {
    VUQ_TRY_ASSIGN(const u32 start, aligned(cursor, alignment, messages.address_overflow));
    const auto bytes = checked_mul<u32>(count, 4);
    if (!bytes)
        return std::unexpected(RuntimeError::message(messages.size_overflow));
    const auto end = checked_add<u32>(start, *bytes);
    if (!end)
        return std::unexpected(RuntimeError::message(messages.address_overflow));
    cursor = *end;
    return AddressRange{start, *end};
}

constexpr ObjectMessages program_messages{"static host plan address overflow",
                                          "static host plan address overflow"};
constexpr ObjectMessages packet_messages{"host packet size overflow",
                                         "static host packet address overflow"};
constexpr ObjectMessages run_table_messages{"static host run descriptor size overflow",
                                            "static host run descriptor address overflow"};

// The target slot is used only when the target has an xreq tile apart from
// itself; the xreq and the combined programs send from the xreq slot.
u32 packet_destination(u16 physical_tile, const StaticHostTransfer& transfer,
                       const exchange::HostHierarchy& hierarchy) {
    const bool separate_target = physical_tile == transfer.physical_tile &&
                                 hierarchy.xreq_physical_tile != transfer.physical_tile;
    return separate_target ? target_packet_slot : xreq_packet_slot;
}

// The address of an equal sequence placed before, else a new object.
Result<u32> place_distinct(PlacedWordBlocks& placed, std::span<const u32> words, u32& cursor,
                           u32 alignment, const ObjectMessages& messages,
                           std::vector<AddressRange>& objects) {
    return placed.find_or_add(words, [&]() -> Result<u32> {
        VUQ_TRY_ASSIGN(const u32 count, narrow<u32>(words.size()));
        VUQ_TRY_ASSIGN(const AddressRange range, place_object(cursor, alignment, count, messages));
        objects.push_back(range);
        return range.start;
    });
}

// The number of runs place_run_tables lays out.
usize run_count(std::span<const u32> active_phases, usize input_count) {
    usize runs = 0;
    for (usize i = 0; i < active_phases.size(); ++i) {
        if (i == 0 || active_phases[i] != active_phases[i - 1] + 1 ||
            active_phases[i] == input_count)
            ++runs;
    }
    return runs;
}

// One run table per maximal stretch of consecutive active phases; the first
// output phase starts a stretch of its own.
Result<void> place_run_tables(TileHostPlans& plans, usize input_count, u32& cursor) {
    std::vector<ActiveHostPhase>& active = plans.active;
    usize first = 0;
    while (first < active.size()) {
        const usize last = active_stretch_end(
            active, first, [&](const ActiveHostPhase& part) { return part.phase == input_count; });
        VUQ_TRY_ASSIGN(const u32 entries, narrow<u32>(last - first));
        const auto words = checked_mul<u32>(entries, run_descriptor_words);
        if (!words)
            return std::unexpected(RuntimeError::message(run_table_messages.size_overflow));
        VUQ_TRY_ASSIGN(const AddressRange table,
                       place_object(cursor, 4, *words, run_table_messages));
        active[first].run_table = table.start;
        plans.data_objects.push_back(table);
        first = last;
    }
    return {};
}

Result<std::array<u32, run_descriptor_words>> run_descriptor(u16 physical_tile,
                                                             const StaticHostTransfer& transfer,
                                                             u32 program_address,
                                                             const HostPacketCopy& copy) {
    const std::optional<u32> home =
        physical_tile == transfer.physical_tile ? transfer.copy_destination : std::nullopt;
    const u32 copy_words = home ? transfer.bytes >> 2 : 0;
    if (copy_words >= descriptor_copy_words_limit || copy.words >= descriptor_packet_words_limit)
        return std::unexpected(
            RuntimeError::message("host descriptor copy count exceeds packed field"));
    u32 slot = 0;
    if (copy.destination == target_packet_slot)
        slot = descriptor_target_slot_bit;
    else if (copy.destination != xreq_packet_slot)
        return std::unexpected(RuntimeError::message("host packet destination is not encodable"));
    return std::array<u32, run_descriptor_words>{
        program_address,
        home.value_or(0),
        home ? transfer.tile_address : 0,
        copy_words | slot | copy.words << 24,
        copy.source,
    };
}

// The first phase in which the tile is not active, if there is one.
std::optional<usize> first_inactive_phase(usize phases, std::span<const ActiveHostPhase> active) {
    usize phase = 0;
    for (const ActiveHostPhase& part : active) {
        if (part.phase != phase)
            break;
        ++phase;
    }
    return phase < phases ? std::optional<usize>(phase) : std::nullopt;
}

// The follower once, from the first phase the tile sits out; then every
// active phase's program and packet words (shared ones again, with the same
// bytes).
Result<void> write_phase_programs(u16 physical_tile, std::span<const StaticHostTransfer> transfers,
                                  const TileHostPlans& plans, SparseRegionWriter& regions,
                                  HostPhaseAssembler& assembler) {
    if (const auto phase = first_inactive_phase(transfers.size(), plans.active)) {
        VUQ_TRY_ASSIGN(const HostPhaseWords follower,
                       assembler.build(physical_tile, transfers[*phase], xreq_packet_slot));
        VUQ_TRY(regions.write_words(plans.follower, follower.instructions));
    }
    for (const ActiveHostPhase& part : plans.active) {
        VUQ_TRY_ASSIGN(const HostPhaseWords program,
                       assembler.build(physical_tile, transfers[part.phase], xreq_packet_slot));
        VUQ_TRY(regions.write_words(part.address, program.instructions));
        if (part.packet.words != program.packet_words.size())
            return std::unexpected(
                RuntimeError::message("host packet copy size changed after layout"));
        VUQ_TRY(regions.write_words(part.packet.source, program.packet_words));
    }
    return {};
}

// A run starts at an active phase with a table and takes the following
// consecutive active phases up to the next one that has a table of its own.
Result<void> write_run_tables(u16 physical_tile, std::span<const StaticHostTransfer> transfers,
                              const TileHostPlans& plans, SparseRegionWriter& regions) {
    const std::span<const ActiveHostPhase> active = plans.active;
    std::vector<u32> table;
    for (usize first = 0; first < active.size(); ++first) {
        if (!active[first].run_table)
            continue;
        const usize last = active_stretch_end(
            active, first, [](const ActiveHostPhase& part) { return part.run_table.has_value(); });
        table.clear();
        table.reserve((last - first) * run_descriptor_words);
        for (usize i = first; i < last; ++i) {
            VUQ_TRY_ASSIGN(const auto descriptor,
                           run_descriptor(physical_tile, transfers[active[i].phase],
                                          active[i].address, active[i].packet));
            table.insert(table.end(), descriptor.begin(), descriptor.end());
        }
        VUQ_TRY(regions.write_words(*active[first].run_table, table));
    }
    return {};
}

}  // namespace

bool host_phase_is_active(u16 physical_tile, const StaticHostTransfer& transfer) {
    const auto hierarchy = exchange::host_hierarchy(transfer.physical_tile);
    if (!hierarchy)
        return false;
    return physical_tile == transfer.physical_tile ||
           physical_tile == hierarchy->xreq_physical_tile;
}

namespace {

Result<void> assemble_target_program(const StaticHostTransfer& transfer, u32 packet_address,
                                     exchange::TileToHostProgram& program) {
    if (transfer.direction == HostDirection::ToTile)
        return exchange::assemble_host_to_tile_target_program(
            transfer.physical_tile, transfer.tile_address, transfer.host_offset, transfer.bytes,
            packet_address, program);
    return exchange::assemble_tile_to_host_target_program(
        transfer.physical_tile, transfer.tile_address, transfer.host_offset, transfer.bytes,
        packet_address, host_command_address, program);
}

}  // namespace

Result<exchange::TileToHostProgram> host_target_program(const StaticHostTransfer& transfer,
                                                        u32 packet_address) {
    exchange::TileToHostProgram program;
    VUQ_TRY(assemble_target_program(transfer, packet_address, program));
    return program;
}

HostPhaseAssembler::HostPhaseAssembler() {
    constexpr usize room = 64;
    for (exchange::TileToHostProgram* program : {&target_, &phase_}) {
        program->instructions.reserve(room);
        program->packet_words.reserve(room);
    }
}

Result<HostPhaseWords> HostPhaseAssembler::build(u16 physical_tile,
                                                 const StaticHostTransfer& transfer,
                                                 u32 packet_address) {
    // Built in every form so that a transfer no program can move fails on
    // every tile alike.
    VUQ_TRY(assemble_target_program(transfer, target_packet_slot, target_));
    return build_form(physical_tile, transfer, packet_address);
}

Result<HostPhaseWords> HostPhaseAssembler::build_with_target(u16 physical_tile,
                                                             const StaticHostTransfer& transfer,
                                                             u32 packet_address,
                                                             HostPhaseWords target) {
    target_.instructions.assign(target.instructions.begin(), target.instructions.end());
    target_.packet_words.assign(target.packet_words.begin(), target.packet_words.end());
    return build_form(physical_tile, transfer, packet_address);
}

Result<HostPhaseWords> HostPhaseAssembler::build_form(u16 physical_tile,
                                                      const StaticHostTransfer& transfer,
                                                      u32 packet_address) {
    const u16 target_tile = transfer.physical_tile;
    VUQ_TRY_ASSIGN(const exchange::HostHierarchy hierarchy, exchange::host_hierarchy(target_tile));
    const u16 xreq_tile = hierarchy.xreq_physical_tile;

    if (xreq_tile == target_tile && physical_tile == target_tile) {
        VUQ_TRY(exchange::wrap_combined_host_operation(target_tile, target_.instructions,
                                                       packet_address, phase_.instructions));
        // The target's packet words follow the bitmap, at the target slot.
        phase_.packet_words.assign(std::begin(own_request_bitmap), std::end(own_request_bitmap));
        phase_.packet_words.insert(phase_.packet_words.end(), target_.packet_words.begin(),
                                   target_.packet_words.end());
        return HostPhaseWords{phase_.instructions, phase_.packet_words};
    }
    if (physical_tile == xreq_tile) {
        VUQ_TRY(exchange::assemble_host_xreq_program(target_tile, packet_address, xreq_));
        VUQ_TRY(exchange::wrap_host_xreq_operation(physical_tile, xreq_.instructions,
                                                   phase_.instructions));
        return HostPhaseWords{phase_.instructions, xreq_.packet_words};
    }
    if (physical_tile == target_tile) {
        VUQ_TRY(exchange::wrap_host_target_operation(physical_tile, target_.instructions,
                                                     phase_.instructions));
        return HostPhaseWords{phase_.instructions, target_.packet_words};
    }
    return HostPhaseWords{follower_words, {}};
}

Result<exchange::TileToHostProgram> host_phase_instructions(u16 physical_tile,
                                                            const StaticHostTransfer& transfer,
                                                            u32 packet_address) {
    HostPhaseAssembler assembler;
    VUQ_TRY_ASSIGN(const HostPhaseWords words,
                   assembler.build(physical_tile, transfer, packet_address));
    return exchange::TileToHostProgram{
        {words.instructions.begin(), words.instructions.end()},
        {words.packet_words.begin(), words.packet_words.end()},
    };
}

u32 TileHostPlans::address(usize phase) const {
    const ActiveHostPhase* part = find(phase);
    return part ? part->address : follower;
}

const ActiveHostPhase* TileHostPlans::find(usize phase) const {
    const auto found = std::ranges::lower_bound(active, phase, {}, &ActiveHostPhase::phase);
    return found != active.end() && found->phase == phase ? &*found : nullptr;
}

namespace {

// The target tile of each phase and, when it is another tile, its xreq tile.
std::vector<std::array<std::optional<u16>, 2>> phase_tiles(
    std::span<const StaticHostTransfer> transfers) {
    std::vector<std::array<std::optional<u16>, 2>> tiles(transfers.size());
    for (usize phase = 0; phase < transfers.size(); ++phase) {
        const u16 target = transfers[phase].physical_tile;
        const auto hierarchy = exchange::host_hierarchy(target);
        if (!hierarchy)
            continue;
        tiles[phase][0] = target;
        if (hierarchy->xreq_physical_tile != target)
            tiles[phase][1] = hierarchy->xreq_physical_tile;
    }
    return tiles;
}

}  // namespace

HostPhaseParticipants::HostPhaseParticipants(std::span<const StaticHostTransfer> transfers) {
    const auto tiles = phase_tiles(transfers);
    by_tile_ = GroupedPositions(tiles.size(), [&](usize phase, auto add) {
        for (const std::optional<u16>& tile : tiles[phase]) {
            if (tile)
                add(*tile);
        }
    });
}

Result<TileHostPlans> build_tile_host_plans(const compiler::LoweredTileProgram& program,
                                            const TileExchangePlans& exchange_plans,
                                            const exchange::Topology& topology,
                                            std::span<const StaticHostTransfer> transfers,
                                            std::span<const StaticHostTransfer> inputs,
                                            const HostPhaseParticipants& participants) {
    return TileHostPlanner(transfers, inputs, participants).plan(program, exchange_plans, topology);
}

TileHostPlanner::TileHostPlanner(std::span<const StaticHostTransfer> transfers,
                                 std::span<const StaticHostTransfer> inputs,
                                 const HostPhaseParticipants& participants)
    : transfers_(transfers),
      input_count_(inputs.size()),
      participants_(participants),
      targets_(transfers.size()) {
    assert(inputs.size() <= transfers.size());
}

Result<TileHostPlans> TileHostPlanner::plan(const compiler::LoweredTileProgram& program,
                                            const TileExchangePlans& exchange_plans,
                                            const exchange::Topology& topology) {
    VUQ_TRY_ASSIGN(const u16 physical_tile, topology.physical(program.tile));
    return plan_tile(physical_tile, exchange_plans.end);
}

Result<HostPhaseWords> TileHostPlanner::phase_words(u16 physical_tile, usize phase) {
    const StaticHostTransfer& transfer = transfers_[phase];
    TargetProgram& target = targets_[phase];
    if (physical_tile == transfer.physical_tile) {
        if (target.kept.empty()) {
            VUQ_TRY_ASSIGN(const HostPhaseWords words,
                           assembler_.build(physical_tile, transfer, xreq_packet_slot));
            target.built = true;
            return words;
        }
        // The assembler copies the kept program: its storage can go to the
        // next one kept.
        const std::span<const u32> words = target.kept;
        const Result<HostPhaseWords> built = assembler_.build_with_target(
            physical_tile, transfer, xreq_packet_slot,
            {words.first(target.kept_instructions), words.subspan(target.kept_instructions)});
        target.kept.clear();
        spare_.push_back(std::exchange(target.kept, {}));
        return built;
    }
    // The xreq tile's own form does not use the target program.
    if (target.built)
        return assembler_.build_with_target(physical_tile, transfer, xreq_packet_slot, {});
    VUQ_TRY_ASSIGN(const HostPhaseWords words,
                   assembler_.build(physical_tile, transfer, xreq_packet_slot));
    // The target tile has not been planned, or it would have built the
    // program: keep it for that tile.
    const HostPhaseWords built = assembler_.target();
    VUQ_TRY_ASSIGN(target.kept_instructions, narrow<u32>(built.instructions.size()));
    target.built = true;
    if (!spare_.empty()) {
        target.kept = std::move(spare_.back());
        spare_.pop_back();
    }
    target.kept.reserve(built.instructions.size() + built.packet_words.size());
    target.kept.assign(built.instructions.begin(), built.instructions.end());
    target.kept.insert(target.kept.end(), built.packet_words.begin(), built.packet_words.end());
    return words;
}

Result<TileHostPlans> TileHostPlanner::plan_tile(u16 physical_tile, u32 plan_end) {
    const std::span<const StaticHostTransfer> transfers = transfers_;
    const usize input_count = input_count_;
    const std::span<const u32> active_phases = participants_.phases(physical_tile);
    TileHostPlans plans;
    // The follower, the distinct programs and the worker sync area that the
    // packaging driver adds; the distinct packet blocks, the run tables and
    // the run state.
    plans.ordinary_objects.reserve(active_phases.size() + 2);
    plans.data_objects.reserve(active_phases.size() + run_count(active_phases, input_count) + 1);
    // The follower is reserved even without host phases: the generated code
    // may still name it, and its place fixes where the run state goes.
    VUQ_TRY_ASSIGN(const u32 follower, aligned(plan_end, 64, program_messages.address_overflow));
    u32 cursor = follower;
    VUQ_TRY_ASSIGN(const AddressRange follower_range,
                   place_object(cursor, 1, follower_program_bytes / 4, program_messages));
    plans.ordinary_objects.push_back(follower_range);
    plans.start = follower;
    plans.follower = follower;
    if (transfers.empty())
        cursor = plan_end;

    plans.active.reserve(active_phases.size());
    programs_.clear();
    packets_.clear();
    for (const usize phase : active_phases) {
        const StaticHostTransfer& transfer = transfers[phase];
        VUQ_TRY_ASSIGN(const exchange::HostHierarchy hierarchy,
                       exchange::host_hierarchy(transfer.physical_tile));
        VUQ_TRY_ASSIGN(const HostPhaseWords program, phase_words(physical_tile, phase));
        if (program.packet_words.empty())
            return std::unexpected(RuntimeError::message("active host phase has no packet"));
        VUQ_TRY_ASSIGN(const u32 address, place_distinct(programs_, program.instructions, cursor, 8,
                                                         program_messages, plans.ordinary_objects));
        VUQ_TRY_ASSIGN(const u32 source, place_distinct(packets_, program.packet_words, cursor, 4,
                                                        packet_messages, plans.data_objects));
        VUQ_TRY_ASSIGN(const u32 words, narrow<u32>(program.packet_words.size()));
        plans.active.push_back(
            {phase,
             address,
             {source, packet_destination(physical_tile, transfer, hierarchy), words},
             std::nullopt});
    }

    // Input and output phases never share a run: the generated code calls the
    // host run routine separately before and after the graph body.
    VUQ_TRY(place_run_tables(plans, input_count, cursor));

    constexpr ObjectMessages run_state_messages{"static host run state address overflow",
                                                "static host run state address overflow"};
    VUQ_TRY_ASSIGN(const AddressRange run_state,
                   place_object(cursor, 4, run_state_bytes / 4, run_state_messages));
    plans.data_objects.push_back(run_state);
    plans.run_state = run_state.start;
    plans.end = run_state.end;
    return plans;
}

Result<WorkerSyncPlacement> place_worker_sync_area(u32 host_plans_end) {
    constexpr const char* overflow = "static host runtime address overflow";
    VUQ_TRY_ASSIGN(const u32 worker_sync, aligned(host_plans_end, 8, overflow));
    const auto area_end = checked_add<u32>(worker_sync, worker_sync_area_bytes);
    if (!area_end)
        return std::unexpected(RuntimeError::message(overflow));
    VUQ_TRY_ASSIGN(const u32 completion, aligned(*area_end, completion_word_alignment, overflow));
    const auto end = checked_add<u32>(completion, completion_word_bytes);
    if (!end)
        return std::unexpected(RuntimeError::message(overflow));
    return WorkerSyncPlacement{worker_sync, completion, *end};
}

Result<void> write_static_host_plans(u16 physical_tile,
                                     std::span<const StaticHostTransfer> transfers,
                                     const TileHostPlans& plans, std::span<SparseRegion> regions) {
    SparseRegionWriter writer(regions);
    HostPhaseAssembler assembler;
    VUQ_TRY(write_phase_programs(physical_tile, transfers, plans, writer, assembler));
    return write_run_tables(physical_tile, transfers, plans, writer);
}

}  // namespace vuq::runtime
