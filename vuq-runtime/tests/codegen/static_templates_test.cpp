/*
 * Tests planning of static templates, where two or more instances of one phase pattern share a
 * single emitted body and differ only through per-instance records. It also tests emission of that
 * body and of its exchange stubs. plan_static_templates compares the instances step by step and
 * keeps equal operands as immediates. Differing operands, activity flags, kernels and plan patches
 * move into records, laid out word aligned from the cursor. emit then calls the body once per
 * record, with the record address in m2, and the body reaches each exchange through one of three
 * stubs: active, inactive, or reading activity from the record.
 */
#include "vuq/runtime/codegen/static_templates.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "codegen/static_template_code.hpp"
#include "tile_programs.hpp"

namespace vuq::runtime::static_codegen {
namespace {

using namespace test_programs;
using ::testing::ElementsAreArray;

using Word = StaticTemplateRecordWord;
using Step = StaticTemplateStep;

constexpr u32 out = 0xA0000;
constexpr u32 in0 = 0xA1000;
constexpr u32 in1 = 0xA2000;

// Calls mm on the shared addresses in the given phase, so only phase and arguments vary between
// instances.
compiler::LoweredTileStep mm(u64 phase, std::vector<u32> arguments = {}) {
    return compute_step(phase, "mm", out, {in0, in1}, std::move(arguments));
}

// Two instances of two phases each: phases [0, 2) and [2, 4).
std::vector<StaticTemplateRegion> two_instances() {
    return {{"pair", {{0, 2}, {2, 4}}}};
}

// Plans against plans_for's addresses, with no patches and cursor 0 unless given.
Result<StaticTemplatePlans> plan(const compiler::LoweredTileProgram& p,
                                 std::span<const StaticTemplateRegion> regions,
                                 std::span<const std::optional<StaticPlanPatch>> patches = {},
                                 u32 cursor = 0) {
    return plan_static_templates(p, plans_for(p), patches, regions, cursor);
}

std::vector<u32> values(std::initializer_list<u32> words) {
    return words;
}

// A record made only of plain words, with no symbols.
std::vector<Word> record(std::initializer_list<u32> words) {
    std::vector<Word> out;
    for (const u32 w : words)
        out.push_back(Word::word(w));
    return out;
}

// Without regions nothing is planned and the cursor comes back unchanged. An extra plan address,
// or a patch list longer than the exchanges, still fails.
TEST(StaticTemplates, NoRegionsStillChecksThePlanCounts) {
    const auto p = program({exchange_step(0, true), mm(1)});
    const auto none = plan_static_templates(p, values({0x58000}), {}, {}, 0x123);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->plans.empty());
    EXPECT_EQ(none->cursor, 0x123u);

