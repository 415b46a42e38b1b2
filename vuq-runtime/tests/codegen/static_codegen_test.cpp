/*
 * Tests emit and its helpers, which turn a lowered tile program into tile instruction words. The
 * output is an optional exchange prologue, one block per step, host input and output phases, and a
 * completion jump. Steps are emitted in program order. Each exchange takes the next plan address,
 * and each compute step resolves vuq_stack_ followed by its operation among the runtime symbols.
 * Compact runs and profile samples replace or add words at step boundaries. Errors report the
 * first check that fails, and a refused operand leaves the words written so far unchanged.
 */
#include "vuq/runtime/codegen/static_codegen.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tile_programs.hpp"

namespace vuq::runtime::static_codegen {
namespace {

using namespace test_programs;
using ::testing::ElementsAreArray;

// Word-aligned plan addresses that the call encoder accepts, unlike the 0x58002 and 0x200000
// refused below.
constexpr u32 plan0 = 0x58000;
constexpr u32 plan1 = 0x58040;

compiler::LoweredTileStep mm_step() {
    return compute_step(1, "mm", 0xA0000, {0xA1000, 0xA2000});
}

// Each case hands one encoder an operand it refuses. The word already present must be the only one
// left, so a refusal appends nothing. jump reports a setzi error because it loads its target with
// setzi, as the completion jump shows.
TEST(TileCode, RefusedOperandsAppendNothing) {
    using Op = exchange::Result<void> (*)(TileCode&);
    struct Case {
        const char* name;
        Op op;
        const char* reason;
    };
    const Case cases[] = {
        {"setzi", [](TileCode& c) { return c.setzi(2, 0x10'0000); }, "setzi operand"},
        {"ld32", [](TileCode& c) { return c.ld32(1, 11, 15, 4096); }, "ld32 operand"},
        {"st32", [](TileCode& c) { return c.st32(16, 11, 15, 0); }, "st32 operand"},
        {"add_immediate", [](TileCode& c) { return c.add_immediate(11, 11, 0x8000); },
         "add immediate operand"},
        {"put_special", [](TileCode& c) { return c.put_special(167, 16); }, "put source register"},
        {"call", [](TileCode& c) { return c.call(0x58002, 10); }, "call operand"},
        {"branch", [](TileCode& c) { return c.branch(16); }, "branch register"},
        {"brz", [](TileCode& c) { return c.brz(0, 0x20'0000); }, "brz operand"},
        {"jump", [](TileCode& c) { return c.jump(0x10'0000); }, "setzi operand"},
    };
    for (const Case& c : cases) {
        TileCode code;
        code.instruction(0x1234'5678);
        const auto result = c.op(code);
        ASSERT_FALSE(result) << c.name;
        EXPECT_EQ(result.error(), exchange::ExchangeError::schedule(c.reason)) << c.name;
        EXPECT_THAT(code.words, ElementsAreArray({0x1234'5678u})) << c.name;
    }
}

// emit_cycle_sample writes setzi(2, address) before looking up the sample routine, so a missing
// symbol still leaves that one word behind.
TEST(Emit, CycleSampleSetsItsAddressBeforeTheLookup) {
    TileCode code;
    EXPECT_EQ(emit_cycle_sample(code, {}, 0x90000).error().display(),
              "static runtime has no vuq_stack_static_sample_cycle symbol");
    EXPECT_THAT(code.words, ElementsAreArray({setzi(2, 0x90000)}));

    // The next-slot sample looks nothing up unless it is asked for.
    code = {};
    // An absent or false request emits nothing and needs no symbols. True emits one call with link
    // register 10.
    EXPECT_TRUE(emit_next_cycle_sample(code, {}, std::nullopt));
    EXPECT_TRUE(emit_next_cycle_sample(code, {}, false));
    EXPECT_TRUE(code.words.empty());
    EXPECT_TRUE(emit_next_cycle_sample(code, runtime_symbols(), true));
    EXPECT_THAT(code.words, ElementsAreArray({call_word(sample_next_address, 10)}));
}

// Even an empty program needs the barrier, repeat call and completion symbols. Removing any one of
// the three reports that name.
TEST(Emit, EmptyProgramIsTheCompletionJump) {
    const EmitCall call;
    EXPECT_THAT(*call.words(), ElementsAreArray({setzi(0, complete_address), 0x43000000u}));

    SymbolMap minimal = {{"vuq_stack_static_worker_barrier", barrier_address},
                         {"vuq_stack_static_repeat_call", repeat_call_address},
                         {"vuq_stack_static_complete", complete_address}};
    EmitCall with_minimal;
    with_minimal.symbols = minimal;
    EXPECT_EQ(with_minimal.error(), "");
    for (const auto& [name, address] : minimal) {
        EmitCall missing;
        missing.symbols = minimal;
        missing.symbols.erase(name);
        EXPECT_EQ(missing.error(), "static runtime has no " + name + " symbol");
    }
}

// The prologue comes once, ahead of the first step, because an exchange is active. An active
// exchange is the sync word, the barrier call with link 7 and the plan call with link 10. A
// compute step loads the output into m2, the inputs into m3 and m4 and the arguments from m5 on
// before the kernel call. The idle step adds nothing, and the inactive exchange skips the barrier.
TEST(Emit, StepsInOrderWithPrologueBeforeTheFirstStep) {
    EmitCall call;
    call.program =
        program({exchange_step(0, true), compute_step(1, "mm", 0xA0000, {0xA1000, 0xA2000}, {3, 4}),
                 idle_step(2), exchange_step(3, false)});
    call.plan_addresses = {plan0, plan1};
    EXPECT_THAT(*call.words(),
                ElementsAreArray(concat({exchange_prologue,
                                         {exchange::entry_sync_word, call_word(barrier_address, 7),
                                          call_word(plan0, 10)},
                                         {setzi(2, 0xA0000), setzi(3, 0xA1000), setzi(4, 0xA2000),
                                          setzi(5, 3), setzi(6, 4), call_word(mm_address, 10)},
                                         {exchange::entry_sync_word, call_word(plan1, 10)},
                                         completion_jump})));
}

// With no active exchange, neither the prologue nor any barrier call is emitted.
TEST(Emit, NoPrologueWhenEveryExchangeIsInactive) {
    EmitCall call;
    call.program = program({exchange_step(0, false), exchange_step(1, false)});
    call.plan_addresses = {plan0, plan1};
    EXPECT_THAT(*call.words(),
                ElementsAreArray(concat({{exchange::entry_sync_word, call_word(plan0, 10)},
                                         {exchange::entry_sync_word, call_word(plan1, 10)},
                                         completion_jump})));
}

// An exchange whose row is present but empty counts as active, so it gets the prologue and the
// barrier.
TEST(Emit, EmptyRowCountsAsActive) {
    EmitCall call;
    call.program = program(
        {{compiler::LoweredTileStep::Exchange{0, 0, std::make_shared<const std::vector<u32>>()}}});
    call.plan_addresses = {plan0};
    EXPECT_THAT(*call.words(),
                ElementsAreArray(concat({exchange_prologue,
                                         {exchange::entry_sync_word, call_word(barrier_address, 7),
                                          call_word(plan0, 10)},
                                         completion_jump})));
}

// Inputs, then outputs, are split into runs of equal activity. The two inactive inputs become one
// repeat call with count 2 and the first address 0x50200. The two active ones become one host run
// call with count 2, their first descriptor table 0x50300 and the run state. The last input and
// the output follow the same pattern with count 1.
TEST(Emit, HostPhasesAreCalledPerRunOfEqualActivity) {
    EmitCall call;
    call.inputs = {{0x50200, false, {}},
                   {0x50210, false, {}},
                   {0x50220, true, 0x50300},
                   {0x50230, true, 0x50310},
                   {0x50240, false, {}}};
    call.outputs = {{0x50250, true, 0x50320}};
    EXPECT_THAT(*call.words(),
                ElementsAreArray(concat({
                    {setzi(2, 2), setzi(3, 0x50200), call_word(repeat_call_address, 9)},
                    {setzi(2, 2), setzi(3, 0x50300), setzi(4, call.run_state),
                     call_word(host_run_address, 9)},
                    {setzi(2, 1), setzi(3, 0x50240), call_word(repeat_call_address, 9)},
                    {setzi(2, 1), setzi(3, 0x50320), setzi(4, call.run_state),
                     call_word(host_run_address, 9)},
                    completion_jump,
                })));
}

// The host run symbol is looked up only when some phase is active. An active phase without a
// descriptor table is an error of its own.
TEST(Emit, HostRunRoutineIsNeededOnlyForActivePhases) {
    EmitCall inactive;
    inactive.symbols.erase("vuq_stack_static_host_run");
    inactive.inputs = {{0x50200, false, {}}};
    EXPECT_EQ(inactive.error(), "");

    EmitCall active = inactive;
    active.outputs = {{0x50200, true, 0x50300}};
    EXPECT_EQ(active.error(), "static runtime has no vuq_stack_static_host_run symbol");

    EmitCall no_table;
    no_table.inputs = {{0x50200, true, {}}};
    EXPECT_EQ(no_table.error(), "active host run has no descriptor table");
}

// Three operand loads plus the call give four words. Argument i goes to register 5 + i, so a sixth
// argument has no register and is refused.
TEST(Emit, ComputeStepTakesFourWordsPlusOnePerArgument) {
    for (u32 count = 0; count <= 6; ++count) {
        std::vector<u32> arguments;
        for (u32 i = 0; i < count; ++i)
            arguments.push_back(100 + i);
        EmitCall call;
        call.program = program({compute_step(0, "mm", 0xA0000, {0xA1000, 0xA2000}, arguments)});
        const auto words = call.words();
        if (count == 6) {
            EXPECT_EQ(call.error(), "kernel scalar arguments exceed the register ABI");
            continue;
        }
        ASSERT_TRUE(words) << words.error().display();
        ASSERT_EQ(words->size(), 4 + count + completion_jump.size()) << count;
        for (u32 i = 0; i < count; ++i)
            EXPECT_EQ((*words)[3 + i], setzi(5 + i, 100 + i));
        EXPECT_EQ((*words)[3 + count], call_word(mm_address, 10));
    }
}

// The input count is checked first, even when the kernel is unknown and there are six arguments.
// The kernel symbol is checked next, then the argument count.
TEST(Emit, ComputeChecksInputsThenKernelThenArguments) {
    struct Case {
        const char* name;
        std::vector<u32> inputs;
        usize arguments;
        bool kernel_known;
        const char* message;
    };
    const Case cases[] = {
        {"three inputs",
         {1, 2, 3},
         6,
         false,
         "kernel mm on tile 7 has 3 inputs; the current ABI requires two"},
        {"one input",
         {1},
         0,
         true,
         "kernel mm on tile 7 has 1 inputs; the current ABI requires two"},
        {"unknown kernel", {1, 2}, 6, false, "static runtime has no vuq_stack_mm symbol"},
        {"six arguments", {1, 2}, 6, true, "kernel scalar arguments exceed the register ABI"},
    };
    for (const Case& c : cases) {
        EmitCall call;
        if (!c.kernel_known)
            call.symbols.erase("vuq_stack_mm");
        call.program =
            program({compute_step(0, "mm", 0xA0000, c.inputs, std::vector<u32>(c.arguments, 1))});
        EXPECT_EQ(call.error(), c.message) << c.name;
    }
}

// Kernel symbols match by full name. Operation m resolves to vuq_stack_m at 0x4e200. Names that
// extend or shorten vuq_stack_mm, and the misspelled prefix, are never taken for mm.
TEST(Emit, KernelSymbolIsFoundExactlyAmongNamesSharingItsPrefix) {
    EmitCall call;
    call.program = program({compute_step(0, "mm", 0xA0000, {0xA1000, 0xA2000}),
                            compute_step(1, "m", 0xA0000, {0xA1000, 0xA2000})});
    for (const auto& [name, address] : std::initializer_list<std::pair<const char*, u32>>{
             {"vuq_stack", 0x4e000},
             {"vuq_stack_", 0x4e100},
             {"vuq_stack_m", 0x4e200},
             {"vuq_stack_mma", 0x4e300},
             {"vuq_stack_ml", 0x4e400},
             {"vuq_stacl_mm", 0x4e500},
         })
        call.symbols[name] = address;
    const auto kernel_call = [](u32 address) {
        return std::vector<u32>{setzi(2, 0xA0000), setzi(3, 0xA1000), setzi(4, 0xA2000),
                                call_word(address, 10)};
    };
    EXPECT_THAT(
        *call.words(),
        ElementsAreArray(concat({kernel_call(mm_address), kernel_call(0x4e200), completion_jump})));

    call.symbols.erase("vuq_stack_m");
    EXPECT_EQ(call.error(), "static runtime has no vuq_stack_m symbol");
}

// Plan addresses pair with exchange steps one to one, in order. Too few and too many fail with
// different messages.
TEST(Emit, PlanAddressesMustMatchTheExchangeSteps) {
    EmitCall missing;
    missing.program = program({exchange_step(0, true), exchange_step(1, false)});
    missing.plan_addresses = {plan0};
    EXPECT_EQ(missing.error(), "missing exchange plan address");

    EmitCall unused;
    unused.program = program({exchange_step(0, true)});
    unused.plan_addresses = {plan0, plan1};
    EXPECT_EQ(unused.error(), "unused exchange plan address");
}

// Encoder failures reach the caller as the original ExchangeError: setzi refuses the 0x100000
// argument and call refuses the plan address 0x200000.
TEST(Emit, EncoderErrorsPassThroughUnchanged) {
    EmitCall big_argument;
    big_argument.program = program({compute_step(0, "mm", 0xA0000, {1, 2}, {0x100000})});
    const auto result = big_argument.bytes();
    ASSERT_FALSE(result);
    const auto* error = result.error().library_error<exchange::ExchangeError>();
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(*error, exchange::ExchangeError::schedule("setzi operand"));

    EmitCall far_plan;
    far_plan.program = program({exchange_step(0, false)});
    far_plan.plan_addresses = {0x200000};
    ASSERT_FALSE(far_plan.bytes());
    EXPECT_EQ(*far_plan.bytes().error().library_error<exchange::ExchangeError>(),
              exchange::ExchangeError::schedule("call operand"));
}

// A profile with start sample address 0x90000, no boundary requested and no aggregate end sample.
ProfileCode profile_for(usize steps) {
    return {0x90000, std::vector<bool>(steps, false), std::vector<bool>(steps, false), {}};
}

// The start sample comes right after the prologue. after_sync only adds a next-slot sample between
// an exchange's sync word and its barrier. after_step adds one after each marked step. The
// aggregate end sample falls after the last step but before the host output phase.
TEST(Emit, ProfileSamplesAtEveryRequestedBoundary) {
    EmitCall call;
    call.program =
        program({exchange_step(0, true), compute_step(1, "mm", 0xA0000, {1, 2}), idle_step(2)});
    call.plan_addresses = {plan0};
    call.outputs = {{0x50200, false, {}}};
    call.profile = profile_for(3);
    call.profile->after_sync = {true, true, true};  // no effect on compute and idle steps
    call.profile->after_step = {false, true, true};
    call.profile->aggregate_end = 0x90100;
    const u32 next = call_word(sample_next_address, 10);
    EXPECT_THAT(
        *call.words(),
        ElementsAreArray(concat({
            exchange_prologue,
            {setzi(2, 0x90000), call_word(sample_address, 10)},
            {exchange::entry_sync_word, next, call_word(barrier_address, 7), call_word(plan0, 10)},
            {setzi(2, 0xA0000), setzi(3, 1), setzi(4, 2), call_word(mm_address, 10), next},
            {next},
            {setzi(2, 0x90100), call_word(sample_address, 10)},
            {setzi(2, 1), setzi(3, 0x50200), call_word(repeat_call_address, 9)},
            completion_jump,
        })));
}

// With no boundary requested, the next-slot routine is not needed; asking for one after step 0
// makes its absence an error.
TEST(Emit, SampleRoutinesAreNeededOnlyWhenSampled) {
    EmitCall call;
    call.symbols.erase("vuq_stack_static_sample_cycle_next");
    call.program = program({exchange_step(0, true)});
    call.plan_addresses = {plan0};
    call.profile = profile_for(1);
    EXPECT_EQ(call.error(), "");
    call.profile->after_step = {true};
    EXPECT_EQ(call.error(), "static runtime has no vuq_stack_static_sample_cycle_next symbol");
}

// Each boundary list must hold one entry per tile step. A list that is too short or too long is
// reported even with an empty symbol map. Profiles cannot be combined with templates.
TEST(Emit, ProfileChecksComeBeforeAnyLookup) {
    EmitCall short_list;
    short_list.symbols.clear();
    short_list.program = program({exchange_step(0, true), idle_step(1)});
    short_list.profile = profile_for(2);
    short_list.profile->after_step.pop_back();
    EXPECT_EQ(short_list.error(), "profile boundary count differs from tile step count");

    EmitCall long_sync = short_list;
    long_sync.profile = profile_for(2);
    long_sync.profile->after_sync.push_back(false);
    EXPECT_EQ(long_sync.error(), "profile boundary count differs from tile step count");

    EmitCall with_templates;
    with_templates.symbols.clear();
    with_templates.profile = profile_for(0);
    with_templates.templates.emplace_back();
    EXPECT_EQ(with_templates.error(), "profiled code cannot use static templates");
}

// The run over steps 0 to 3 becomes seven words: the iteration count in m2, the table address in
// m3, output and inputs in m4 to m6 and the kernel address in m7, then the run routine with link
// 9. The plan list still names all three exchanges, and the step 4 exchange is emitted as usual.
TEST(Emit, CompactRunIsSevenWordsInPlaceOfItsSteps) {
    EmitCall call;
    call.program = program({exchange_step(0, true), mm_step(), exchange_step(2, false), mm_step(),
                            exchange_step(4, true)});
    call.plan_addresses = {plan0, plan1, plan0};
    call.runs = {{0, 2, 0x59000, {plan0 | 1, plan1}}};
    EXPECT_THAT(
        *call.words(),
        ElementsAreArray(concat({
            exchange_prologue,
            {setzi(2, 2), setzi(3, 0x59000), setzi(4, 0xA0000), setzi(5, 0xA1000),
             setzi(6, 0xA2000), setzi(7, mm_address), call_word(run_address, 9)},
            {exchange::entry_sync_word, call_word(barrier_address, 7), call_word(plan0, 10)},
            completion_jump,
        })));
}

// 2^32 iterations does not fit 32 bits and reports the conversion error. A run of three pairs
// reaches past the four steps, and a run starting at compute step 1 does not begin with an
// exchange, so both are refused.
TEST(Emit, CompactRunFailures) {
    EmitCall huge;
    huge.program = program({exchange_step(0, true), mm_step(), exchange_step(2, true), mm_step()});
    huge.plan_addresses = {plan0, plan1};
    huge.runs = {{0, u64{1} << 32, 0x59000, {}}};
    EXPECT_EQ(huge.error(), "out of range integral type conversion attempted");

    EmitCall no_routine = huge;
    no_routine.runs = {{0, 2, 0x59000, {plan0 | 1, plan1 | 1}}};
    no_routine.symbols.erase("vuq_stack_static_exchange_compute_run");
    EXPECT_EQ(no_routine.error(),
              "static runtime has no vuq_stack_static_exchange_compute_run symbol");

    // Runs that do not fit the program are refused rather than followed.
    EmitCall too_long = huge;
    too_long.runs = {{0, 3, 0x59000, {}}};
    EXPECT_EQ(too_long.error(), "compact exchange/compute run does not match the tile program");
    EmitCall not_compute = huge;
    not_compute.runs = {{1, 1, 0x59000, {}}};
    EXPECT_EQ(not_compute.error(), "compact exchange/compute run does not match the tile program");
}

// Without templates, no word depends on the base, so every base tried, even 0xFFFFFFFC, gives the
// same bytes.
TEST(Emit, BytesDoNotDependOnTheBaseWithoutTemplates) {
    EmitCall call;
    call.program = program({exchange_step(0, true), mm_step(), exchange_step(2, true), mm_step(),
                            idle_step(4), compute_step(5, "add", 0xA3000, {1, 2}, {9})});
    call.plan_addresses = {plan0, plan1};
    call.runs = {{0, 2, 0x59000, {plan0 | 1, plan1 | 1}}};
    call.inputs = {{0x50200, false, {}}, {0x50210, true, 0x50300}};
    call.outputs = {{0x50220, true, 0x50310}};
    const auto at_zero = call.bytes();
    ASSERT_TRUE(at_zero);
    for (const u32 base : {0x4c018u, 0x60000u, 0xFFFF'FFFCu}) {
        call.base = base;
        EXPECT_EQ(call.bytes(), at_zero) << base;
    }
}

// The address is base plus 4 times the word index: 0x60000 + 3 * 4 = 0x6000C. An index of 2^32 is
// not a u32. 0x40000000 * 4 reaches 2^32 as an offset. 0xFFFFFFFC + 4 passes the address range.
TEST(Emit, GeneratedAddress) {
    EXPECT_EQ(generated_address(0x60000, 3), 0x6000Cu);
    EXPECT_EQ(generated_address(0, u64{1} << 32).error().display(),
              "out of range integral type conversion attempted");
    EXPECT_EQ(generated_address(0, 0x4000'0000).error().display(),
              "generated code offset overflow");
    EXPECT_EQ(generated_address(0xFFFF'FFFC, 1).error().display(),
              "generated code address overflow");
}

}  // namespace
}  // namespace vuq::runtime::static_codegen
