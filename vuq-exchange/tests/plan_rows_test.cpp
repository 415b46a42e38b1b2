/*
 * Tests how exchange plans are assembled on the k310 topology. Point-to-point and multicast plans
 * produce instruction rows of nine words, padded with zeros, for the sender and for each receiver.
 * The tests then finalize, offset, address-patch and merge those rows. Rows are pinned word by
 * word, and the spans that plan_event_cycles reports are checked against formulas such as 170 +
 * phase + count. A point receiver row must pass through finalize_point_receiver before its cycles
 * are counted or its window is patched. The PlanProgramBuilder tests append rows in time order and
 * show that a rejected row leaves the builder as it was.
 */
#include "vuq/exchange/plan_rows.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "vuq/exchange/instructions.hpp"
#include "vuq/exchange/topology.hpp"
#include "vuq/support/log.hpp"

namespace vuq::exchange {
namespace {

// Built on first call and shared by every test, so Topology::k310() runs once per test binary.
const Topology& k310() {
    static const Topology topology = Topology::k310();
    return topology;
}

// A planning error becomes a test failure that shows the error's display text.
Plan p2p(u16 sender, u16 receiver, u32 count) {
    auto plan = k310().point_to_point(sender, receiver, count);
    EXPECT_TRUE(plan.has_value()) << plan.error().display();
    return *plan;
}

MulticastPlan multicast(u16 sender, std::vector<u16> receivers, u32 count, u32 offset) {
    auto plan = k310().multicast(sender, receivers, count, offset);
    EXPECT_TRUE(plan.has_value()) << plan.error().display();
    return *plan;
}

// Only called on rows whose total span fits, so the result is dereferenced directly.
u32 cycles(const PlanRow& row) {
    return *plan_event_cycles(row);
}

// Counts 1 through 4148 pass, and 0 and 4149 come back as count errors that carry the rejected
// value.
TEST(ValidateCount, AcceptsOneTo4148) {
    EXPECT_EQ(validate_count(0), std::unexpected(ExchangeError::count(0)));
    EXPECT_EQ(validate_count(4149), std::unexpected(ExchangeError::count(4149)));
    EXPECT_TRUE(validate_count(1));
    EXPECT_TRUE(validate_count(4148));
}

TEST(PointToPoint, OneWordRows) {
    const Plan plan = p2p(0, 1, 1);
    EXPECT_EQ(plan.sender,
              (PlanRow{0x41800003, 0x40A0008B, 0x78000001, 0x43A00000, 0, 0, 0, 0, 0}));
    // The unfinalized receiver row carries one extra leading word, 1 here, ahead of the entry sync
    // word.
    EXPECT_EQ(plan.receiver, (PlanRow{1, 0x41800003, 0x641C0000, 0x64000640, 0x61900000, 0x40A00005,
                                      0x43A00000, 0, 0}));
    // Index 0 leaves every word unchanged: finalizing only drops the leading word and shifts the
    // program one place left, so the zero tail grows by one.
    const auto finalized = finalize_point_receiver(plan.receiver, 0);
    ASSERT_TRUE(finalized);
    EXPECT_EQ(*finalized, (PlanRow{0x41800003, 0x641C0000, 0x64000640, 0x61900000, 0x40A00005,
                                   0x43A00000, 0, 0, 0}));
    // Receiver 1 sits at physical 2, so its phase is (2 >> 6) * 2 = 0 and the span is 170 + 0 + 1
    // = 171.
    EXPECT_EQ(cycles(*finalized), 171u);
}

TEST(PointToPoint, ReceiverBodyFormsByCount) {
    struct Case {
        u32 count;
        u32 w3, w4, w5;
    };
    // Counts 51, 52 and 53 each give a different body, while 53 and 4148 differ only in the fourth
    // word.
    const Case cases[] = {
        {51, 0x640C8640, 0x60000000, 0x40A00037},
        {52, 0x61900000, 0x64000640, 0x40A00038},
        {53, 0x61980000, 0x64000640, 0x40A00038},
        {4148, 0x61980000, 0x67FFC640, 0x40A00038},
    };
    for (const auto& c : cases) {
        const Plan plan = p2p(0, 1, c.count);
        EXPECT_EQ(plan.receiver[3], c.w3) << c.count;
        EXPECT_EQ(plan.receiver[4], c.w4) << c.count;
        EXPECT_EQ(plan.receiver[5], c.w5) << c.count;
        // In every form return_word stays at index 6, so the body length does not depend on the
        // count.
        EXPECT_EQ(plan.receiver[6], return_word) << c.count;
    }
}

TEST(PointToPoint, SendOffCarriesWordsBeyond64) {
    // At 65 words the send spans two words ahead of the return, so the row is one word longer than
    // the one-word row.
    EXPECT_EQ(p2p(0, 1, 65).sender,
              (PlanRow{0x41800003, 0x40A0008B, 0x7FE00001, 0x70000001, 0x43A00000, 0, 0, 0, 0}));
    // 4148, the largest accepted count, changes only the second send word here.
    EXPECT_EQ(p2p(0, 1, 4148).sender[3], 0x766FC001u);
}

TEST(PointToPoint, SenderDelayOfMinusOneDropsTheLeadingDelay) {
    const Plan plan = p2p(781, 0, 1);  // physical 1442 to 0, mux time 112
    // With no leading delay, the send directly follows the sync word and a delay comes after it.
    EXPECT_EQ(plan.sender,
              (PlanRow{0x41800003, 0x78000002, 0x40A00004, 0x43A00000, 0, 0, 0, 0, 0}));
    // With six words the trailing delay goes as well, leaving only sync, send and return.
    EXPECT_EQ(p2p(781, 0, 6).sender,
              (PlanRow{0x41800003, 0x78A00002, 0x43A00000, 0, 0, 0, 0, 0, 0}));
    // Finalizing with the sender's physical index 1442 writes it into the word that index 0 leaves
    // as 0x641C0000.
    EXPECT_EQ((*finalize_point_receiver(plan.receiver, 1442))[1], 0x641C05A2u);
}

TEST(PointToPoint, FinalizedReceiverSpansTheSameCyclesInEveryCountForm) {
    const u16 receivers[] = {1, 45, 1471};
    for (const u16 receiver : receivers) {
        // The phase is the physical index divided by 64, then doubled. Receivers 1 and 1471 sit at
        // physical 2 and 63, so their phase is 0. Receiver 45 sits at 1410, so its phase is 22 * 2
        // = 44.
        const u32 phase = (*k310().physical(receiver) >> 6) * 2;
        // These counts cover every receiver body form and the split send at 65, and each form must
        // add exactly count cycles to the fixed part.
        for (const u32 count : {1u, 51u, 52u, 53u, 65u, 4148u}) {
            const auto row = finalize_point_receiver(p2p(0, receiver, count).receiver, 0);
            ASSERT_TRUE(row);
            EXPECT_EQ(cycles(*row), 170 + phase + count) << receiver << " " << count;
        }
    }
}

// Each call breaks two rules at once to show which error wins. Count beats duplicate tiles,
// duplicate beats range, and the sender's range is checked before the receiver's.
TEST(PointToPoint, ChecksInOrder) {
    EXPECT_EQ(k310().point_to_point(0, 0, 0), std::unexpected(ExchangeError::count(0)));
    EXPECT_EQ(k310().point_to_point(5, 5, 1), std::unexpected(ExchangeError::duplicate_tile()));
    EXPECT_EQ(k310().point_to_point(0, 1472, 1), std::unexpected(ExchangeError::tile(1472)));
    EXPECT_EQ(k310().point_to_point(1500, 1472, 1), std::unexpected(ExchangeError::tile(1500)));
}

TEST(Multicast, ThreeReceiversOneWord) {
    // Sender 0 sends one word to receivers 1, 2 and 3 at offset 0, and only the first receiver row
    // is pinned.
    const MulticastPlan plan = multicast(0, {1, 2, 3}, 1, 0);
    EXPECT_EQ(plan.sender,
              (PlanRow{0x41800003, 0x40A0001E, 0x78000003, 0x43A00000, 0, 0, 0, 0, 0}));
    ASSERT_EQ(plan.receivers.size(), 3u);
    EXPECT_EQ(plan.receivers[0],
              (PlanRow{0x41800003, 0x6400C000, 0x61994000, 0x40A00005, 0x43A00000, 0, 0, 0, 0}));
}

TEST(Multicast, SingleReceiverKeepsItsDirectionOnlyForTheFirstSend) {
    EXPECT_EQ(multicast(0, {1}, 65, 0).sender,
              (PlanRow{0x41800003, 0x40A0001B, 0x7FE00001, 0x70000003, 0x43A00000, 0, 0, 0, 0}));
}

TEST(Multicast, ReceiversInAnyOrderGetTheirOwnRows) {
    // The sender row ignores receiver order. Receiver rows come back in the order given, so index
    // i belongs to receivers[i].
    const MulticastPlan ascending = multicast(0, {1, 2, 45}, 3, 0);
    const MulticastPlan shuffled = multicast(0, {45, 1, 2}, 3, 0);
    EXPECT_EQ(shuffled.sender, ascending.sender);
    EXPECT_EQ(shuffled.receivers,
              (std::vector<PlanRow>{ascending.receivers[2], ascending.receivers[0],
                                    ascending.receivers[1]}));
}

TEST(Multicast, ReceiverRowsSpanTheReceiveCycleAndCount) {
    const std::vector<u16> receivers{1, 2, 45, 1471};
    for (const u32 count : {1u, 2u, 51u, 52u, 53u, 4148u}) {
        for (const u32 offset : {0u, 100u}) {
            const MulticastPlan plan = multicast(0, receivers, count, offset);
            ASSERT_EQ(plan.receivers.size(), receivers.size());
            for (usize i = 0; i < receivers.size(); ++i) {
                const PlanRow& row = plan.receivers[i];
                EXPECT_EQ(row[0], entry_sync_word);
                // The receive cycle is derived from the word that follows the sync word.
                const u32 receive_cycle = instruction_advance(row[1]) - 1;
                const u32 phase = (*k310().physical(receivers[i]) >> 6) * 2;
                // Receiver 45 (physical 1410, phase 44) with count 52 must span receive_cycle + 58
                // + 44 + 52 cycles.
                EXPECT_EQ(cycles(row), receive_cycle + 58 + phase + count) << count;
                const auto pic = std::find_if(row.begin(), row.end(), is_pic);
                ASSERT_NE(pic, row.end());
                EXPECT_EQ(*pic & 0x14000, 0x14000u) << "the PIC carries the receive flags";
            }
        }
    }
}

TEST(Multicast, RejectsBadReceiverSetsAndStarts) {
    // An empty set, a repeated receiver in any position, a set that names sender 0, and tile 1472
    // all produce the same receiver_set error.
    const std::vector<std::vector<u16>> bad_sets = {{},     {1, 1},    {1, 0},   {0, 5},
                                                    {1472}, {3, 1, 3}, {2, 1, 0}};
    for (const auto& set : bad_sets) {
        EXPECT_EQ(k310().multicast(0, set, 1, 0), std::unexpected(ExchangeError::receiver_set()));
    }
    const std::vector<u16> receivers{1, 2, 3};
    // With a good set, the count is checked next and then the sender tile.
    EXPECT_EQ(k310().multicast(0, receivers, 0, 0), std::unexpected(ExchangeError::count(0)));
    EXPECT_EQ(k310().multicast(1472, receivers, 1, 0), std::unexpected(ExchangeError::tile(1472)));
    // Natural start 31: an offset of 4064 reaches 4095 exactly.
    EXPECT_TRUE(k310().multicast(0, receivers, 1, 4064));
    EXPECT_EQ(k310().multicast(0, receivers, 1, 4065),
              std::unexpected(ExchangeError::schedule("multicast start cycle")));
    // An offset at the u32 limit also comes back as a start-cycle error.
    EXPECT_EQ(k310().multicast(0, receivers, 1, 0xFFFFFFFF),
              std::unexpected(ExchangeError::schedule("multicast start cycle")));
    // From logical 781 (physical 1442) the routes to 0 and 1 take 112 and 111
    // cycles: the start is the offset and the slowest receiver hears 112 later.
    const std::vector<u16> slow{0, 1};
    // 3983 + 112 = 4095 still fits, while 3984 puts the slowest receiver at 4096.
    EXPECT_TRUE(k310().multicast(781, slow, 1, 3983));
    EXPECT_EQ(k310().multicast(781, slow, 1, 3984),
              std::unexpected(ExchangeError::schedule("multicast receive cycle")));
}

// Keeps the names in stored order, so the comparisons also pin the order of the fields.
std::vector<std::string> field_names(const log::Event& event) {
    std::vector<std::string> names;
    for (const auto& field : event.fields)
        names.push_back(field.name);
    return names;
}

// Two successful plans and two failing calls must leave exactly two events in the capture, so the
// failures log nothing at all.
TEST(PlanLogging, OneDebugEventPerSuccessfulPlan) {
    log::Capture capture;
    p2p(3, 1, 7);
    multicast(2, {1, 5, 3}, 9, 4);
    (void)k310().point_to_point(5, 5, 1);
    const std::vector<u16> slow{0, 1};
    (void)k310().multicast(781, slow, 1, 3984);  // fails on its receive cycle
    const auto p = capture.with_message("assembled point-to-point exchange");
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(p[0].level, log::Level::Debug);
    EXPECT_EQ(p[0].target, "vuq_exchange");
    EXPECT_EQ(field_names(p[0]),
              (std::vector<std::string>{"sender_logical", "receiver_logical", "count"}));
    // Integer fields are recorded as u128 values.
    EXPECT_EQ(*p[0].field("sender_logical"), log::Value(u128{3}));
    EXPECT_EQ(*p[0].field("receiver_logical"), log::Value(u128{1}));
    EXPECT_EQ(*p[0].field("count"), log::Value(u128{7}));
    const auto m = capture.with_message("assembled multicast exchange");
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].level, log::Level::Debug);
    EXPECT_EQ(m[0].target, "vuq_exchange");
    EXPECT_EQ(field_names(m[0]), (std::vector<std::string>{"sender_logical", "receiver_logical",
                                                           "count", "schedule_offset"}));
    EXPECT_EQ(*m[0].field("sender_logical"), log::Value(u128{2}));
    // The receiver list is logged as display text in the caller's order, not sorted.
    EXPECT_EQ(*m[0].field("receiver_logical"), log::Value(log::Display{"[1, 5, 3]"}));
    EXPECT_EQ(*m[0].field("count"), log::Value(u128{9}));
    EXPECT_EQ(*m[0].field("schedule_offset"), log::Value(u128{4}));
    EXPECT_EQ(capture.events().size(), 2u);
}