    EXPECT_EQ(plan_static_templates(p, values({0x58000, 0x58040}), {}, {}, 0).error().display(),
              "unused exchange plan while planning static templates");
    const std::vector<std::optional<StaticPlanPatch>> patches(2);
    EXPECT_EQ(plan_static_templates(p, values({0x58000}), patches, {}, 0).error().display(),
              "unused exchange plan patch while planning static templates");
}

// Arguments {5, 9} and {6, 9} differ only in the first, operand 3 after the output and inputs.
// Each record is therefore the plan address followed by that value. Cursor 2 aligns to 4, and each
// record takes 8 bytes, giving record addresses 4 and 12 and a final cursor of 20.
TEST(StaticTemplates, OneDifferingArgumentIsTheOnlyRecordOperand) {
    const auto p =
        program({exchange_step(0, true), mm(1, {5, 9}), exchange_step(2, true), mm(3, {6, 9})});
    const auto planned = plan(p, two_instances(), {}, 2);
    ASSERT_TRUE(planned) << planned.error().display();
    ASSERT_EQ(planned->plans.size(), 1u);
    const StaticTemplatePlan& t = planned->plans[0];
    EXPECT_EQ(t.name, "pair");
    EXPECT_EQ(t.instance_steps, (std::vector<IndexRange>{{0, 2}, {2, 4}}));
    const std::vector<Step> steps = {
        {Step::Exchange{std::nullopt, false, true, false}},
        {Step::Compute{
            "mm", {out, in0, in1, 5, 9}, {false, false, false, true, false}, false, false}},
    };
    EXPECT_EQ(t.steps, steps);
    EXPECT_EQ(t.records,
              (std::vector<StaticTemplateRecord>{record({0x58000, 5}), record({0x58040, 6})}));
    EXPECT_EQ(t.record_addresses, (std::vector<u32>{4, 12}));
    EXPECT_EQ(planned->cursor, 20u);

    // The body: the exchange through the active stub, the differing argument
    // from the record, everything else as immediates.
    TileCode code;
    const TemplateStubs stubs{0x1000, 0x102C, 0x1058};
    ASSERT_TRUE(emit_static_template_body(code, t, runtime_symbols(), stubs, 0));
    // The body lowers m11 by 16, saves the record pointer from m2 and the link m9, and calls the
    // stub. It then reloads the pointer, reads the argument at word 0, moves the pointer 4 bytes
    // on and stores it back before the kernel call, then restores m9 and m11 and returns.
    EXPECT_THAT(code.words, ElementsAreArray({
                                add(11, 11, -16),
                                st32(2, 11, 15, 0),
                                st32(9, 11, 15, 1),
                                call_word(stubs.active, 9),
                                ld32(1, 11, 15, 0),
                                setzi(2, out),
                                setzi(3, in0),
                                setzi(4, in1),
                                ld32(5, 1, 15, 0),
                                setzi(6, 9),
                                add(1, 1, 4),
                                st32(1, 11, 15, 0),
                                call_word(mm_address, 10),
                                ld32(9, 11, 15, 1),
                                add(11, 11, 16),
                                br(9),
                            }));
}

// A per-record activity word appears only when the instances disagree, and then word 3 calls the
// stub that reads activity from the record. Agreeing instances get the fixed active or inactive
// stub and no extra word.
TEST(StaticTemplates, ActivityTakenFromTheRecordOnlyWhenItDiffers) {
    struct Case {
        const char* name;
        bool first_active;
        bool second_active;
        std::vector<StaticTemplateRecord> records;
        u32 (*stub)(const TemplateStubs&);
    };
    const Case cases[] = {
        {"differs",
         true,
         false,
         {record({0x58000, 1}), record({0x58040, 0})},
         [](const TemplateStubs& s) { return s.from_record; }},
        {"both active",
         true,
         true,
         {record({0x58000}), record({0x58040})},
         [](const TemplateStubs& s) { return s.active; }},
        {"both inactive",
         false,
         false,
         {record({0x58000}), record({0x58040})},
         [](const TemplateStubs& s) { return s.inactive; }},
    };
    for (const Case& c : cases) {
        const auto p = program(
            {exchange_step(0, c.first_active), mm(1), exchange_step(2, c.second_active), mm(3)});
        const auto planned = plan(p, two_instances());
        ASSERT_TRUE(planned) << c.name << ": " << planned.error().display();
        const StaticTemplatePlan& t = planned->plans[0];
        EXPECT_EQ(t.records, c.records) << c.name;
        TileCode code;
        const TemplateStubs stubs{0x1000, 0x102C, 0x1058};
        ASSERT_TRUE(emit_static_template_body(code, t, runtime_symbols(), stubs, 0));
        EXPECT_EQ(code.words[3], call_word(c.stub(stubs), 9)) << c.name;
    }
}

// Phase 3 of the second instance has no compute command, so the call becomes conditional. Each
// record carries a flag: 1 where the call exists, 0 where it does not.
TEST(StaticTemplates, MissingCommandMakesTheStepConditional) {
    const auto p = program({exchange_step(0, true), mm(1), exchange_step(2, true), idle_step(3)});
    const auto planned = plan(p, two_instances());
    ASSERT_TRUE(planned) << planned.error().display();
    const StaticTemplatePlan& t = planned->plans[0];
    const Step expected{Step::Compute{"mm", {out, in0, in1}, {false, false, false}, false, true}};
    EXPECT_EQ(t.steps[1], expected);
    EXPECT_EQ(t.records,
              (std::vector<StaticTemplateRecord>{record({0x58000, 1}), record({0x58040, 0})}));

    TileCode code;
    const u32 base = 0x60000;
    ASSERT_TRUE(emit_static_template_body(code, t, runtime_symbols(), {}, base));
    // Words 4..12: load the flag, set the operands, move the cursor, skip the
    // call when the flag is 0.
    const std::vector<u32> compute(code.words.begin() + 4, code.words.begin() + 13);
    // brz on the flag in m0 jumps to base + 4 * 13, just past the call at word 12. The record
    // pointer is therefore advanced even when the call is skipped.
    EXPECT_THAT(compute,
                ElementsAreArray({ld32(1, 11, 15, 0), ld32(0, 1, 15, 0), setzi(2, out),
                                  setzi(3, in0), setzi(4, in1), add(1, 1, 4), st32(1, 11, 15, 0),
                                  brz(0, base + 4 * 13), call_word(mm_address, 10)}));
}

// Differing kernels are stored as symbol words, so the body below is emitted with an empty symbol
// map.
TEST(StaticTemplates, DifferentKernelsComeFromTheRecord) {
    const auto p = program({exchange_step(0, true), mm(1, {1}), exchange_step(2, true),
                            compute_step(3, "add", out, {in0, in1}, {1})});
    const auto planned = plan(p, two_instances());
    ASSERT_TRUE(planned) << planned.error().display();
    const StaticTemplatePlan& t = planned->plans[0];
    EXPECT_EQ(t.records[0], (std::vector<Word>{Word::word(0x58000), Word::symbol("vuq_stack_mm")}));
    EXPECT_EQ(t.records[1],
              (std::vector<Word>{Word::word(0x58040), Word::symbol("vuq_stack_add")}));

    TileCode code;
    const u32 base = 0x60000;
    ASSERT_TRUE(emit_static_template_body(code, t, {}, {}, base));
    const std::vector<u32> compute(code.words.begin() + 4, code.words.begin() + 13);
    // The kernel address goes to m8 and m10 gets word 14, just past br(8) at word 13, so branching
    // through m8 acts as the call.
    EXPECT_THAT(compute, ElementsAreArray({ld32(1, 11, 15, 0), ld32(8, 1, 15, 0), setzi(2, out),
                                           setzi(3, in0), setzi(4, in1), setzi(5, 1), add(1, 1, 4),
                                           st32(1, 11, 15, 0), setzi(10, base + 4 * 14)}));
    EXPECT_EQ(code.words[13], br(8));

    // m8 holds the kernel until the call, so argument 3 has no register.
    const auto four = program({exchange_step(0, true), mm(1, {1, 2, 3, 4}), exchange_step(2, true),
                               compute_step(3, "add", out, {in0, in1}, {1, 2, 3, 4})});
    EXPECT_EQ(plan(four, two_instances()).error().display(),
              "template pair has unsupported compute ABI in phase 1 call 0");
}

// A patch gives an address inside a plan, an offset in words and a value: 0x58008 is plan 0x58000
// plus 2 words, and 0x5804C is 0x58040 plus 3. Equal offsets stay in the step, and records hold
// the value, then the plan address. Differing offsets also put the patch address in the record. A
// missing patch stores value 0.
TEST(StaticTemplates, SenderPatchesGoBeforeThePlanAddress) {
    const auto p = program({exchange_step(0, true), mm(1), exchange_step(2, true), mm(3)});
    const StaticPlanPatch first{0x58008, 2, 0x7800'0011};
    struct Case {
        const char* name;
        std::vector<std::optional<StaticPlanPatch>> patches;
        Step::Exchange step;
        std::vector<StaticTemplateRecord> records;
    };
    const Case cases[] = {
        {"same offset",
         {first, StaticPlanPatch{0x58048, 2, 0x7800'0022}},
         {2, false, true, false},
         {record({0x7800'0011, 0x58000}), record({0x7800'0022, 0x58040})}},
        {"offsets differ",
         {first, StaticPlanPatch{0x5804C, 3, 0x7800'0022}},
         {2, true, true, false},
         {record({0x58008, 0x7800'0011, 0x58000}), record({0x5804C, 0x7800'0022, 0x58040})}},
        {"second unpatched",
         {first, std::nullopt},
         {2, false, true, false},
         {record({0x7800'0011, 0x58000}), record({0, 0x58040})}},
    };
    for (const Case& c : cases) {
        const auto planned = plan(p, two_instances(), c.patches);
        ASSERT_TRUE(planned) << c.name << ": " << planned.error().display();
        EXPECT_EQ(planned->plans[0].steps[0], Step{c.step}) << c.name;
        EXPECT_EQ(planned->plans[0].records, c.records) << c.name;
    }

    // With a fixed offset, the body reads the value into m3 and jumps to the stub call at word 10
    // when it is 0. Otherwise it reads the plan address, now at the advanced pointer, into m8 and
    // stores the value 2 words into the plan.
    const u32 base = 0x60000;
    const TemplateStubs stubs{0x1000, 0x102C, 0x1058};
    const Step::Exchange fixed{2, false, true, false};
    TileCode code;
    ASSERT_TRUE(emit_static_template_body(code, {"t", {}, {}, {}, {{fixed}}}, {}, stubs, base));
    EXPECT_THAT(
        code.words,
        ElementsAreArray({add(11, 11, -16), st32(2, 11, 15, 0), st32(9, 11, 15, 1),
                          ld32(1, 11, 15, 0), ld32(3, 1, 15, 0), add(1, 1, 4), st32(1, 11, 15, 0),
                          brz(3, base + 4 * 10), ld32(8, 1, 15, 0), st32(3, 8, 15, 2),
                          call_word(stubs.active, 9), ld32(9, 11, 15, 1), add(11, 11, 16), br(9)}));

    // Here the record gives the patch address in m8 and the value in m3, and the pointer moves 8
    // bytes. The value is stored at that address itself before the record-reading stub is called.
    const Step::Exchange dynamic{2, true, false, true};
    code = {};
    ASSERT_TRUE(emit_static_template_body(code, {"t", {}, {}, {}, {{dynamic}}}, {}, stubs, base));
    EXPECT_THAT(std::vector<u32>(code.words.begin() + 3, code.words.end() - 3),
                ElementsAreArray({ld32(1, 11, 15, 0), ld32(8, 1, 15, 0), ld32(3, 1, 15, 1),
                                  add(1, 1, 8), st32(1, 11, 15, 0), brz(3, base + 4 * 10),
                                  st32(3, 8, 15, 0), call_word(stubs.from_record, 9)}));
}

// Each stub is 11 words. It reads the record pointer from the slot at m11, loads the plan address
// into m8, sets m0 to 0, 1 or a record word, stores the advanced pointer and syncs. It skips the
// barrier when m0 is 0, calls the plan through m8 with m10 as return address, and returns through
// m9. The stubs follow at words 1, 12 and 23.
TEST(StaticTemplates, ExchangeStubs) {
    const u32 base = 0x60000;
    TileCode code;
    code.instruction(0);  // the stub starts at word 1
    ASSERT_TRUE(emit_static_template_exchange(code, barrier_address, base, false));
    ASSERT_TRUE(emit_static_template_exchange(code, barrier_address, base, true));
    ASSERT_TRUE(emit_static_template_exchange(code, barrier_address, base, std::nullopt));
    const auto stub = [&](u32 start, std::vector<u32> active_words) {
        return concat(
            {{ld32(2, 11, 15, 0), ld32(8, 2, 15, 0)},
             active_words,
             {st32(2, 11, 15, 0), exchange::entry_sync_word, brz(0, base + 4 * (start + 8)),
              call_word(barrier_address, 7), setzi(10, base + 4 * (start + 10)), br(8), br(9)}});
    };
    EXPECT_THAT(code.words, ElementsAreArray(concat({
                                {0},
                                stub(1, {setzi(0, 0), add(2, 2, 4)}),
                                stub(12, {setzi(0, 1), add(2, 2, 4)}),
                                stub(23, {ld32(0, 2, 15, 1), add(2, 2, 8)}),
                            })));
}

// The main path calls the body once per record, loading 0x5A000 then 0x5A008 into m2. It ends with
// the remaining inactive exchange and the completion jump. The three 11-word stubs follow, and the
// body starts after them at word 45. Body word 3 calls the active stub, the second of the three.
TEST(StaticTemplates, EmitCallsTheBodyOncePerRecord) {
    EmitCall call;
    call.program = program({exchange_step(0, true), mm(1, {5}), exchange_step(2, true), mm(3, {6}),
                            exchange_step(4, false)});
    call.plan_addresses = plans_for(call.program);
    const auto planned =
        plan_static_templates(call.program, call.plan_addresses, {}, two_instances(), 0x5A000);
    ASSERT_TRUE(planned);
    call.templates = planned->plans;
    call.base = 0x61000;

    const auto words = call.words();
    ASSERT_TRUE(words) << words.error().display();
    const std::vector<u32> main_path = concat({
        exchange_prologue,
        {setzi(2, 0x5A000), call_word(0x61000 + 4 * 45, 9)},
        {setzi(2, 0x5A008), call_word(0x61000 + 4 * 45, 9)},
        {exchange::entry_sync_word, call_word(0x58080, 10)},
        completion_jump,
    });
    ASSERT_GE(words->size(), main_path.size() + 33);
    EXPECT_EQ(std::vector<u32>(words->begin(), words->begin() + main_path.size()), main_path);
    // Three stubs, then the body.
    EXPECT_EQ((*words)[main_path.size() + 33], add(11, 11, -16));
    EXPECT_EQ((*words)[main_path.size() + 33 + 3],
              call_word(0x61000 + 4 * (main_path.size() + 11), 9));

    // Only addresses in the template part move with the base.
    EmitCall at_zero = call;
    at_zero.base = 0;
    const auto zero_words = at_zero.words();
    ASSERT_TRUE(zero_words);
    EXPECT_EQ(zero_words->size(), words->size());
    EXPECT_NE(*zero_words, *words);

    // At base 0x1FFFF0 a base-relative brz target no longer encodes, and at 0xFFFFFFF0 the
    // generated addresses pass 2^32.
    EmitCall too_high = call;
    too_high.base = 0x1F'FFF0;
    EXPECT_EQ(*too_high.bytes().error().library_error<exchange::ExchangeError>(),
              exchange::ExchangeError::schedule("brz operand"));
    too_high.base = 0xFFFF'FFF0;
    EXPECT_EQ(too_high.error(), "generated code address overflow");
}

// There must be at least two instances. Each must map to a non-empty, contiguous run of steps in
// its own phases. Instances must follow one another without gaps or overlap, also across
// templates. Phase by phase, they must agree in count, kind, epoch count and compute ABI, which is
// limited to two inputs and five arguments.
TEST(StaticTemplates, PlanningFailures) {
    const auto e = [](u64 phase, bool active = true) { return exchange_step(phase, active); };
    struct Case {
        const char* name;
        std::vector<compiler::LoweredTileStep> steps;
        std::vector<StaticTemplateRegion> regions;
        const char* message;
    };
    const auto pair = two_instances();
    const Case cases[] = {
        {"one instance",
         {e(0), mm(1)},
         {{"pair", {{0, 2}}}},
         "template pair requires at least two instances"},
        {"empty range",
         {e(0), mm(1), e(2), mm(3)},
         {{"pair", {{0, 2}, {2, 2}}}},
         "static template phase range is empty"},
        {"no steps",
         {e(0), mm(1), e(2), mm(3)},
         {{"pair", {{0, 2}, {7, 9}}}},
         "static template phase range does not map to contiguous tile steps"},
        {"steps of other phases",
         {e(0), mm(5), e(2), mm(3)},
         {{"pair", {{0, 2}, {2, 4}}}},
         "static template phase range does not map to contiguous tile steps"},
        {"gap between instances",
         {e(0), mm(1), idle_step(2), e(3), mm(4)},
         {{"pair", {{0, 2}, {3, 5}}}},
         "template pair instances must be ordered, contiguous, and non-overlapping"},
        {"instances out of order",
         {e(0), mm(1), e(2), mm(3)},
         {{"pair", {{2, 4}, {0, 2}}}},
         "template pair instances must be ordered, contiguous, and non-overlapping"},
        {"overlaps the previous template",
         {e(0), mm(1), e(2), mm(3), e(4), mm(5)},
         {{"a", {{2, 4}, {4, 6}}}, {"b", {{0, 2}, {2, 4}}}},
         "template b instances must be ordered, contiguous, and non-overlapping"},
        {"phase counts differ",
         {e(0), mm(1), e(2), mm(3), e(4)},
         {{"pair", {{0, 2}, {2, 5}}}},
         "template pair instances have different phase counts"},
        {"epoch counts differ",
         {e(0), e(0, false), mm(1), e(2), mm(3)},
         pair,
         "template pair changes exchange epoch count in phase 0"},
        {"exchange then compute",
         {e(0), mm(1), mm(2), mm(3)},
         pair,
         "template pair changes phase kind in phase 0"},
        {"exchange missing in one",
         {e(0), mm(1), idle_step(3)},
         {{"pair", {{0, 2}, {3, 4}}}},
         "template pair instances have different phase counts"},
        {"mixed phase",
         {e(0), mm(0), mm(1), e(2), mm(2), mm(3)},
         pair,
         "template pair changes phase kind in phase 0"},
        {"argument count changes",
         {e(0), mm(1, {1}), e(2), mm(3, {1, 2})},
         pair,
         "template pair changes compute ABI in phase 1 call 0"},
        {"three inputs",
         {e(0), compute_step(1, "mm", out, {1, 2, 3}), e(2), compute_step(3, "mm", out, {1, 2, 3})},
         pair,
         "template pair has unsupported compute ABI in phase 1 call 0"},
        {"six arguments",
         {e(0), mm(1, {1, 2, 3, 4, 5, 6}), e(2), mm(3, {1, 2, 3, 4, 5, 6})},
         pair,
         "template pair has unsupported compute ABI in phase 1 call 0"},
    };
    for (const Case& c : cases) {
        const auto p = program(c.steps);
        const auto planned = plan(p, c.regions);
        ASSERT_FALSE(planned) << c.name;
        EXPECT_EQ(planned.error().display(), c.message) << c.name;
    }

    // Without plan addresses, a template exchange fails. From 0xFFFFFFF8, two 8-byte records pass
    // 2^32, and 0xFFFFFFFD passes it while aligning.
    const auto p = program({e(0), mm(1), e(2), mm(3)});
    EXPECT_EQ(plan_static_templates(p, {}, {}, pair, 0).error().display(),
              "template exchange has no plan address");
    EXPECT_EQ(plan(p, pair, {}, 0xFFFF'FFF8).error().display(),
              "static template record address overflow");
    EXPECT_EQ(plan(p, pair, {}, 0xFFFF'FFFD).error().display(),
              "static template record address overflow");
}

TEST(StaticTemplates, ComputePhasesWithSeveralCommandsAndEmptyPhases) {
    // Phase 1 has two commands in the first instance and one in the second;
    // phase 2 is an exchange phase without epochs (no steps) in both.
    const auto p = program({mm(1), compute_step(1, "add", out, {in0, in1}), mm(4)});
    const std::vector<StaticTemplateRegion> regions = {{"t", {{0, 3}, {3, 6}}}};
    const auto planned = plan(p, regions);
    ASSERT_TRUE(planned) << planned.error().display();
    const StaticTemplatePlan& t = planned->plans[0];
    // Phases 0 and 2 have no steps and become Idle. Phase 1 gives one step per call, the second
    // conditional because only the first instance has it. The records therefore hold just the
    // flags 1 and 0.
    ASSERT_EQ(t.steps.size(), 4u);
    EXPECT_EQ(t.steps[0], Step{Step::Idle{}});
    EXPECT_FALSE(t.steps[1].compute()->conditional);
    EXPECT_TRUE(t.steps[2].compute()->conditional);
    EXPECT_EQ(t.steps[3], Step{Step::Idle{}});
    EXPECT_EQ(t.records, (std::vector<StaticTemplateRecord>{record({1}), record({0})}));
}

}  // namespace
}  // namespace vuq::runtime::static_codegen
