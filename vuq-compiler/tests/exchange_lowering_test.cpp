/*
 * Tests Schedule::lower_exchanges against the k310 topology, using small schedules built from home
 * and staging allocations and from exchange and compute phases. The lowered groups, tile programs
 * and costs are compared with plans built directly from the topology's point-to-point and
 * multicast helpers, patched and offset the way lowering does. Other tests check how a group picks
 * its source copy and when a group must wait for a relay. The rest cover the text of each refusal
 * and the log events the lowering emits.
 */
#include "vuq/compiler/exchange_lowering.hpp"

#include <gtest/gtest.h>

#include "vuq/exchange/instructions.hpp"
#include "vuq/exchange/topology.hpp"
#include "vuq/support/log.hpp"

namespace vuq::compiler {
namespace {

using exchange::PlanRow;

// Default tensor for every helper below, so single-tensor tests need not name one.
constexpr TensorId T{7};

// One topology, built on first use and shared by all tests, since every lowering call takes a
// reference to it.
const exchange::Topology& k310() {
    static const exchange::Topology topology = exchange::Topology::k310();
    return topology;
}

// A home copy is 256 bytes, that is 64 words, and is live for the whole run; most transfers below
// move that same size.
Allocation home(u16 tile, u32 address, TensorId tensor = T) {
    return {tensor, tile, address, 256, 0, whole_run, AllocationKind::home()};
}

// A staging copy defaults to a whole-run live window; from and until let a test narrow the window
// to check which phases may read the copy.
Allocation staged(u16 tile, u32 address, u64 phase, TensorId tensor = T, u64 from = 0,
                  u64 until = whole_run) {
    return {tensor, tile, address, 256, from, until, AllocationKind::exchange_staging(phase)};
}

Phase exchange_phase(std::vector<Transfer> transfers) {
    return {Phase::Exchange{std::move(transfers)}};
}

Phase compute_phase() {
    return {Phase::Compute{OpId{0}, {}}};
}

// The default 256 bytes lower to a 64-word exchange, which is why the expected plans below pass
// 64.
Transfer transfer(u16 source, u16 destination, u32 bytes = 256, TensorId tensor = T) {
    return {source, destination, tensor, bytes};
}

// Sixteen tiles cover the tile numbers used here; other counts are passed only to test the
// topology's tile limits.
Schedule schedule(std::vector<Phase> phases, std::vector<Allocation> allocations,
                  u16 tile_count = 16) {
    Schedule s;
    s.phases = std::move(phases);
    s.allocations = std::move(allocations);
    s.tile_count = tile_count;
    return s;
}

// A failed lowering records a test failure carrying the error text and yields an empty list.
std::vector<LoweredExchangePhase> lower(const Schedule& s) {
    auto lowered = s.lower_exchanges(k310());
    EXPECT_TRUE(lowered) << lowered.error().display();
    return lowered ? *lowered : std::vector<LoweredExchangePhase>{};
}

// The counterpart of lower: it records a failure if lowering succeeds and then returns an empty
// string; otherwise it returns the displayed error.
std::string error_text(const Schedule& s) {
    auto lowered = s.lower_exchanges(k310());
    EXPECT_FALSE(lowered);
    return lowered ? "" : lowered.error().display();
}

// The byte address of the row's first send.
u32 send_address(const PlanRow& row) {
    const auto send = std::find_if(row.begin(), row.end(), exchange::is_send);
    EXPECT_NE(send, row.end());
    // The send word's 18-bit field above its low three bits is a word address, so multiplying by 4
    // gives bytes; a row without a send gives 0 after the failure above.
    return send == row.end() ? 0 : ((*send >> 3) & 0x3FFFF) * 4;
}

u32 cycles(std::span<const u32> words) {
    return *exchange::plan_event_cycles(words);
}

// The cycles of the longer row of a point-to-point exchange.
u32 point_to_point_horizon(u16 source, u16 destination, u32 words) {
    // The receiver row is finalized against the source's physical tile before timing, so this
    // horizon matches the first slot that the later tests build on.
    const exchange::Plan plan = *k310().point_to_point(source, destination, words);
    return std::max(cycles(plan.sender), cycles(*exchange::finalize_point_receiver(
                                             plan.receiver, *k310().physical(source))));
}

// Every program opens with the entry sync, closes with the return word and
// spans exactly the epoch's horizon.
void expect_programs_meet_at_horizon(const LoweredExchangeEpoch& epoch) {
    for (const auto& [tile, words] : epoch.tile_rows) {
        ASSERT_GE(words.size(), 2u) << tile;
        EXPECT_EQ(words.front(), exchange::entry_sync_word) << tile;
        EXPECT_EQ(words.back(), exchange::return_word) << tile;
        // Each tile's program must take exactly the epoch's estimated cycles, so all tiles of an
        // epoch finish together.
        EXPECT_EQ(cycles(words), epoch.cost.estimated_cycles) << tile;
    }
}

// The schedule asks for 1473 tiles but has no phases at all, so the error can only come from
// checking the tile count against the topology.
TEST(LowerExchanges, TopologyWithTooFewTilesIsRejectedFirst) {
    EXPECT_EQ(error_text(schedule({}, {}, 1473)),
              "invalid graph: exchange topology has too few tiles");
}

// Without exchange phases nothing is lowered, yet the INFO summary is still logged, exactly once,
// with zero phases and zero launches.
TEST(LowerExchanges, NoExchangePhases) {
    log::Capture capture;
    EXPECT_TRUE(lower(schedule({compute_phase()}, {})).empty());
    const auto info = capture.with_message("lowered exchange schedule");
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(info[0].level, log::Level::Info);
    EXPECT_EQ(info[0].target, "vuq_compiler");
    EXPECT_EQ(*info[0].field("phases"), log::Value(u128{0}));
    EXPECT_EQ(*info[0].field("launches"), log::Value(u128{0}));
}

// An exchange phase with no transfers still yields an entry tagged with its phase index 1, with no
// epochs and a default cost. The composing step then logs a zero horizon and an empty tile map.
TEST(LowerExchanges, EmptyExchangePhaseHasNoEpoch) {
    log::Capture capture;
    const auto lowered = lower(schedule({compute_phase(), exchange_phase({})}, {}));
    EXPECT_EQ(lowered, (std::vector<LoweredExchangePhase>{{1, {}, {}}}));
    const auto composed = capture.with_message("composed exchange programs");
    ASSERT_EQ(composed.size(), 1u);
    EXPECT_EQ(*composed[0].field("horizon"), log::Value(u128{0}));
    EXPECT_EQ(*composed[0].field("tile_rows"), log::Value(log::Display{"{}"}));
}

// One destination lowers to a point-to-point plan of 64 words. The sender row is patched with the
// home address 0xA0000, and the finalized receiver row with the staging address 0x50100.
TEST(LowerExchanges, SingleTransferIsPointToPoint) {
    const auto lowered = lower(
        schedule({exchange_phase({transfer(3, 7)})}, {home(3, 0xA0000), staged(7, 0x50100, 0)}));
    ASSERT_EQ(lowered.size(), 1u);
    ASSERT_EQ(lowered[0].epochs.size(), 1u);
    const LoweredExchangeEpoch& epoch = lowered[0].epochs[0];

    exchange::Plan plan = *k310().point_to_point(3, 7, 64);
    PlanRow receiver = *exchange::finalize_point_receiver(plan.receiver, *k310().physical(3));
    ASSERT_TRUE(exchange::patch_sender_address(plan.sender, 0xA0000));
    ASSERT_TRUE(exchange::patch_receiver_address(receiver, 0x50100));
    const LoweredExchangeGroup expected_group{
        3, {7}, T, 256, ExchangeAddressing::Absolute, plan.sender, {receiver}};
    EXPECT_EQ(epoch.groups, std::vector{expected_group});

    EXPECT_EQ(epoch.tile_rows.size(), 2u);
    EXPECT_TRUE(epoch.tile_rows.contains(3));
    EXPECT_TRUE(epoch.tile_rows.contains(7));
    // Expected cost: 1, the longer row's cycles as the estimate, and 64 payload words; with a
    // single epoch the phase's cost is the same value.
    const ExchangeCost cost{1, std::max(cycles(plan.sender), cycles(receiver)), 64};
    EXPECT_EQ(epoch.cost, cost);
    EXPECT_EQ(lowered[0].cost, cost);
    expect_programs_meet_at_horizon(epoch);
}

// Three transfers of one tensor from tile 0 merge into a single multicast group whose destinations
// are sorted to 2, 5, 9, though the phase lists 5, 2, 9. The payload counts the 64 words once, not
// three times.
TEST(LowerExchanges, OneTensorToSeveralTilesIsOneMulticast) {
    const auto lowered = lower(schedule(
        {exchange_phase({transfer(0, 5), transfer(0, 2), transfer(0, 9)})},
        {home(0, 0xA0000), staged(2, 0x50000, 0), staged(5, 0x50200, 0), staged(9, 0x50400, 0)}));
    const LoweredExchangeEpoch& epoch = lowered.at(0).epochs.at(0);
    ASSERT_EQ(epoch.groups.size(), 1u);
    const LoweredExchangeGroup& g = epoch.groups[0];
    EXPECT_EQ(g.destination_tiles, (std::vector<u16>{2, 5, 9}));

    const std::vector<u16> destinations{2, 5, 9};
    exchange::MulticastPlan plan = *k310().multicast(0, destinations, 64, 0);
    const u32 addresses[] = {0x50000, 0x50200, 0x50400};
    // Each receiver row gets the staging address of its own destination, in sorted destination
    // order.
    for (usize i = 0; i < 3; ++i) {
        ASSERT_TRUE(exchange::patch_receiver_address(plan.receivers[i], addresses[i]));
    }
    EXPECT_EQ(g.receivers, plan.receivers);
    EXPECT_EQ(epoch.cost.payload_words, 64u);
    EXPECT_EQ(epoch.tile_rows.size(), 4u);
    expect_programs_meet_at_horizon(epoch);
}

TEST(LowerExchanges, LaterSlotIsAShiftedMulticast) {
    // Both groups leave tile 0, so they take two slots; tensor 7 goes first.
    const TensorId U{8};
    const auto lowered = lower(schedule(
        {exchange_phase({transfer(0, 2, 64, U), transfer(0, 1)})},
        {home(0, 0xA0000), home(0, 0xA1000, U), staged(1, 0x50000, 0), staged(2, 0x50000, 0, U)}));
    const LoweredExchangeEpoch& epoch = lowered.at(0).epochs.at(0);
    ASSERT_EQ(epoch.groups.size(), 2u);
    EXPECT_EQ(epoch.groups[0].tensor, T);
    // The first slot lasts as long as tensor 7's 64-word point-to-point exchange from tile 0 to
    // tile 1; the second group's sender is shifted to start one cycle after it.
    const u32 first_horizon = point_to_point_horizon(0, 1, 64);

    const std::vector<u16> two{2};
    // Tensor U's 64 bytes are 16 words, planned as a multicast even with one destination, since a
    // later slot is lowered in multicast form.
    exchange::MulticastPlan second = *k310().multicast(0, two, 16, 0);
    ASSERT_TRUE(exchange::offset_plan(second.sender, first_horizon + 1));
    ASSERT_TRUE(exchange::patch_sender_address(second.sender, 0xA1000));
    EXPECT_EQ(epoch.groups[1].sender, second.sender);
    EXPECT_EQ(epoch.groups[1].tensor, U);
    // The epoch ends after the shifted slot, so its estimate lies beyond the cycle at which that
    // slot starts.
    EXPECT_GT(epoch.cost.estimated_cycles, first_horizon + 1);
    expect_programs_meet_at_horizon(epoch);
}

TEST(LowerExchanges, RelayWithinAPhaseWaitsForTheData) {
    // Tile 1 forwards what tile 5 sends it; the forwarding group has the
    // smaller source and so the first colour, but must take the second slot.
    const auto lowered =
        lower(schedule({exchange_phase({transfer(5, 1), transfer(1, 2)})},
                       {home(5, 0xA0000), staged(1, 0x50040, 0), staged(2, 0x50080, 0)}));
    const LoweredExchangeEpoch& epoch = lowered.at(0).epochs.at(0);
    ASSERT_EQ(epoch.groups.size(), 2u);
    EXPECT_EQ(epoch.groups[0].source_tile, 5);
    EXPECT_EQ(epoch.groups[1].source_tile, 1);
    // The forwarding send reads tile 1's copy of this phase and starts one
    // cycle after the first slot ends.
    const u32 first_horizon = point_to_point_horizon(5, 1, 64);
    const std::vector<u16> two{2};
    exchange::MulticastPlan forward = *k310().multicast(1, two, 64, 0);
    ASSERT_TRUE(exchange::offset_plan(forward.sender, first_horizon + 1));
    // Unlike the sender-only check above, the receiver row is offset as well and compared with the
    // group's receivers.
    ASSERT_TRUE(exchange::offset_plan(forward.receivers[0], first_horizon + 1));
    ASSERT_TRUE(exchange::patch_sender_address(forward.sender, 0x50040));
    ASSERT_TRUE(exchange::patch_receiver_address(forward.receivers[0], 0x50080));
    EXPECT_EQ(epoch.groups[1].sender, forward.sender);
    EXPECT_EQ(epoch.groups[1].receivers, forward.receivers);

    // On the relay tile, the receive from the first slot must come before the send of the second,
    // or tile 1 would forward data it has not yet received.
    const std::vector<u32>& relay = epoch.tile_rows.at(1);
    const auto receive = std::find_if(relay.begin(), relay.end(), exchange::is_pic);
    const auto send = std::find_if(relay.begin(), relay.end(), exchange::is_send);
    ASSERT_NE(receive, relay.end());
    ASSERT_NE(send, relay.end());
    EXPECT_LT(receive, send);
    expect_programs_meet_at_horizon(epoch);
}

// Tiles 1 and 3 each send to the other, but they hold only staging copies filled by this same
// phase, so each group waits on the other. The error lists every waiting group, ordered by tile.
TEST(LowerExchanges, DependencyCycleNamesEveryWaitingGroup) {
    const auto s = schedule({exchange_phase({transfer(3, 1), transfer(1, 3)})},
                            {staged(1, 0x50000, 0), staged(3, 0x50000, 0)});
    EXPECT_EQ(error_text(s),
              "invalid graph: exchange phase 0 staging dependencies contain a cycle or missing "
              "source: tensor 7 on tile 1, tensor 7 on tile 3");
}

// In phase 2, tile 1 holds both a home copy and the staging copy filled in phase 0; the sender
// reads the staging address 0x50100, so the earlier staged copy wins over home.
TEST(LowerExchanges, EarlierStagedCopyIsPreferredOverHome) {
    const auto lowered = lower(schedule(
        {exchange_phase({transfer(0, 1)}), compute_phase(), exchange_phase({transfer(1, 2)})},
        {home(0, 0xA0000), home(1, 0xA4000), staged(1, 0x50100, 0), staged(2, 0x50200, 2)}));
    ASSERT_EQ(lowered.size(), 2u);
    const LoweredExchangeGroup& g = lowered[1].epochs.at(0).groups.at(0);
    EXPECT_EQ(send_address(g.sender), 0x50100u);
}

// Here tile 1's staging copy is filled by this very phase, so the second group sends from the home
// address 0xA4000 instead.
TEST(LowerExchanges, HomeIsPreferredOverACopyFromThisPhase) {
    const auto lowered = lower(schedule(
        {exchange_phase({transfer(0, 1), transfer(1, 2)})},
        {home(0, 0xA0000), staged(1, 0x50100, 0), home(1, 0xA4000), staged(2, 0x50200, 0)}));
    const auto& groups = lowered.at(0).epochs.at(0).groups;
    ASSERT_EQ(groups.size(), 2u);
    EXPECT_EQ(groups[1].source_tile, 1);
    EXPECT_EQ(send_address(groups[1].sender), 0xA4000u);
}

TEST(LowerExchanges, StagingWindowDecidesReadability) {
    // Phase 0 fills tile 1's copy; phase 2 forwards it from tile 1 (no home).
    const auto with_until = [](u64 from, u64 until) {
        return schedule(
            {exchange_phase({transfer(0, 1)}), compute_phase(), exchange_phase({transfer(1, 2)})},
            {home(0, 0xA0000), staged(1, 0x50100, 0, T, from, until), staged(2, 0x50200, 2)});
    };
    // Phase 2 can read the copy only when its window from..until contains 2. Until 1 or 2 ends too
    // early and leaves tile 1 without a source; until 3 works, as does a window from 2 to 3; a
    // window starting at 3 starts too late.
    for (const u64 until : {1, 2}) {
        EXPECT_EQ(error_text(with_until(0, until)),
                  "invalid graph: exchange phase 2 staging dependencies contain a cycle or "
                  "missing source: tensor 7 on tile 1")
            << until;
    }
    EXPECT_EQ(lower(with_until(0, 3)).size(), 2u);
    EXPECT_EQ(lower(with_until(2, 3)).size(), 2u);
    EXPECT_FALSE(with_until(3, 4).lower_exchanges(k310()));

    // The phase right after the filling one may forward the copy already.
    const auto next_phase =
        lower(schedule({exchange_phase({transfer(0, 1)}), exchange_phase({transfer(1, 2)})},
                       {home(0, 0xA0000), staged(1, 0x50100, 0, T, 0, 2), staged(2, 0x50200, 1)}));
    ASSERT_EQ(next_phase.size(), 2u);
    EXPECT_EQ(send_address(next_phase[1].epochs.at(0).groups.at(0).sender), 0x50100u);
}

// Each case expects the display text of the first error met. The third case shows that a missing
// source on tile 3 is reported even though another transfer of 6 bytes is not whole words; 4149
// words is one past the 4148-word limit.
TEST(LowerExchanges, GroupFailures) {
    struct Case {
        const char* name;
        Schedule schedule;
        std::string error;
    };
    const Case cases[] = {
        {"receiving into a home copy",
         schedule({exchange_phase({transfer(0, 1)})}, {home(0, 0xA0000), home(1, 0xA0000)}),
         "SRAM allocation failed: missing staging allocation for tensor 7 on tile 1"},
        {"part words", schedule({exchange_phase({transfer(0, 1, 6)})}, {home(0, 0xA0000)}),
         "invalid graph: tensor 7 exchange size is not whole words"},
        {"readiness is settled before sizes",
         schedule({exchange_phase({transfer(0, 1, 6), transfer(3, 4)})}, {home(0, 0xA0000)}),
         "invalid graph: exchange phase 0 staging dependencies contain a cycle or missing "
         "source: tensor 7 on tile 3"},
        {"too many words",
         schedule({exchange_phase({transfer(0, 1, 4149 * 4)})},
                  {home(0, 0xA0000), staged(1, 0x50000, 0)}),
         "exchange lowering failed: exchange count 4149 is outside 1..=4148"},
        {"destination outside the receive window",
         schedule({exchange_phase({transfer(0, 1)})}, {home(0, 0xA0000), staged(1, 0x58000, 0)}),
         "exchange lowering failed: tile address 0x58000 is not encodable"},
        {"source outside the send range",
         schedule({exchange_phase({transfer(0, 1)})}, {home(0, 0x100000), staged(1, 0x50000, 0)}),
         "exchange lowering failed: tile address 0x100000 is not encodable"},
        {"self transfer", schedule({exchange_phase({transfer(2, 2)})}, {}),
         "invalid graph: invalid exchange transfer"},
        {"tile outside the topology",
         schedule({exchange_phase({transfer(0, 1500)})},
                  {home(0, 0xA0000), staged(1500, 0x50000, 0)}, 1472),
         "exchange lowering failed: logical tile 1500 is out of range"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(error_text(c.schedule), c.error) << c.name;
}

// The debug event for the multicast rows carries five fields in a fixed order, with destinations
// and addresses rendered as text. The composed tile_rows text lists tile 3 before tile 7, and both
// programs start with the same first word.
TEST(LowerExchanges, DebugEventsCarryRowsAndPrograms) {
    log::Capture capture;
    const auto lowered = lower(
        schedule({exchange_phase({transfer(3, 7)})}, {home(3, 0xA0000), staged(7, 0x50100, 0)}));
    const auto rows = capture.with_message("lowered multicast rows");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].level, log::Level::Debug);
    std::vector<std::string> names;
    for (const log::Field& f : rows[0].fields)
        names.push_back(f.name);
    EXPECT_EQ(names, (std::vector<std::string>{"source", "destinations", "destination_addresses",
                                               "sender", "receivers"}));
    EXPECT_EQ(*rows[0].field("source"), log::Value(u128{3}));
    EXPECT_EQ(*rows[0].field("destinations"), log::Value(log::Display{"[7]"}));
    EXPECT_EQ(*rows[0].field("destination_addresses"), log::Value(log::Display{"[0x50100]"}));
    const auto composed = capture.with_message("composed exchange programs");
    ASSERT_EQ(composed.size(), 1u);
    const auto& text = std::get<log::Display>(*composed[0].field("tile_rows")).text;
    EXPECT_TRUE(text.starts_with("{3: [0x41800003, ")) << text;
    EXPECT_NE(text.find(", 7: [0x41800003, "), std::string::npos) << text;

    // A capture filtered at info records only the summary event, so the debug events above are
    // dropped at that level.
    log::Capture quiet(*log::Filter::parse("info"));
    lower(schedule({exchange_phase({transfer(3, 7)})}, {home(3, 0xA0000), staged(7, 0x50100, 0)}));
    EXPECT_EQ(quiet.events().size(), 1u);  // only the INFO summary
}

}  // namespace
}  // namespace vuq::compiler