// Patch index 0x2000 is rejected, and so is a row whose leading word is changed from 1 to 8; both
// give the same schedule reason.
TEST(FinalizePointReceiver, RejectsBadIndexOrSource) {
    PlanRow row = p2p(0, 1, 1).receiver;
    const auto reason = std::unexpected(ExchangeError::schedule("point receiver patch index"));
    EXPECT_EQ(finalize_point_receiver(row, 0x2000), reason);
    row[0] = 8;
    EXPECT_EQ(finalize_point_receiver(row, 0), reason);
}

TEST(OffsetPlan, InsertsAWaitBeforeTheBody) {
    PlanRow row = p2p(0, 1, 1).sender;
    // An offset of 10 inserts one wait word right after the sync word and pushes the rest one
    // place right into the zero tail.
    ASSERT_TRUE(offset_plan(row, 10));
    EXPECT_EQ(row,
              (PlanRow{0x41800003, 0x40A00009, 0x40A0008B, 0x78000001, 0x43A00000, 0, 0, 0, 0}));
}

TEST(OffsetPlan, FailuresLeaveTheRowUnchanged) {
    PlanRow garbage{1, 2, 3, 4, 5, 6, 7, 8, 9};
    // A zero offset succeeds without inspecting the row, even a row with no sync or return word.
    EXPECT_TRUE(offset_plan(garbage, 0));
    EXPECT_EQ(garbage, (PlanRow{1, 2, 3, 4, 5, 6, 7, 8, 9}));

    struct Case {
        PlanRow row;
        u32 cycles;
        const char* reason;
    };
    // A row must start with the sync word and contain a return. A row using all nine words has no
    // room for the wait. More than 0x80000 cycles cannot fit in a single wait.
    const Case cases[] = {
        {{0, 0x43A00000}, 1, "plan offset entry"},
        {{0x41800003, 1, 2}, 1, "plan offset return"},
        {{0x41800003, 1, 2, 3, 4, 5, 6, 7, 0x43A00000}, 1, "plan offset range"},
        {{0x41800003, 0x43A00000}, 0x80001, "plan offset range"},
    };
    for (const auto& c : cases) {
        PlanRow row = c.row;
        EXPECT_EQ(offset_plan(row, c.cycles), std::unexpected(ExchangeError::schedule(c.reason)));
        EXPECT_EQ(row, c.row);
    }
    PlanRow longest{0x41800003, 0x43A00000};
    // 0x80000 is the largest offset that one wait accepts.
    ASSERT_TRUE(offset_plan(longest, 0x80000));
    EXPECT_EQ(longest[1], 0x40A7FFFFu);
}

