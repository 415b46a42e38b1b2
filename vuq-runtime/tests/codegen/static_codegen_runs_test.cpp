/*
 * Tests the planner that folds repeated exchange-then-compute pairs into compact runs, and the
 * step size counter that has to agree with what emit writes. A run needs two or more adjacent
 * pairs whose compute commands make the same call. The planner gives each run a word-aligned table
 * of plan addresses, starting at the cursor, and returns the cursor past the last table.
 * step_code_size takes the found runs so that it counts a run in place of the steps it covers.
 */
#include "vuq/runtime/codegen/static_codegen_runs.hpp"

#include <gtest/gtest.h>

#include "tile_programs.hpp"

namespace vuq::runtime::static_codegen {
namespace {

using namespace test_programs;

// Builds a phase 1 call to mm with two inputs by default, so two calls left at their defaults form
// a matching pair.
compiler::LoweredTileStep mm(u32 output = 0xA0000, std::vector<u32> inputs = {0xA1000, 0xA2000},
                             std::vector<u32> arguments = {}) {
    return compute_step(1, "mm", output, std::move(inputs), std::move(arguments));
}

// Start step and length of a run only, so the scan cases compare shapes without spelling out table
// addresses and entries.
struct RunShape {
    u64 start_step;
    u64 iterations;
    bool operator==(const RunShape&) const = default;
};

std::vector<RunShape> shapes(const ExchangeComputeRuns& found) {
    std::vector<RunShape> out;
    for (const auto& run : found.runs)
        out.push_back({run.start_step, run.iterations});
    return out;
}

// With the last argument false, the planner returns no runs and leaves the cursor as given,
// unaligned. It also does not report that the three plans outnumber the two exchanges.
TEST(CompactRuns, DisabledFindsNothingAndTestsNothing) {
    const auto p = program({exchange_step(0, true), mm(), exchange_step(2, true), mm()});
    const std::vector<u32> too_many = {0x58000, 0x58040, 0x58080};
    const auto found = plan_exchange_compute_runs(p, too_many, 0x59001, false);
    ASSERT_TRUE(found);
    EXPECT_TRUE(found->runs.empty());
    EXPECT_EQ(found->cursor, 0x59001u);
}

// The cursor 0x59001 rounds up to 0x59004. The table holds one word per exchange: the low bit is
// set for the active exchange at step 0 and clear for the inactive one at step 2. The cursor
// therefore ends at 0x59004 + 2 * 4 = 0x5900C.
TEST(CompactRuns, TwoMatchingPairsMakeOneRunWithAnAlignedTable) {
    const auto p = program({exchange_step(0, true), mm(), exchange_step(2, false), mm()});
    const auto found = plan_exchange_compute_runs(p, plans_for(p), 0x59001, true);
    ASSERT_TRUE(found) << found.error().display();
    ASSERT_EQ(found->runs.size(), 1u);
    const ExchangeComputeRun expected{0, 2, 0x59004, {0x58000 | 1, 0x58040}};
    EXPECT_EQ(found->runs[0], expected);
    EXPECT_EQ(found->cursor, 0x5900Cu);
}

// A run needs two or more adjacent exchange and compute pairs with the same operation, output,
// inputs and arguments, and exactly two inputs. A command with scalar arguments forms no run even
// when both copies match. A lone pair before or after a run stays outside it.
TEST(CompactRuns, ScanCases) {
    struct Case {
        const char* name;
        std::vector<compiler::LoweredTileStep> steps;
        std::vector<RunShape> runs;
    };
    const auto add = [] { return compute_step(1, "add", 0xA0000, {0xA1000, 0xA2000}); };
    const auto e = [](u64 phase = 0) { return exchange_step(phase, true); };
    const Case cases[] = {
        {"three steps", {e(), mm(), e()}, {}},
        {"one argument differs",
         {e(), mm(0xA0000, {1, 2}, {1}), e(), mm(0xA0000, {1, 2}, {2})},
         {}},
        {"same arguments", {e(), mm(0xA0000, {1, 2}, {1}), e(), mm(0xA0000, {1, 2}, {1})}, {}},
        {"input differs", {e(), mm(0xA0000, {1, 2}), e(), mm(0xA0000, {1, 3})}, {}},
        {"output differs", {e(), mm(0xA0000), e(), mm(0xA4000)}, {}},
        {"operation differs", {e(), mm(), e(), add()}, {}},
        {"three inputs", {e(), mm(0xA0000, {1, 2, 3}), e(), mm(0xA0000, {1, 2, 3})}, {}},
        {"two commands back to back",
         {e(), mm(), e(), mm(), e(), add(), e(), add()},
         {{0, 2}, {4, 2}}},
        {"one pair, idle, then two pairs",
         {e(), mm(), idle_step(2), e(), mm(), e(), mm()},
         {{3, 2}}},
        {"long run then a different pair", {e(), mm(), e(), mm(), e(), mm(), e(), add()}, {{0, 3}}},
        {"run after a leading compute", {mm(), e(), mm(), e(), mm()}, {{1, 2}}},
    };
    for (const Case& c : cases) {
        const auto p = program(c.steps);
        const auto found = plan_exchange_compute_runs(p, plans_for(p), 0x59000, true);
        ASSERT_TRUE(found) << c.name << ": " << found.error().display();
        EXPECT_EQ(shapes(*found), c.runs) << c.name;
    }
}

// The second table starts where the first ends: 0x59000 plus two 4-byte entries gives 0x59008, and
// its end 0x59010 is the returned cursor. The entries are plan addresses 0x40 apart, with the low
// bit set for the active exchanges at steps 0 and 6.
TEST(CompactRuns, TablesFollowOneAnother) {
    const auto add = [] { return compute_step(1, "add", 0xA0000, {0xA1000, 0xA2000}); };
    const auto p = program({exchange_step(0, true), mm(), exchange_step(2, false), mm(),
                            exchange_step(4, false), add(), exchange_step(6, true), add()});
    const auto found = plan_exchange_compute_runs(p, plans_for(p), 0x59000, true);
    ASSERT_TRUE(found);
    ASSERT_EQ(found->runs.size(), 2u);
    EXPECT_EQ(found->runs[0].table_address, 0x59000u);
    EXPECT_EQ(found->runs[0].table_entries, (std::vector<u32>{0x58001, 0x58040}));
    EXPECT_EQ(found->runs[1].table_address, 0x59008u);
    EXPECT_EQ(found->runs[1].table_entries, (std::vector<u32>{0x58080, 0x580C1}));
    EXPECT_EQ(found->cursor, 0x59010u);
}

// The first two cases compare plan count with exchange count. The overflow cases start near the
// top of the 32-bit range. 0xFFFFFFF9 aligns to 0xFFFFFFFC and the 8-byte table then runs past
// 2^32. 0xFFFFFFFD cannot even be aligned without passing it.
TEST(CompactRuns, Failures) {
    const auto p = program({exchange_step(0, true), mm(), exchange_step(2, true), mm()});
    struct Case {
        const char* name;
        std::vector<u32> plans;
        u32 cursor;
        const char* message;
    };
    const Case cases[] = {
        {"left over",
         {0x58000, 0x58040, 0x58080},
         0x59000,
         "unused exchange plan while finding compact compute runs"},
        {"missing", {0x58000}, 0x59000, "compact compute run exchange has no plan address"},
        {"unaligned", {0x58000, 0x58042}, 0x59000, "exchange plan address is not word aligned"},
        {"table end",
         {0x58000, 0x58040},
         0xFFFF'FFF9,
         "compact exchange/compute run table address overflow"},
        {"cursor beyond alignment",
         {0x58000, 0x58040},
         0xFFFF'FFFD,
         "compact exchange/compute run table address overflow"},
    };
    for (const Case& c : cases) {
        const auto found = plan_exchange_compute_runs(p, c.plans, c.cursor, true);
        ASSERT_FALSE(found) << c.name;
        EXPECT_EQ(found.error().display(), c.message) << c.name;
    }
}

// The exchange at step 4 follows the run but belongs to none, so lacking its plan is allowed.
// Extra plans, by contrast, fail.
TEST(CompactRuns, MissingPlanOutsideRunsIsNotAnError) {
    const auto p = program(
        {exchange_step(0, true), mm(), exchange_step(2, true), mm(), exchange_step(4, true)});
    const std::vector<u32> plans = {0x58000, 0x58040};
    const auto found = plan_exchange_compute_runs(p, plans, 0x59000, true);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->runs.size(), 1u);
}

// Phase, tensor id, specialization role and metadata may all differ. A change of scalar arguments
// breaks the match.
TEST(CompactRuns, SameComputeAbiIgnoresEverythingButTheCall) {
    auto left = command(1, "mm", 0xA0000, {1, 2}, {3});
    auto right = left;
    right.phase = 9;
    right.output = compiler::TensorId{5};
    right.specialization.role = "other";
    right.metadata["note"] = "x";
    EXPECT_TRUE(same_compute_abi(left, right));
    right.arguments = {4};
    EXPECT_FALSE(same_compute_abi(left, right));
}

// In the plain program, the active exchange is 12 bytes (three words) and the two-argument call is
// 24 bytes (six words). In the second program, the run over steps 0 to 3 counts as 28 bytes of
// fused code, seven words. What remains is an 8-byte inactive exchange and a 20-byte one-argument
// call.
TEST(StepCodeSize, CountsOrdinaryStepsAndRuns) {
    const auto plain = program({exchange_step(0, true), mm(0xA0000, {1, 2}, {5, 6}), idle_step(2)});
    const StepCodeSize expected_plain{12, 24, 1, 2, 0, 0};
    EXPECT_EQ(step_code_size(plain, {}), expected_plain);

    const auto p = program({exchange_step(0, true), mm(), exchange_step(2, false), mm(),
                            exchange_step(4, false), mm(0xA0000, {1, 2}, {7})});
    const auto found = plan_exchange_compute_runs(p, plans_for(p), 0x59000, true);
    ASSERT_TRUE(found);
    const StepCodeSize expected{8, 20, 1, 1, 28, 2};
    EXPECT_EQ(step_code_size(p, found->runs), expected);
}

// The counts are the sizes of the words `emit` writes for those steps.
TEST(StepCodeSize, MatchesEmittedStepBytes) {
    EmitCall call;
    call.program = program({mm(), exchange_step(1, true), mm(), exchange_step(3, false), mm(),
                            exchange_step(5, false), mm(0xA0000, {1, 2}, {1, 2, 3}), idle_step(7)});
    call.plan_addresses = plans_for(call.program);
    const auto found = plan_exchange_compute_runs(call.program, call.plan_addresses, 0x59000, true);
    ASSERT_TRUE(found);
    call.runs = found->runs;
    const StepCodeSize size = step_code_size(call.program, call.runs);
    const auto bytes = call.bytes();
    ASSERT_TRUE(bytes);
    // The prologue is written once because the program has an active exchange, and the completion
    // jump closes the code. Both are sized in words, hence the factor 4.
    const u64 overhead = 4 * (exchange_prologue.size() + completion_jump.size());
    EXPECT_EQ(size.exchange + size.compute + size.fused_run + overhead, bytes->size());
}

}  // namespace
}  // namespace vuq::runtime::static_codegen
