/*
 * Tests the static host-transfer phases on the K310 topology. In each transfer's phase the target
 * tile and its xreq tile are active, and every other tile runs one shared follower program.
 * host_phase_instructions and HostPhaseAssembler build each role's program. build_tile_host_plans
 * and TileHostPlanner lay out a tile's follower, programs, packet blocks, run tables and run state
 * after its exchange-plan end, and write_static_host_plans fills them into sparse regions.
 * role_program rebuilds the expected programs straight from the exchange library, and regions_for
 * with read_words reads back what the writer stored. HostPhaseParticipants, active_stretch_end,
 * place_worker_sync_area, PlacedWordBlocks and words_to_le_bytes are also checked alone.
 */
#include "vuq/runtime/packaging/host_phase_programs.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <type_traits>
#include <vector>

#include "vuq/exchange/instructions.hpp"
#include "vuq/runtime/packaging/exchange_plans.hpp"
#include "vuq/support/le.hpp"
#include "vuq/support/try.hpp"

namespace vuq::runtime {
namespace {

using ::testing::ElementsAre;

// Physical ids on K310. A target's xreq tile is its id with bit 1 and the row
// bits cleared, so 0x00 is the xreq tile of 0x02, 0x40, 0x42 and 0x80 and
// its own.
constexpr u16 tile_00 = 0x00;
constexpr u16 tile_02 = 0x02;
constexpr u16 tile_40 = 0x40;
constexpr u16 tile_42 = 0x42;
constexpr u16 tile_80 = 0x80;

// Shared by every helper and test, so logical and physical ids agree throughout.
const exchange::Topology topology = exchange::Topology::k310();

// Linear search of the logical-to-physical map for `physical`. An id that is not in the map yields
// the map's size as its logical index.
u16 logical_of(u16 physical) {
    const auto& map = topology.logical_to_physical();
    return static_cast<u16>(std::find(map.begin(), map.end(), physical) - map.begin());
}

// A program with no steps: host planning here depends only on the tile and the phases.
compiler::LoweredTileProgram program_on(u16 physical) {
    return {.tile = logical_of(physical), .steps = {}};
}

// Only `end` is set, since the host plans are laid out after it.
TileExchangePlans plans_ending(u32 end) {
    TileExchangePlans plans;
    plans.end = end;
    return plans;
}

// Defaults to a 64-byte move into 0x50180. A `home` address makes it what the tests call a staged
// input, and its descriptor then carries that address.
StaticHostTransfer to_tile(u16 tile, u32 host_offset, u32 bytes = 64, u32 tile_address = 0x50180,
                           std::optional<u32> home = std::nullopt) {
    return {HostDirection::ToTile, tile, tile_address, host_offset, bytes, home};
}

// Tile-to-host moves read from 0xA1000 by default and never have a home.
StaticHostTransfer to_host(u16 tile, u32 host_offset, u32 bytes = 64, u32 tile_address = 0xA1000) {
    return {HostDirection::ToHost, tile, tile_address, host_offset, bytes, std::nullopt};
}

// The three words every uninvolved tile runs, with no packet words.
const std::vector<u32> follower_words = {0x40C0'0001, 0x4180'0001, 0x43A0'0000};

std::string message_of(const RuntimeError& error) {
    return error.display();
}

// The part a tile plays in a transfer's phase.
enum class Role { Target, Xreq, Combined, Follower };

// The phase program of a tile in `role`, put together from the exchange
// library's programs: the target program sends from the target slot, the
// request and the combined program from the xreq slot.
Result<exchange::TileToHostProgram> role_program(Role role, u16 tile,
                                                 const StaticHostTransfer& transfer) {
    // Built first for every role, so a transfer the target program cannot encode fails even for
    // the xreq and follower roles, as host_phase_instructions does. 0x50008 is the target slot.
    VUQ_TRY_ASSIGN(const auto target, host_target_program(transfer, 0x50008));
    switch (role) {
        case Role::Target: {
            VUQ_TRY_ASSIGN(auto instructions,
                           exchange::wrap_host_target_operation(tile, target.instructions));
            return exchange::TileToHostProgram{std::move(instructions), target.packet_words};
        }
        case Role::Xreq: {
            // The request program is assembled for the transfer's target, not for `tile`, with the
            // xreq slot 0x50000. `tile` is used only to wrap it.
            VUQ_TRY_ASSIGN(const auto xreq,
                           exchange::assemble_host_xreq_program(transfer.physical_tile, 0x50000));
            VUQ_TRY_ASSIGN(auto instructions,
                           exchange::wrap_host_xreq_operation(tile, xreq.instructions));
            return exchange::TileToHostProgram{std::move(instructions), xreq.packet_words};
        }
        case Role::Combined: {
            VUQ_TRY_ASSIGN(auto instructions, exchange::wrap_combined_host_operation(
                                                  tile, target.instructions, 0x50000));
            // The combined form's packets are the two words {1, 0} followed by the target's own
            // packet words.
            std::vector<u32> packets = {1, 0};
            packets.insert(packets.end(), target.packet_words.begin(), target.packet_words.end());
            return exchange::TileToHostProgram{std::move(instructions), std::move(packets)};
        }
        case Role::Follower:
            break;
    }
    // The Follower case leaves the switch and gets the fixed words with no packets.
    return exchange::TileToHostProgram{follower_words, {}};
}

// The host phases of one package: its inputs, then its outputs.
struct Phases {
    std::vector<StaticHostTransfer> inputs;
    std::vector<StaticHostTransfer> outputs;

    // Phase numbers are positions in this list, so every output phase comes after every input
    // phase.
    std::vector<StaticHostTransfer> all() const {
        std::vector<StaticHostTransfer> transfers = inputs;
        transfers.insert(transfers.end(), outputs.begin(), outputs.end());
        return transfers;
    }
};

// The plans of the program's tile, its phases found as the packager finds them.
Result<TileHostPlans> plan_program(const compiler::LoweredTileProgram& program, u32 plan_end,
                                   const Phases& phases) {
    // Inputs are passed separately so the planner can tell input phases from output phases, and
    // participants come from the same full list.
    const auto transfers = phases.all();
    return build_tile_host_plans(program, plans_ending(plan_end), topology, transfers,
                                 phases.inputs, HostPhaseParticipants(transfers));
}

// 0x58024 is not 64-byte aligned, so by default the follower at 0x58040 leaves a gap after the
// plan region.
Result<TileHostPlans> plan(u16 physical, const Phases& phases, u32 plan_end = 0x58024) {
    return plan_program(program_on(physical), plan_end, phases);
}

// One zero-filled region per object at its unpacked address, as if packing
// had left every object where it was laid out.
std::vector<SparseRegion> regions_for(const TileHostPlans& plans) {
    // Programs (ordinary objects) and run state, packets and tables (data objects) each get a
    // zeroed buffer. The writer refuses any address that none of them holds.
    std::vector<SparseRegion> regions;
    for (const auto* objects : {&plans.ordinary_objects, &plans.data_objects}) {
        for (const AddressRange& range : *objects)
            regions.push_back({range.start, std::vector<u8>(range.end - range.start)});
    }
    return regions;
}

// Returns the words from the first region that holds all `count` words at `address`.
std::vector<u32> read_words(std::span<const SparseRegion> regions, u32 address, usize count) {
    for (const SparseRegion& region : regions) {
        if (address >= region.base && address + 4 * count <= region.base + region.bytes.size()) {
            std::vector<u32> words;
            for (usize i = 0; i < count; ++i)
                words.push_back(load_le32(region.bytes, address - region.base + 4 * i));
            return words;
        }
    }
    // Reports the miss and returns no words, so the caller's comparison fails as well.
    ADD_FAILURE() << "no region holds " << count << " words at " << std::hex << address;
    return {};
}

// The plans phase by phase, as the generated code and the writer see them:
// `project(phase)` for each of the first `phases` phases.
template <typename Project>
auto per_phase(usize phases, Project project) {
    // The element type is whatever `project` returns for a phase index.
    std::vector<std::invoke_result_t<Project&, usize>> result;
    for (usize phase = 0; phase < phases; ++phase)
        result.push_back(project(phase));
    return result;
}

// For a phase where the tile is inactive, address() gives the follower, as
// ThePhaseViewFollowsTheActivePhases shows.
std::vector<u32> addresses(const TileHostPlans& plans, usize phases) {
    return per_phase(phases, [&](usize phase) { return plans.address(phase); });
}

std::vector<std::optional<HostPacketCopy>> packet_copies(const TileHostPlans& plans, usize phases) {
    return per_phase(phases, [&](usize phase) {
        const ActiveHostPhase* part = plans.find(phase);
        return part ? std::optional(part->packet) : std::nullopt;
    });
}

// nullopt for an inactive phase and also for an active phase that continues a run started earlier,
// since only the first phase of a run owns a table.
std::vector<std::optional<u32>> run_tables(const TileHostPlans& plans, usize phases) {
    return per_phase(phases, [&](usize phase) {
        const ActiveHostPhase* part = plans.find(phase);
        return part ? part->run_table : std::nullopt;
    });
}

// The regions are built from the plans' own objects, so a successful write shows exactly what
// landed where.
Result<std::vector<SparseRegion>> write(u16 physical, const Phases& phases,
                                        const TileHostPlans& plans) {
    const auto transfers = phases.all();
    auto regions = regions_for(plans);
    VUQ_TRY(write_static_host_plans(physical, transfers, plans, regions));
    return regions;
}

// 0x42's xreq tile is 0x00. 0x40 and 0x02 share that xreq tile but take no part in 0x42's phase.
// 0x80 uses 0x00 too, and 0x00 serves itself.
TEST(HostPhasePrograms, ActivityIsTheTargetAndItsXreqTile) {
    struct Case {
        u16 target;
        u16 tile;
        bool active;
    };
    // 0x1000 is outside the topology, so its transfer makes no tile active, not even 0x1000
    // itself.
    const Case cases[] = {
        {tile_42, tile_42, true},  {tile_42, tile_00, true}, {tile_42, tile_40, false},
        {tile_42, tile_02, false}, {tile_00, tile_00, true}, {tile_80, tile_00, true},
        {0x1000, 0x1000, false},   {0x1000, tile_00, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(host_phase_is_active(c.tile, to_tile(c.target, 0x40)), c.active)
            << std::hex << "target " << c.target << " tile " << c.tile;
    }
}

// host_target_program picks the assembler from the direction and passes tile address, host offset,
// size and target slot. The tile-to-host form also takes 0x50160.
TEST(HostPhasePrograms, TargetProgramFollowsTheDirection) {
    const auto in = host_target_program(to_tile(tile_42, 0x40), 0x50008);
    const auto in_expected =
        exchange::assemble_host_to_tile_target_program(tile_42, 0x50180, 0x40, 64, 0x50008);
    ASSERT_TRUE(in && in_expected);
    EXPECT_EQ(in->instructions, in_expected->instructions);
    EXPECT_EQ(in->packet_words, in_expected->packet_words);

    const auto out = host_target_program(to_host(tile_42, 0x80), 0x50008);
    const auto out_expected = exchange::assemble_tile_to_host_target_program(tile_42, 0xA1000, 0x80,
                                                                             64, 0x50008, 0x50160);
    ASSERT_TRUE(out && out_expected);
    EXPECT_EQ(out->instructions, out_expected->instructions);
    EXPECT_EQ(out->packet_words, out_expected->packet_words);
}

// For one transfer into 0x42: 0x42 is the target, 0x00 its xreq tile, and 0x40 a follower.
TEST(HostPhasePrograms, EachTileGetsTheFormOfItsRole) {
    const auto transfer = to_tile(tile_42, 0x40);
    const auto target = host_target_program(transfer, 0x50008);
    ASSERT_TRUE(target);

    const auto as_target = host_phase_instructions(tile_42, transfer, 0x50000);
    ASSERT_TRUE(as_target);
    EXPECT_EQ(as_target->instructions,
              *exchange::wrap_host_target_operation(tile_42, target->instructions));
    EXPECT_EQ(as_target->packet_words, target->packet_words);

    const auto as_xreq = host_phase_instructions(tile_00, transfer, 0x50000);
    const auto xreq = exchange::assemble_host_xreq_program(tile_42, 0x50000);
    ASSERT_TRUE(as_xreq && xreq);
    EXPECT_EQ(as_xreq->instructions,
              *exchange::wrap_host_xreq_operation(tile_00, xreq->instructions));
    EXPECT_EQ(as_xreq->packet_words, xreq->packet_words);

    const auto as_follower = host_phase_instructions(tile_40, transfer, 0x50000);
    ASSERT_TRUE(as_follower);
    EXPECT_EQ(as_follower->instructions, follower_words);
    EXPECT_TRUE(as_follower->packet_words.empty());
}

// When the target is its own xreq tile, the target program is wrapped together with the xreq slot.
TEST(HostPhasePrograms, OwnXreqTileRunsTheCombinedForm) {
    const auto transfer = to_host(tile_00, 0x80);
    const auto target = host_target_program(transfer, 0x50008);
    const auto combined = host_phase_instructions(tile_00, transfer, 0x50000);
    ASSERT_TRUE(target && combined);
    EXPECT_EQ(combined->instructions,
              *exchange::wrap_combined_host_operation(tile_00, target->instructions, 0x50000));
    std::vector<u32> packets = {1, 0};
    packets.insert(packets.end(), target->packet_words.begin(), target->packet_words.end());
    EXPECT_EQ(combined->packet_words, packets);
}

// A 6-byte move has no packet encoding, and every role reports host_packet because the target
// program is always assembled first.
TEST(HostPhasePrograms, AnUnencodableTransferFailsEvenForAFollower) {
    const auto transfer = to_tile(tile_42, 0x40, 6);
    for (u16 tile : {tile_42, tile_00, tile_40}) {
        const auto result = host_phase_instructions(tile, transfer, 0x50000);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), RuntimeError(exchange::ExchangeError::host_packet()));
    }
}

// The follower starts at the next 64-byte boundary after plan_end, 0x58040 in both cases, and
// takes three words up to 0x5804C. `start` is the follower's address, and `end` is the run state
// plus its 8 bytes.
TEST(TileHostPlans, WithoutHostPhasesOnlyFollowerAndRunStateAreReserved) {
    struct Case {
        u32 plan_end;
        u32 run_state;
    };
    // The run state follows the plan region at a word boundary, the follower
    // at 64 bytes: the two share their start when the plan end is aligned.
    for (const Case c : {Case{0x58024, 0x58024}, Case{0x58040, 0x58040}}) {
        const auto plans = plan(tile_42, {}, c.plan_end);
        ASSERT_TRUE(plans) << plans.error().display();
        EXPECT_EQ(plans->start, 0x58040u);
        EXPECT_THAT(plans->ordinary_objects, ElementsAre(AddressRange{0x58040, 0x5804c}));
        EXPECT_THAT(plans->data_objects, ElementsAre(AddressRange{c.run_state, c.run_state + 8}));
        EXPECT_EQ(plans->run_state, c.run_state);
        EXPECT_EQ(plans->end, c.run_state + 8);
        EXPECT_EQ(plans->follower, 0x58040u);
        EXPECT_TRUE(plans->active.empty());
    }
}

// 0x40 is neither target nor xreq tile of any of these transfers, so all three phases use the
// follower. The run state follows it at 0x5804C.
TEST(TileHostPlans, AnUninvolvedTileFollowsInEveryPhase) {
    const Phases phases{{to_tile(tile_42, 0x40), to_tile(tile_02, 0x80)}, {to_host(tile_80, 0xC0)}};
    const auto plans = plan(tile_40, phases);
    ASSERT_TRUE(plans);
    EXPECT_THAT(addresses(*plans, 3), ElementsAre(0x58040u, 0x58040u, 0x58040u));
    EXPECT_TRUE(plans->active.empty());
    EXPECT_THAT(plans->data_objects, ElementsAre(AddressRange{0x5804c, 0x58054}));
    EXPECT_EQ(plans->run_state, 0x5804cu);

    const auto regions = write(tile_40, phases, *plans);
    ASSERT_TRUE(regions) << regions.error().display();
    EXPECT_EQ(read_words(*regions, 0x58040, 3), follower_words);
}

// Phase 1 (the input to 0x80) leaves 0x42 inactive, so 0x42 runs its own programs in phases 0 and
// 2 only.
TEST(TileHostPlans, ObjectsFollowThePlanRegionInOrder) {
    // Tile 0x42 is the target of a staged input and of an output, and sits out
    // the input in between.
    const Phases phases{{to_tile(tile_42, 0x40, 64, 0x50180, 0xA0000), to_tile(tile_80, 0x80)},
                        {to_host(tile_42, 0xC0)}};
    const auto plans = plan(tile_42, phases);
    ASSERT_TRUE(plans) << plans.error().display();
    const auto transfers = phases.all();
    const auto input = role_program(Role::Target, tile_42, transfers[0]);
    const auto output = role_program(Role::Target, tile_42, transfers[2]);
    ASSERT_TRUE(input && output);
    const auto bytes = [](const std::vector<u32>& words) { return u32(4 * words.size()); };

    // Programs at 8-byte boundaries, packets and tables at word boundaries, in
    // the order they are met.
    const u32 input_program = 0x58050;
    // Traced: follower 0x58040–0x5804C, so the input program starts at 0x58050 with its packets
    // right after. The output program rounds up to 8 bytes.
    const u32 input_packets = input_program + bytes(input->instructions);
    const u32 output_program = (input_packets + bytes(input->packet_words) + 7) & ~7u;
    const u32 output_packets = output_program + bytes(output->instructions);
    const u32 input_table = output_packets + bytes(output->packet_words);
    // Each run table here holds one five-word (20-byte) descriptor. The inactive phase 1 breaks
    // the run, so phases 0 and 2 each get their own table.
    const u32 output_table = input_table + 20;
    const u32 run_state = output_table + 20;

    // Phase 1 points at the follower, which has no packet copy and no table.
    EXPECT_THAT(addresses(*plans, 3), ElementsAre(input_program, 0x58040u, output_program));
    EXPECT_THAT(
        packet_copies(*plans, 3),
        ElementsAre(HostPacketCopy{input_packets, 0x50008, u32(input->packet_words.size())},
                    std::nullopt,
                    HostPacketCopy{output_packets, 0x50008, u32(output->packet_words.size())}));
    EXPECT_THAT(run_tables(*plans, 3), ElementsAre(input_table, std::nullopt, output_table));
    EXPECT_THAT(plans->ordinary_objects, ElementsAre(AddressRange{0x58040, 0x5804c},
                                                     AddressRange{input_program, input_packets},
                                                     AddressRange{output_program, output_packets}));
    EXPECT_THAT(
        plans->data_objects,
        ElementsAre(AddressRange{input_packets, input_packets + bytes(input->packet_words)},
                    AddressRange{output_packets, input_table},
                    AddressRange{input_table, output_table}, AddressRange{output_table, run_state},
                    AddressRange{run_state, run_state + 8}));
    EXPECT_EQ(plans->start, 0x58040u);
    EXPECT_EQ(plans->run_state, run_state);
    EXPECT_EQ(plans->end, run_state + 8);
}

// Three phases, all with 0x00 as xreq tile: one run, one table.
TEST(TileHostPlans, EqualProgramsAndPacketsAreStoredOnce) {
    // The xreq program names no target; its packet words (the request bitmap)
    // differ between 0x42 and 0x40 only.
    const Phases phases{{to_tile(tile_42, 0x40), to_tile(tile_42, 0x80), to_tile(tile_40, 0xC0)},
                        {}};
    const auto plans = plan(tile_00, phases);
    ASSERT_TRUE(plans);
    ASSERT_EQ(plans->active.size(), 3u);
    EXPECT_EQ(plans->active[0].address, plans->active[1].address);
    EXPECT_EQ(plans->active[1].address, plans->active[2].address);
    EXPECT_EQ(plans->ordinary_objects.size(), 2u);  // the follower and one program
    EXPECT_EQ(plans->active[0].packet.source, plans->active[1].packet.source);
    EXPECT_NE(plans->active[1].packet.source, plans->active[2].packet.source);
    // Two packet blocks, one table of three descriptors, the run state.
    ASSERT_EQ(plans->data_objects.size(), 4u);
    // Three descriptors of 20 bytes each, in the table owned by phase 0.
    EXPECT_EQ(plans->data_objects[2].end - plans->data_objects[2].start, 60u);
    EXPECT_THAT(run_tables(*plans, 3),
                ElementsAre(plans->data_objects[2].start, std::nullopt, std::nullopt));
}

// Each entry of `tables` says whether that phase starts a run of its own.
TEST(TileHostPlans, RunsBreakAtInactivePhasesAndBetweenInputsAndOutputs) {
    struct Case {
        const char* name;
        Phases phases;
        std::vector<bool> tables;
    };
    // Tile 0x00 takes part in every phase of 0x42 and in none of 0x43, whose
    // xreq tile is 0x01.
    const auto on = [](u32 offset) { return to_tile(tile_42, offset); };
    const auto off = [](u32 offset) { return to_tile(0x43, offset); };
    const auto out = [](u32 offset) { return to_host(tile_42, offset); };
    // A gap (an inactive phase) ends a run, and the first output starts a new run even right after
    // an active input. An inactive start puts the table on the first active phase.
    const Case cases[] = {
        {"one run over the inputs", {{on(0x40), on(0x80)}, {}}, {true, false}},
        {"a gap splits the run", {{on(0x40), off(0x80), on(0xC0)}, {}}, {true, false, true}},
        {"the last input and the first output", {{on(0x40)}, {out(0x80)}}, {true, true}},
        {"outputs alone", {{}, {out(0x40), out(0x80)}}, {true, false}},
        {"an inactive start", {{off(0x40), on(0x80)}, {out(0xC0)}}, {false, true, true}},
    };
    for (const Case& c : cases) {
        const auto plans = plan(tile_00, c.phases);
        ASSERT_TRUE(plans) << c.name;
        std::vector<bool> tables;
        for (const auto& table : run_tables(*plans, c.tables.size()))
            tables.push_back(table.has_value());
        EXPECT_EQ(tables, c.tables) << c.name;
    }
}

// Whether 0x00 acts as xreq tile (phase 0) or as its own target (phase 1, combined form), its
// packets are copied to the xreq slot 0x50000.
TEST(TileHostPlans, OwnXreqTileUsesTheXreqSlotAsTargetAndAsXreq) {
    // 0x00 is the xreq tile of 0x42's transfer and the target of its own.
    const Phases phases{{to_tile(tile_42, 0x40)}, {to_host(tile_00, 0x80)}};
    const auto plans = plan(tile_00, phases);
    ASSERT_TRUE(plans);
    ASSERT_EQ(plans->active.size(), 2u);
    EXPECT_EQ(plans->active[0].packet.destination, 0x50000u);
    EXPECT_EQ(plans->active[1].packet.destination, 0x50000u);
}

// Tile 1472 is past the topology, a 6-byte move cannot be encoded, and 0xFFFF'FFC8 rounded up to
// 64 bytes is 0x1'0000'0000, which leaves no 32-bit address for the follower.
TEST(TileHostPlans, Failures) {
    struct Case {
        const char* name;
        compiler::LoweredTileProgram program;
        u32 plan_end;
        Phases phases;
        RuntimeError error;
    };
    const Case cases[] = {
        {"tile outside the topology",
         {.tile = 1472, .steps = {}},
         0x58000,
         {},
         exchange::ExchangeError::tile(1472)},
        {"unencodable active phase",
         program_on(tile_42),
         0x58000,
         {{to_tile(tile_42, 0x40, 6)}, {}},
         exchange::ExchangeError::host_packet()},
        {"follower beyond the address space",
         program_on(tile_42),
         0xFFFF'FFC8,
         {},
         RuntimeError::message("static host plan address overflow")},
    };
    for (const Case& c : cases) {
        const auto plans = plan_program(c.program, c.plan_end, c.phases);
        ASSERT_FALSE(plans) << c.name;
        EXPECT_EQ(plans.error(), c.error) << c.name << ": " << message_of(plans.error());
    }
}

// Every tile from 0 through 0x1001 must get exactly the phases host_phase_is_active picks for it,
// in increasing order.
TEST(HostPhaseParticipants, AreTheTilesActiveInEachPhase) {
    // Targets that are their own xreq tile and targets that are not, a tile
    // that is both a target and another target's xreq tile, and a target
    // without a host route, which involves no tile.
    const std::vector<StaticHostTransfer> transfers{to_tile(tile_42, 0x40),  to_tile(tile_00, 0x80),
                                                    to_host(tile_80, 0xC0),  to_tile(0x1000, 0x100),
                                                    to_tile(tile_42, 0x140), to_host(0x43, 0x180),
                                                    to_host(0x01, 0x1C0)};
    const HostPhaseParticipants participants(transfers);
    for (u32 tile = 0; tile <= 0x1001; ++tile) {
        std::vector<usize> expected;
        for (usize phase = 0; phase < transfers.size(); ++phase) {
            if (host_phase_is_active(static_cast<u16>(tile), transfers[phase]))
                expected.push_back(phase);
        }
        const auto phases = participants.phases(static_cast<u16>(tile));
        EXPECT_EQ(std::vector<usize>(phases.begin(), phases.end()), expected) << tile;
    }
    // 0x00 is xreq tile for 0x42 (phases 0 and 4) and 0x80 (phase 2) and is its own target in
    // phase 1. 0x43's and 0x01's phases belong to 0x01.
    EXPECT_THAT(participants.phases(tile_00), ElementsAre(0u, 1u, 2u, 4u));
    EXPECT_TRUE(participants.phases(0xFFFF).empty());
    EXPECT_TRUE(HostPhaseParticipants({}).phases(tile_00).empty());
}

// Phases 1 (0x43) and 2 (0x02) leave 0x42 inactive. find() points into `active` or gives null,
// also past the last phase.
TEST(TileHostPlans, ThePhaseViewFollowsTheActivePhases) {
    const Phases phases{{to_tile(tile_42, 0x40), to_tile(0x43, 0x80), to_tile(tile_02, 0xC0)},
                        {to_host(tile_42, 0x100)}};
    const auto plans = plan(tile_42, phases);
    ASSERT_TRUE(plans);
    ASSERT_EQ(plans->active.size(), 2u);
    EXPECT_EQ(plans->find(0), &plans->active[0]);
    EXPECT_EQ(plans->find(1), nullptr);
    EXPECT_EQ(plans->find(3), &plans->active[1]);
    EXPECT_EQ(plans->find(4), nullptr);
    EXPECT_THAT(addresses(*plans, 4), ElementsAre(plans->active[0].address, plans->follower,
                                                  plans->follower, plans->active[1].address));
}

// active_stretch_end gives the index one past the last part of the stretch that starts at the
// given index. Parts must have consecutive phases, and a part the predicate picks ends the stretch
// before it unless it is the first.
TEST(ActiveStretch, EndsAtAGapOrAtAPartThatStartsItsOwn) {
    // Phases 0, 1, 2, 4, 5; phase 2 starts a stretch of its own when asked.
    std::vector<ActiveHostPhase> active;
    for (const usize phase : {0u, 1u, 2u, 4u, 5u})
        active.push_back({phase, 0, {}, std::nullopt});
    const auto never = [](const ActiveHostPhase&) { return false; };
    const auto at_two = [](const ActiveHostPhase& part) { return part.phase == 2; };
    // Phases 0, 1, 2 are consecutive and 4 is not, so starting at index 0 or 1 ends at 3.
    EXPECT_EQ(active_stretch_end(active, 0, never), 3u);
    EXPECT_EQ(active_stretch_end(active, 1, never), 3u);
    EXPECT_EQ(active_stretch_end(active, 3, never), 5u);
    EXPECT_EQ(active_stretch_end(active, 4, never), 5u);
    EXPECT_EQ(active_stretch_end(active, 0, at_two), 2u);
    EXPECT_EQ(active_stretch_end(active, 2, at_two), 3u);
}

// place_worker_sync_area gives three addresses, and the third is always the second plus 4.
TEST(WorkerSyncArea, FollowsTheRunStateWithTheCompletionWordOnA64ByteBoundary) {
    struct Case {
        u32 plans_end;
        WorkerSyncPlacement placement;
    };
    // 0x5805c rounds up to 0x58060. An end already aligned, 0x58100, is kept.
    const Case cases[] = {
        {0x5805c, {0x58060, 0x58840, 0x58844}},
        {0x58100, {0x58100, 0x58900, 0x58904}},
    };
    for (const Case& c : cases) {
        const auto placement = place_worker_sync_area(c.plans_end);
        ASSERT_TRUE(placement);
        EXPECT_EQ(*placement, c.placement);
    }
    // From 0xFFFF'F900 the area would run past the 32-bit address space.
    const auto overflow = place_worker_sync_area(0xFFFF'F900);
    ASSERT_FALSE(overflow);
    EXPECT_EQ(message_of(overflow.error()), "static host runtime address overflow");
}

// Each descriptor is five words: program address, home, tile address, a packed word with the
// packet count in its top byte, and packet source.
TEST(StaticHostWriter, WritesProgramsPacketsAndDescriptors) {
    // 0x42 receives a staged input, follows in an input of 0x80 and sends an
    // output; 0x00 is the xreq tile of all three.
    const Phases phases{{to_tile(tile_42, 0x40, 64, 0x50180, 0xA0000), to_tile(tile_80, 0x80)},
                        {to_host(tile_42, 0xC0)}};
    const auto transfers = phases.all();

    const auto target_plans = plan(tile_42, phases);
    ASSERT_TRUE(target_plans);
    const auto target = write(tile_42, phases, *target_plans);
    ASSERT_TRUE(target) << target.error().display();
    const auto& t = *target_plans;
    const auto t_addresses = addresses(t, 3);
    const auto t_packets = packet_copies(t, 3);
    const auto t_tables = run_tables(t, 3);
    for (usize phase : {0u, 2u}) {
        const auto expected = role_program(Role::Target, tile_42, transfers[phase]);
        ASSERT_TRUE(expected);
        EXPECT_EQ(read_words(*target, t_addresses[phase], expected->instructions.size()),
                  expected->instructions);
        EXPECT_EQ(read_words(*target, t_packets[phase]->source, expected->packet_words.size()),
                  expected->packet_words);
    }
    EXPECT_EQ(read_words(*target, t_addresses[1], 3), follower_words);
    const u32 input_packets = t_packets[0]->words;
    // The staged input carries its home 0xA0000 and tile address 0x50180, and its packed word adds
    // 16 and 0x80'0000 to the count.
    EXPECT_THAT(read_words(*target, *t_tables[0], 5),
                ElementsAre(t_addresses[0], 0xA0000u, 0x50180u,
                            16u | 0x80'0000u | input_packets << 24, t_packets[0]->source));
    const u32 output_packets = t_packets[2]->words;
    // An output has no home or tile address, and only 0x80'0000 joins the count.
    EXPECT_THAT(read_words(*target, *t_tables[2], 5),
                ElementsAre(t_addresses[2], 0u, 0u, 0x80'0000u | output_packets << 24,
                            t_packets[2]->source));
    // The run state is written as two zero words.
    EXPECT_THAT(read_words(*target, t.run_state, 2), ElementsAre(0u, 0u));

    const auto xreq_plans = plan(tile_00, phases);
    ASSERT_TRUE(xreq_plans);
    const auto xreq = write(tile_00, phases, *xreq_plans);
    ASSERT_TRUE(xreq) << xreq.error().display();
    const auto& x = *xreq_plans;
    // No copy on the xreq tile of a staged input; one table for both inputs.
    ASSERT_EQ(x.active.size(), 3u);
    // Phases 0 and 1 form one run on 0x00, so its table holds two descriptors back to back.
    // Neither carries a home or flag bits, since the copy of a staged input happens on its target
    // only.
    EXPECT_THAT(read_words(*xreq, *x.active[0].run_table, 10),
                ElementsAre(x.active[0].address, 0u, 0u, x.active[0].packet.words << 24,
                            x.active[0].packet.source, x.active[1].address, 0u, 0u,
                            x.active[1].packet.words << 24, x.active[1].packet.source));
    // Active in every phase: the follower is reserved but never written.
    EXPECT_THAT(read_words(*xreq, x.start, 3), ElementsAre(0u, 0u, 0u));
}

// The plans from good_first are reused with bad_first, whose first inactive phase is now the
// unencodable one.
TEST(StaticHostWriter, TheFollowerIsWrittenOnce) {
    // Only the first inactive phase is assembled: a later transfer that no
    // program can move is never looked at on a tile that follows in it.
    const auto good = to_tile(tile_42, 0x40);
    const auto bad = to_tile(tile_42, 0x80, 6);
    const Phases good_first{{good, bad}, {}};
    const auto plans = plan(tile_40, good_first);
    ASSERT_TRUE(plans);
    EXPECT_TRUE(write(tile_40, good_first, *plans));

    const Phases bad_first{{bad, good}, {}};
    // The writer assembles the follower from the first phase this tile sits out, here the bad
    // transfer, and fails.
    const auto written = write(tile_40, bad_first, *plans);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), RuntimeError(exchange::ExchangeError::host_packet()));
}

// Each case changes one field after layout; the writer must check it again and refuse.
TEST(StaticHostWriter, RefusesPlansThatDisagreeWithTheirPhases) {
    const Phases phases{{to_tile(tile_42, 0x40)}, {}};
    const auto planned = plan(tile_42, phases);
    ASSERT_TRUE(planned);
    struct Case {
        const char* name;
        void (*change)(TileHostPlans&);
        const char* message;
    };
    const Case cases[] = {
        {"other packet size", [](TileHostPlans& p) { p.active[0].packet.words += 1; },
         "host packet copy size changed after layout"},
        {"no packet slot", [](TileHostPlans& p) { p.active[0].packet.destination = 0x50010; },
         "host packet destination is not encodable"},
        {"program outside the regions", [](TileHostPlans& p) { p.active[0].address = 0x60000; },
         "static data object is outside its packed regions"},
    };
    for (const Case& c : cases) {
        // Regions are taken before the change, so a moved program lies outside every region.
        TileHostPlans plans = *planned;
        const auto regions = regions_for(plans);
        c.change(plans);
        const auto written = [&] {
            const auto transfers = phases.all();
            auto writable = regions;
            return write_static_host_plans(tile_42, transfers, plans, writable);
        }();
        ASSERT_FALSE(written) << c.name;
        EXPECT_EQ(message_of(written.error()), c.message) << c.name;
    }
}

// The count is shifted left by 24 in a 32-bit word, leaving 8 bits (0–255), so 256 fits the plans
// but not the descriptor.
TEST(StaticHostWriter, PacketCountsBeyondTheDescriptorFieldAreRefused) {
    // 4092 bytes from a host offset that never reaches a 64-byte boundary go
    // in 126 packets of 32 bytes and one of 60: with the closing request to
    // the host, 256 packet words.
    const Phases phases{{}, {to_host(tile_42, 4, 4092)}};
    const auto plans = plan(tile_42, phases);
    ASSERT_TRUE(plans) << plans.error().display();
    ASSERT_EQ(plans->active.size(), 1u);
    // Planning accepts 256; only the writer checks the packed field.
    EXPECT_EQ(plans->active[0].packet.words, 256u);
    const auto written = write(tile_42, phases, *plans);
    ASSERT_FALSE(written);
    EXPECT_EQ(message_of(written.error()), "host descriptor copy count exceeds packed field");
}

TEST(HostPhaseAssembler, OneAssemblerBuildsEveryRoleInTurn) {
    // Long programs before short ones, so that every build reuses storage a
    // larger one left behind; then a transfer no program can move.
    struct Case {
        StaticHostTransfer transfer;
        u16 tile;
        Role role;
    };
    const Case cases[] = {
        {to_host(tile_42, 4, 4092), tile_42, Role::Target},
        {to_host(tile_42, 4, 4092), tile_00, Role::Xreq},
        {to_host(tile_00, 0x80), tile_00, Role::Combined},
        {to_host(tile_00, 0x80), tile_40, Role::Follower},
        {to_tile(tile_42, 0x40, 256), tile_00, Role::Xreq},
        {to_tile(tile_42, 0x40, 256), tile_42, Role::Target},
        {to_tile(tile_00, 0xC0), tile_00, Role::Combined},
        {to_tile(tile_00, 0xC0), tile_42, Role::Follower},
        {to_tile(tile_42, 0x40), tile_42, Role::Target},
    };
    // One assembler for every case: each build must give the same words as a fresh assembly,
    // whatever the previous build left.
    HostPhaseAssembler assembler;
    for (const Case& c : cases) {
        const auto expected = role_program(c.role, c.tile, c.transfer);
        ASSERT_TRUE(expected) << expected.error().display();
        const auto built = assembler.build(c.tile, c.transfer, 0x50000);
        ASSERT_TRUE(built) << built.error().display();
        // Built fields are compared by content with ranges::equal rather than as vectors.
        EXPECT_TRUE(std::ranges::equal(built->instructions, expected->instructions)) << c.tile;
        EXPECT_TRUE(std::ranges::equal(built->packet_words, expected->packet_words)) << c.tile;
    }
    // After successful builds, the unencodable transfer still fails in each role.
    for (const u16 tile : {tile_42, tile_00, tile_40}) {
        const auto refused = assembler.build(tile, to_tile(tile_42, 0x40, 6), 0x50000);
        ASSERT_FALSE(refused) << tile;
        EXPECT_EQ(refused.error(), RuntimeError(exchange::ExchangeError::host_packet()));
    }
}

// A placement that gives `address`.
auto at(u32 address) {
    // The placement is only called when the block is new, so its address shows whether a block was
    // found or added.
    return [address]() -> Result<u32> { return address; };
}

// Keys are whole sequences: the empty sequence is a block of its own, and neither a longer
// sequence nor a reordered one matches.
TEST(PlacedWordBlocks, FindsEqualSequencesOnly) {
    PlacedWordBlocks blocks;
    const std::vector<u32> empty;
    const std::vector<u32> one_two = {1, 2};
    const std::vector<u32> one_two_three = {1, 2, 3};
    const std::vector<u32> two_one = {2, 1};
    EXPECT_EQ(blocks.find(one_two), std::nullopt);
    EXPECT_EQ(blocks.find_or_add(one_two, at(0x100)), 0x100u);
    EXPECT_EQ(blocks.find_or_add(empty, at(0x200)), 0x200u);
    // The second placement is never used; the stored address 0x100 comes back.
    EXPECT_EQ(blocks.find_or_add(one_two, at(0x300)), 0x100u);
    EXPECT_EQ(blocks.find(one_two), 0x100u);
    EXPECT_EQ(blocks.find(empty), 0x200u);
    EXPECT_EQ(blocks.find(one_two_three), std::nullopt);
    EXPECT_EQ(blocks.find(two_one), std::nullopt);
    // A two-word view of a longer vector matches by content.
    EXPECT_EQ(blocks.find(std::span(one_two_three).first(2)), 0x100u);
    EXPECT_EQ(blocks.size(), 2u);
}

// A failed placement leaves no entry, and a later find_or_add of the same words places it anew.
TEST(PlacedWordBlocks, AFailedPlacementAddsNothing) {
    PlacedWordBlocks blocks;
    const std::vector<u32> words = {5, 6};
    const auto refused = blocks.find_or_add(
        words, []() -> Result<u32> { return std::unexpected(RuntimeError::message("full")); });
    ASSERT_FALSE(refused);
    EXPECT_EQ(message_of(refused.error()), "full");
    EXPECT_EQ(blocks.find(words), std::nullopt);
    EXPECT_EQ(blocks.size(), 0u);
    EXPECT_EQ(blocks.find_or_add(words, at(0x40)), 0x40u);
}

// 1000 blocks that differ only in their last word. Addresses change with `round`, so an entry kept
// past clear() would show up with the old address.
TEST(PlacedWordBlocks, KeepsEveryBlockAsItGrowsAndForgetsThemWhenCleared) {
    PlacedWordBlocks blocks;
    for (u32 round = 0; round < 2; ++round) {
        // Enough blocks to grow the index several times, most of them equal
        // but for their last word.
        for (u32 i = 0; i < 1000; ++i) {
            const std::vector<u32> words = {7, 7, i};
            ASSERT_EQ(blocks.find(words), std::nullopt) << i;
            // Each block is new, so the placement runs and its address is returned.
            ASSERT_EQ(blocks.find_or_add(words, at(4 * i + round)), 4 * i + round);
        }
        for (u32 i = 0; i < 1000; ++i) {
            const std::vector<u32> words = {7, 7, i};
            EXPECT_EQ(blocks.find(words), 4 * i + round) << i;
        }
        EXPECT_EQ(blocks.size(), 1000u);
        blocks.clear();
        EXPECT_EQ(blocks.size(), 0u);
        EXPECT_EQ(blocks.find(std::vector<u32>{7, 7, 0}), std::nullopt);
    }
}

// Each tile is planned once by its own planner; those results are the reference.
TEST(TileHostPlanner, PlansAsAFreshPlannerInAnyOrderAndAsOftenAsAsked) {
    // In tile order, targets come after their xreq tile (0x42 and 0x80 after
    // 0x00) and before it (0x45 before 0x01); 0x00 is its own xreq tile too.
    const Phases phases{{to_tile(tile_42, 0x40), to_tile(tile_42, 0x80), to_tile(tile_40, 0xC0),
                         to_tile(tile_00, 0x100, 64, 0x50180, 0xA0000), to_tile(0x45, 0x140)},
                        {to_host(tile_42, 0x180), to_host(tile_00, 0x1C0), to_host(0x45, 0x200),
                         to_host(tile_80, 0x240, 4092)}};
    const auto transfers = phases.all();
    const HostPhaseParticipants participants(transfers);
    const auto plan_with = [&](TileHostPlanner& planner, u16 tile) {
        return planner.plan(program_on(tile), plans_ending(0x58024), topology);
    };
    const std::vector<u16> tiles{tile_00, tile_40, tile_42, 0x45, 0x01, tile_02, tile_80};
    std::map<u16, TileHostPlans> fresh;
    for (const u16 tile : tiles) {
        // A new planner per tile, so no earlier plan can affect it.
        TileHostPlanner planner(transfers, phases.inputs, participants);
        const auto planned = plan_with(planner, tile);
        ASSERT_TRUE(planned) << tile << ": " << planned.error().display();
        fresh.emplace(tile, *planned);
    }

    // Through one planner: in order, in reverse, each tile twice in a row,
    // and all tiles twice over.
    std::vector<std::vector<u16>> orders = {tiles, {tiles.rbegin(), tiles.rend()}, {}, tiles};
    // The third order plans every tile twice in a row; the fourth goes over the whole list twice.
    for (const u16 tile : tiles)
        orders[2].insert(orders[2].end(), {tile, tile});
    orders[3].insert(orders[3].end(), tiles.begin(), tiles.end());
    for (const std::vector<u16>& order : orders) {
        TileHostPlanner planner(transfers, phases.inputs, participants);
        for (usize i = 0; i < order.size(); ++i) {
            const u16 tile = order[i];
            const auto planned = plan_with(planner, tile);
            ASSERT_TRUE(planned) << "tile " << tile << " at " << i << ": "
                                 << planned.error().display();
            // Every reuse of one planner must give the same plans as a fresh one, whatever was
            // planned before.
            EXPECT_EQ(*planned, fresh.at(tile)) << "tile " << tile << " at " << i;
        }
    }

    // A transfer that no program can move fails on both its tiles, each time.
    const Phases failing{{to_tile(tile_42, 0x40, 6)}, {}};
    const auto failing_transfers = failing.all();
    const HostPhaseParticipants failing_participants(failing_transfers);
    TileHostPlanner failing_planner(failing_transfers, failing.inputs, failing_participants);
    // 0x00 comes again at the end: a failure must repeat on each call rather than leave a result
    // behind.
    for (const u16 tile : {tile_00, tile_42, tile_00}) {
        const auto planned = plan_with(failing_planner, tile);
        ASSERT_FALSE(planned) << tile;
        EXPECT_EQ(planned.error(), RuntimeError(exchange::ExchangeError::host_packet()));
    }
}

// Each word gives four bytes, least significant first, and the words stay in order.
TEST(WordsToLeBytes, LittleEndianInOrder) {
    const std::vector<u32> words = {0x4180'0003, 0x43A0'0000};
    EXPECT_THAT(words_to_le_bytes(words),
                ElementsAre(0x03, 0x00, 0x80, 0x41, 0x00, 0x00, 0xA0, 0x43));
    EXPECT_TRUE(words_to_le_bytes({}).empty());
}

}  // namespace
}  // namespace vuq::runtime