TEST(PatchAddresses, SenderAddressGoesIntoTheFirstSendOnly) {
    // With 65 words only the first of the two send words takes the address, and the second keeps
    // 0x70000001.
    PlanRow row = p2p(0, 1, 65).sender;
    ASSERT_TRUE(patch_sender_address(row, 0x50000));
    EXPECT_EQ(row[2], 0x7FEA0001u);
    EXPECT_EQ(row[3], 0x70000001u);
    PlanRow one = p2p(0, 1, 1).sender;
    ASSERT_TRUE(patch_sender_address(one, 0x50000));
    EXPECT_EQ(one[2], 0x780A0001u);
    // 0x50002 and 0x100000 are refused with an address error, and the row stays as built.
    for (const u32 bad : {0x50002u, 0x100000u}) {
        PlanRow copy = p2p(0, 1, 1).sender;
        EXPECT_EQ(patch_sender_address(copy, bad), std::unexpected(ExchangeError::address(bad)));
        EXPECT_EQ(copy, p2p(0, 1, 1).sender);
    }
    // A row with no send word has nowhere to put the address, so it also gives an address error.
    PlanRow no_send{0x41800003, 0x43A00000};
    EXPECT_EQ(patch_sender_address(no_send, 0x50000),
              std::unexpected(ExchangeError::address(0x50000)));
}

