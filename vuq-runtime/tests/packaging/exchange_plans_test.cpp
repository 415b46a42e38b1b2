/*
 * Tests how deduplicate_tile_exchange_plans lays out one tile's exchange rows, and how
 * deduplicate_exchange_plans does it for a set of tiles. Each distinct row is stored once, from
 * 0x58000 upward, cut after its return word. Every exchange step then gets the address of its
 * stored row. After the last row come compact-run tables, which plain packaging adds only when no
 * template region is given. The result also holds template records and the plan end.
 * exchange_launch_count is checked on its own and as the guard that must agree across programs
 * before any layout happens; a debug event reports the spread of plan ends.
 */
#include "vuq/runtime/packaging/exchange_plans.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tile_programs.hpp"
#include "vuq/support/log.hpp"

namespace vuq::runtime {
namespace {

using namespace static_codegen::test_programs;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

using Row = std::vector<u32>;
using StoredRow = std::pair<u32, Row>;

// Stored rows end at `ret`: words after it are dropped, and a row without it is stored whole.
constexpr u32 ret = exchange::return_word;
constexpr u32 sync = exchange::entry_sync_word;

// Wraps `row` as an Exchange step of `phase` with its second field 0. The row is held through a
// shared pointer to const.
compiler::LoweredTileStep exchange_row(u64 phase, Row row) {
    return {
        compiler::LoweredTileStep::Exchange{phase, 0, std::make_shared<const Row>(std::move(row))}};
}

// A compute step named "mm" with fixed operand addresses. An exchange step followed by the same
// kernel call is what forms a compact run.
compiler::LoweredTileStep mm(u64 phase) {
    return compute_step(phase, "mm", 0xA0000, {0xA1000, 0xA2000});
}

// The compiler's inactive row as a vector. The EqualRows test shows its stored form is three words
// beginning with inactive_exchange_marker.
Row inactive_row() {
    return {compiler::inactive_exchange_row.begin(), compiler::inactive_exchange_row.end()};
}

// One tile's plans with no template regions, plain packaging unless `profiled` is set; the last
// argument is always 0 here.
Result<TileExchangePlans> plans_of(const compiler::LoweredTileProgram& p,
                                   std::span<const StaticTemplateRegion> regions = {},
                                   bool profiled = false) {
    return deduplicate_tile_exchange_plans(p, regions, profiled, 0);
}

// Only exchange steps are counted, whatever their flag: two per program here, even though the
// other steps differ between the programs.
TEST(ExchangeLaunchCount, EveryProgramNeedsTheFirstOnesCount) {
    EXPECT_EQ(exchange_launch_count({}), 0u);

    const std::vector<compiler::LoweredTileProgram> same = {
        program({exchange_step(0, true), mm(1), exchange_step(2, false)}, 0),
        program({exchange_step(0, false), idle_step(1), exchange_step(2, true)}, 1)};
    EXPECT_EQ(exchange_launch_count(same), 2u);

    const std::vector<compiler::LoweredTileProgram> none = {program({mm(0)}, 0),
                                                            program({idle_step(0)}, 1)};
    EXPECT_EQ(exchange_launch_count(none), 0u);
}

// Ten exchange steps on tile 0 against eleven on tile 1 must be refused by the count check before
// any layout.
TEST(ExchangeLaunchCount, DisagreeingProgramsFailBeforeAnyPlanIsLaidOut) {
    std::vector<compiler::LoweredTileStep> ten;
    for (u64 phase = 0; phase < 10; ++phase)
        ten.push_back(exchange_row(phase, {sync, 0x1234'0000 + u32(phase), ret}));
    auto eleven = ten;
    // Would overflow the launch-count sized lists if it were laid out at all.
    eleven.push_back(exchange_step(10, true));

    const std::vector<compiler::LoweredTileProgram> programs = {program(ten, 0),
                                                                program(eleven, 1)};
    // The capture must stay empty, so a refused set of programs also logs no plan-end event.
    log::Capture capture;
    const auto plans = deduplicate_exchange_plans(programs, {}, false);
    ASSERT_FALSE(plans);
    EXPECT_EQ(plans.error().display(), "per-tile programs disagree on exchange launch count");
    EXPECT_EQ(exchange_launch_count(programs).error().display(),
              "per-tile programs disagree on exchange launch count");
    EXPECT_THAT(capture.events(), IsEmpty());
}

// With no exchange steps nothing is stored. The plans equal a default-constructed value whose end
// is the region base 0x58000.
TEST(ExchangePlans, TileWithoutExchangesHasAnEmptyPlanRegion) {
    const auto plans = plans_of(program({mm(0), idle_step(1), mm(2)}));
    ASSERT_TRUE(plans) << plans.error().display();
    EXPECT_EQ(*plans, TileExchangePlans{});
    EXPECT_EQ(plans->end, 0x58000u);
}

// Layout traced: the inactive row takes 0x58000–0x5800C and the next row rounds up to 0x58010.
// `active` is cut to four words (0x58010–0x58020), and `no_return` is kept whole at
// 0x58020–0x5802C.
TEST(ExchangePlans, EqualRowsShareOneStoredPlan) {
    const Row active = {sync, 0x4180'0001, 0x7800'0108, ret, 0, 0};
    // Equal up to the return word; the padding after it differs.
    const Row active_other_padding = {sync, 0x4180'0001, 0x7800'0108, ret, 7, 9};
    const Row no_return = {sync, 0x1111'1111, 0x2222'2222};
    const auto p = program({
        exchange_row(0, inactive_row()),
        exchange_row(1, active),
        mm(2),
        exchange_row(3, inactive_row()),
        exchange_row(4, active_other_padding),
        exchange_row(5, no_return),
    });
    const auto plans = plans_of(p);
    ASSERT_TRUE(plans) << plans.error().display();

    // The inactive row keeps its three words (12 bytes); the next row starts
    // at the following 8-byte boundary.
    EXPECT_THAT(
        plans->rows,
        ElementsAre(StoredRow{0x58000, {exchange::inactive_exchange_marker, 0x4180'0001, ret}},
                    StoredRow{0x58010, {sync, 0x4180'0001, 0x7800'0108, ret}},
                    StoredRow{0x58020, no_return}));
    // Five exchange steps (mm is skipped). Both inactive steps share 0x58000, and `active` and
    // `active_other_padding` share 0x58010.
    EXPECT_THAT(plans->addresses, ElementsAre(0x58000, 0x58010, 0x58000, 0x58010, 0x58020));
    EXPECT_EQ(plans->end, 0x5802Cu);
}

// Nine words are 36 bytes, so the row ends at 0x58024 and the next starts at 0x58028. The two-word
// row then ends at 0x58030.
TEST(ExchangePlans, RowAfterAFullNineWordRowStartsOnTheNextEightByteBoundary) {
    const Row nine = {sync, 1, 2, 3, 4, 5, 6, 7, ret};
    const auto plans = plans_of(program({exchange_row(0, nine), exchange_row(1, {sync, ret})}));
    ASSERT_TRUE(plans) << plans.error().display();
    EXPECT_THAT(plans->addresses, ElementsAre(0x58000, 0x58028));
    EXPECT_EQ(plans->end, 0x58030u);
}

// Without template regions, rows that differ only in the send word stay separate, at 0x58000 and
// at 0x58010 after the 12-byte first row.
TEST(ExchangePlans, SendWordsStayAsTheyAreWithoutTemplates) {
    const auto p = program(
        {exchange_row(0, {sync, 0x7800'0108, ret}), exchange_row(1, {sync, 0x7800'0208, ret})});
    const auto plans = plans_of(p);
    ASSERT_TRUE(plans) << plans.error().display();
    EXPECT_THAT(plans->rows, ElementsAre(StoredRow{0x58000, {sync, 0x7800'0108, ret}},
                                         StoredRow{0x58010, {sync, 0x7800'0208, ret}}));
    EXPECT_THAT(plans->templates, IsEmpty());
}

// Four (exchange, same kernel call) pairs, then one more pair of another
// kernel: one compact run of four iterations.
compiler::LoweredTileProgram run_program() {
    const Row a = {sync, 0x4180'0001, 0x7800'0108, ret};
    const Row b = {sync, 0x4180'0001, 0x7800'0208, ret};
    // Five exchange steps: four are each followed by mm, and the fifth by "add". The inactive row
    // is stored too.
    return program({exchange_row(0, a), mm(1), exchange_row(2, inactive_row()), mm(3),
                    exchange_row(4, b), mm(5), exchange_row(6, a), mm(7), exchange_row(8, b),
                    compute_step(9, "add", 0xA0000, {0xA1000, 0xA2000})});
}

TEST(ExchangePlans, RunTablesFollowTheLastRowInPlainPackagingOnly) {
    const auto plain = plans_of(run_program());
    ASSERT_TRUE(plain) << plain.error().display();
    // a at 0x58000, the inactive row at 0x58010 (ending at 0x5801C, so the next row is at
    // 0x58020), b at 0x58020, then a and b reused.
    EXPECT_THAT(plain->addresses, ElementsAre(0x58000, 0x58010, 0x58020, 0x58000, 0x58020));
    ASSERT_EQ(plain->compute_runs.size(), 1u);
    const auto& run = plain->compute_runs[0];
    // The last row ends at 0x58030; active rows carry bit 0.
    EXPECT_EQ(run.table_address, 0x58030u);
    // One entry per mm pair, in order: a (active, so 0x58000|1), inactive (0x58010), b (0x58021),
    // a again. Four words end the region at 0x58040.
    EXPECT_THAT(run.table_entries, ElementsAre(0x58001, 0x58010, 0x58021, 0x58001));
    EXPECT_EQ(plain->end, 0x58040u);

    // Profiled packaging keeps the same rows and addresses but drops the run table, so the plan
    // ends where the last row does.
    const auto profiled = plans_of(run_program(), {}, true);
    ASSERT_TRUE(profiled) << profiled.error().display();
    EXPECT_EQ(profiled->addresses, plain->addresses);
    EXPECT_EQ(profiled->rows, plain->rows);
    EXPECT_THAT(profiled->compute_runs, IsEmpty());
    EXPECT_EQ(profiled->end, 0x58030u);
}

// The 12-byte row ends at 0x5800C. The mm run's two entries sit there, unaligned, and the three
// add entries follow at 0x58014, up to 0x58020.
TEST(ExchangePlans, SecondRunTableFollowsTheFirstDirectly) {
    const Row a = {sync, 0x4180'0001, ret};
    const auto add = [](u64 phase) {
        return compute_step(phase, "add", 0xA0000, {0xA1000, 0xA2000});
    };
    const auto p =
        program({exchange_row(0, a), mm(1), exchange_row(2, a), mm(3), exchange_row(4, a), add(5),
                 exchange_row(6, a), add(7), exchange_row(8, a), add(9)});
    const auto plans = plans_of(p);
    ASSERT_TRUE(plans) << plans.error().display();
    ASSERT_EQ(plans->compute_runs.size(), 2u);
    // Run tables need only word alignment, unlike rows, which start on 8-byte boundaries.
    EXPECT_EQ(plans->compute_runs[0].table_address, 0x5800Cu);
    EXPECT_EQ(plans->compute_runs[1].table_address, 0x58014u);
    EXPECT_EQ(plans->end, 0x58020u);
}

// Two instances of one template, phases [0,2) and [2,4), whose rows differ only in the send word.
TEST(ExchangePlans, TemplatedStepsShareARowWithTheirSendAddressCleared) {
    const auto p = program({exchange_row(0, {sync, 0x4180'0001, 0x7800'0108, ret}), mm(1),
                            exchange_row(2, {sync, 0x4180'0001, 0x7800'0208, ret}), mm(3)});
    const std::vector<StaticTemplateRegion> regions = {{"pair", {{0, 2}, {2, 4}}}};
    const auto plans = plans_of(p, regions);
    ASSERT_TRUE(plans) << plans.error().display();

    // The shared row keeps the send word with its low 16 bits cleared in this example, and both
    // steps point at it.
    EXPECT_THAT(plans->rows,
                ElementsAre(StoredRow{0x58000, {sync, 0x4180'0001, 0x7800'0000, ret}}));
    EXPECT_THAT(plans->addresses, ElementsAre(0x58000, 0x58000));
    // Template regions turn compact runs off even though the pairs would make one.
    EXPECT_THAT(plans->compute_runs, IsEmpty());
    EXPECT_EQ(plans->end, 0x58010u);

    // Each instance restores its own send word into the shared row.
    ASSERT_EQ(plans->templates.size(), 1u);
    using Word = static_codegen::StaticTemplateRecordWord;
    const std::vector<static_codegen::StaticTemplateRecord> records = {
        {Word::word(0x7800'0108), Word::word(0x58000)},
        {Word::word(0x7800'0208), Word::word(0x58000)}};
    EXPECT_EQ(plans->templates[0].records, records);
    const auto& step = plans->templates[0].steps[0].exchange();
    ASSERT_NE(step, nullptr);
    // The send word is at index 2 of the row, a fixed offset.
    EXPECT_EQ(step->sender_word_offset, 2);
    EXPECT_FALSE(step->dynamic_sender_offset);
}

// Putting the send word at index 0x10000 makes its offset one past what 16 bits hold, so planning
// fails with integer_conversion.
TEST(ExchangePlans, SendWordBeyondASixteenBitOffsetCannotBePatched) {
    Row row(0x1'0000, 0);
    row.push_back(0x7800'0108);
    row.push_back(ret);
    const std::vector<StaticTemplateRegion> regions = {{"pair", {{0, 1}, {1, 2}}}};
    const auto plans = plans_of(program({exchange_row(0, row)}), regions);
    ASSERT_FALSE(plans);
    EXPECT_EQ(plans.error(), RuntimeError::integer_conversion());
}

// Tile 0 ends at 0x58000 + 36 = 0x58024. Tile 1's 0x400 words take 0x1000 bytes and end at
// 0x59000.
TEST(ExchangePlans, DebugEventShowsTheSpreadOfPlanEnds) {
    const Row nine = {sync, 1, 2, 3, 4, 5, 6, 7, ret};
    // No return word: stored whole, 0x1000 bytes.
    const Row long_row(0x400, 0x1234'5678);
    const std::vector<compiler::LoweredTileProgram> programs = {
        program({exchange_row(0, nine)}, 0), program({exchange_row(0, long_row)}, 1)};

    log::Capture capture;
    const auto plans = deduplicate_exchange_plans(programs, {}, false);
    ASSERT_TRUE(plans) << plans.error().display();
    ASSERT_EQ(plans->size(), 2u);
    // Plans come back in program order, one per tile.
    EXPECT_EQ((*plans)[0].end, 0x58024u);
    EXPECT_EQ((*plans)[1].end, 0x59000u);

    const auto events = capture.with_message("deduplicated device exchange plans");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, log::Level::Debug);
    EXPECT_EQ(events[0].target, "vuq_runtime");
    EXPECT_THAT(events[0].fields, ElementsAre(log::Field("minimum_plan_end", "0x58024"),
                                              log::Field("maximum_plan_end", "0x59000")));
}

// With no tiles the result is empty, yet one event is still logged.
TEST(ExchangePlans, NoTilesLogTheEmptyPlanRegion) {
    log::Capture capture;
    const auto plans = deduplicate_exchange_plans({}, {}, false);
    ASSERT_TRUE(plans);
    EXPECT_THAT(*plans, IsEmpty());
    const auto events = capture.with_message("deduplicated device exchange plans");
    ASSERT_EQ(events.size(), 1u);
    // Both bounds fall back to the region base 0x58000.
    EXPECT_THAT(events[0].fields, ElementsAre(log::Field("minimum_plan_end", "0x58000"),
                                              log::Field("maximum_plan_end", "0x58000")));
}

// A template region with one instance is refused; the template planner's message comes back
// unchanged.
TEST(ExchangePlans, TemplatePlanningErrorsPassThrough) {
    const auto p = program({exchange_step(0, true), mm(1)});
    const std::vector<StaticTemplateRegion> regions = {{"pair", {{0, 2}}}};
    const auto plans = plans_of(p, regions);
    ASSERT_FALSE(plans);
    EXPECT_EQ(plans.error().display(), "template pair requires at least two instances");
}

}  // namespace
}  // namespace vuq::runtime