TEST(PatchAddresses, ReceiverWindowGoesIntoTheFirstPic) {
    const PlanRow original = *finalize_point_receiver(p2p(0, 1, 1).receiver, 0);
    struct Case {
        u32 address;
        u32 pic;
    };
    // 0x50000 and 0x57FFC, the two ends of the accepted window, are written into the PIC at index
    // 3.
    for (const Case c : {Case{0x50000, 0x61914000}, Case{0x57FFC, 0x61915FFF}}) {
        PlanRow row = original;
        ASSERT_TRUE(patch_receiver_address(row, c.address));
        EXPECT_EQ(row[3], c.pic);
    }
    // 0x58000 and 0x4FFFC lie just outside the window, and 0x50002 is not a multiple of four. Each
    // fails and leaves the row unchanged.
    for (const u32 bad : {0x58000u, 0x4FFFCu, 0x50002u}) {
        PlanRow row = original;
        EXPECT_EQ(patch_receiver_address(row, bad), std::unexpected(ExchangeError::address(bad)));
        EXPECT_EQ(row, original);
    }
}

TEST(NormalizeSender, ClearsTheFirstSendAddress) {
    std::vector<u32> row{0x41800003, 0x780A0001, 0x43A00000};
    // Returns the first send's index and its word as it was before clearing, then leaves the
    // address-free form that fresh plans carry. A row with no send gives an empty result.
    const auto found = normalize_sender_instruction(row);
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, (std::pair<usize, u32>{1, 0x780A0001}));
    EXPECT_EQ(row[1], 0x78000001u);
    std::vector<u32> none{0x41800003, 0x43A00000};
    EXPECT_FALSE(normalize_sender_instruction(none));
}

TEST(PlanEventCycles, ReportsOverflow) {
    // Each delay(0x7FFFF) counts 0x80000 cycles. 8191 of them total 2^32 - 2^19, which fits in
    // u32, while 8193 of them exceed 2^32.
    const std::vector<u32> row(8193, delay(0x7FFFF));
    EXPECT_EQ(plan_event_cycles(row),
              std::unexpected(ExchangeError::schedule("plan event horizon overflow")));
    const std::vector<u32> fits(8191, delay(0x7FFFF));
    EXPECT_EQ(plan_event_cycles(fits), 8191u * 0x80000u);
}

TEST(PlanProgramBuilder, FreshBuilderPadsToTheHorizon) {
    // With a nonzero horizon, finish pads an empty program with one wait, so 10 cycles become a
    // single word between sync and return.
    EXPECT_EQ(PlanProgramBuilder().finish(0), (std::vector<u32>{0x41800003, 0x43A00000}));
    EXPECT_EQ(PlanProgramBuilder().finish(10),
              (std::vector<u32>{0x41800003, 0x40A00009, 0x43A00000}));
    EXPECT_EQ(PlanProgramBuilder().finish(0x80000),
              (std::vector<u32>{0x41800003, 0x40A7FFFF, 0x43A00000}));
}

TEST(PlanProgramBuilder, PaddingBeyondOneDelayIsAnError) {
    // A horizon beyond 0x80000 would need more than one wait, which finish refuses.
    EXPECT_EQ(PlanProgramBuilder().finish(0x80001),
              std::unexpected(ExchangeError::schedule("plan horizon padding overflow")));
}

TEST(PlanProgramBuilder, LaterRowsAreRetimedAfterEarlierOnes) {
    PlanProgramBuilder builder;
    const PlanRow first{0x41800003, 0x40A00004, 0x78000001, 0x43A00000};
    ASSERT_TRUE(builder.append_scheduled_row(first));
    // After the first row, event_cycles stands at the end of its send.
    EXPECT_EQ(builder.event_cycles, 6u);

    // Alone, delay(5) ends no later than the 6 cycles already used, so the row would overlap the
    // first one. The failed append keeps the three stored words.
    const PlanRow overlapping{0x41800003, delay(5), 0x43A00000};
    EXPECT_EQ(builder.append_scheduled_row(overlapping),
              std::unexpected(ExchangeError::schedule("overlapping tile exchange roles")));
    EXPECT_EQ(builder.words.size(), 3u);

    // Alone, this row's send ends at cycle 11. When merged, its sync and return are dropped and
    // its delay is rewritten so the send still ends at 11, after the first row's 6.
    const PlanRow later{0x41800003, 0x41800001, delay(9), 0x78000001, 0x43A00000};
    ASSERT_TRUE(builder.append_scheduled_row(later));
    EXPECT_EQ(builder.words, (std::vector<u32>{0x41800003, 0x40A00004, 0x78000001, 0x41800001,
                                               0x40A00003, 0x78000001}));
    EXPECT_EQ(builder.event_cycles, 11u);

    // The return word is added only by finish. A horizon of 10 falls before event_cycles 11 and
    // fails, while 11 needs no padding. The copy keeps builder available for the move.
    EXPECT_EQ(PlanProgramBuilder(builder).finish(10),
              std::unexpected(ExchangeError::schedule("plan horizon precedes tile events")));
    EXPECT_EQ(std::move(builder).finish(11),
              (std::vector<u32>{0x41800003, 0x40A00004, 0x78000001, 0x41800001, 0x40A00003,
                                0x78000001, 0x43A00000}));
}

TEST(PlanProgramBuilder, RejectsMalformedRowsUnchanged) {
    PlanProgramBuilder builder;
    // The stored words hold the sync and delay but no return yet. Each rejected case must leave
    // them and event_cycles 4 untouched.
    ASSERT_TRUE(builder.append_scheduled_row({0x41800003, delay(3), 0x43A00000}));
    struct Case {
        PlanRow row;
        const char* reason;
    };
    const Case cases[] = {
        {{0x41800001, delay(9), 0x43A00000}, "exchange row entry"},
        {{0x41800003, delay(9)}, "exchange row return"},
        {{0x41800003, 0x41800001, 0x43A00000}, "exchange row has no timed event"},
        {{0x41800003, 0x7FE00001, 0x43A00000}, "first scheduled event is not a delay"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(builder.append_scheduled_row(c.row),
                  std::unexpected(ExchangeError::schedule(c.reason)));
        EXPECT_EQ(builder.words, (std::vector<u32>{0x41800003, delay(3)}));
        EXPECT_EQ(builder.event_cycles, 4u);
    }
}

TEST(PlanProgramBuilder, MergedRowsKeepTheirEventCycles) {
    // A tile receives in one slot and forwards in the next: every event of the
    // shifted second row must end where it ended after its own sync.
    PlanRow receive = *finalize_point_receiver(p2p(0, 1, 8).receiver, 0);
    const u32 first_end = cycles(receive);
    MulticastPlan forward = multicast(1, {2}, 8, 0);
    // Offsetting by first_end + 1 starts the forwarding row after the receive has ended, so the
    // merge is accepted and the total equals the forward row's own span.
    ASSERT_TRUE(offset_plan(forward.sender, first_end + 1));
    PlanProgramBuilder builder;
    ASSERT_TRUE(builder.append_scheduled_row(receive));
    ASSERT_TRUE(builder.append_scheduled_row(forward.sender));
    EXPECT_EQ(builder.event_cycles, cycles(forward.sender));
}

}  // namespace
}  // namespace vuq::exchange
