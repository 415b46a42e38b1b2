/*
 * Checks how tiles coordinate: when a barrier releases under sync and sans, that a whole-card run
 * leaves the same memory and cycle counts on one thread as on four, that debug words run on a
 * shadow of a context's registers, and how completion hooks change a tile's final trap. Programs
 * are loaded at kCode and started before run. Results are read back from contexts, SRAM and the
 * stall report.
 */
#include <gtest/gtest.h>

#include "engine_words.hpp"
#include "vuq/sim/engine.hpp"

namespace vuq::sim {
namespace {

using namespace words;

// Zero fill and a 100,000,000-instruction budget, large enough for the whole-card run; only the
// thread count varies.
EngineOptions options(unsigned threads) {
    EngineOptions o;
    o.threads = threads;
    o.fill = 0;
    o.instruction_budget = 100'000'000;
    return o;
}

// Tile 0 reaches its sync at cycle 100 (delay 99 costs 100) and tile 1 reaches its sync at once.
// Tile 2 contributes through sans 0 at cycle 200, so the release lands at 200 + 16 for the two
// waiting tiles, while tile 2's own read is 201. Only one generation completes: tiles 0 and 1
// trap, and tile 2 waits for generation 1 at its sync, the fourth word.
TEST(EngineSync, BarrierReleasesAtTheLastContributionPlusLatency) {
    Engine e(options(2));
    load(e, 0, {delay(99), sync(3), get(1, 0x60), trap(0)});
    load(e, 1, {sync(3), get(1, 0x60), trap(0)});
    // sans 0 contributes to generation 0 without waiting, then waits at 1.
    load(e, 2, {delay(199), sans(0), get(2, 0x60), sync(3), get(1, 0x60), trap(0)});
    for (u32 t : {0u, 1u, 2u})
        e.start(t, kCode);
    e.run();
    EXPECT_EQ(e.barrier_generations(), 1u);
    EXPECT_EQ(e.context(0, 0).registers[1], 200u + 16);
    EXPECT_EQ(e.context(1, 0).registers[1], 200u + 16);
    EXPECT_EQ(e.context(2, 0).registers[2], 201u);  // did not wait
    const auto report = e.stall_report();
    ASSERT_EQ(report.size(), 3u);
    EXPECT_EQ(report[2].kind, WaitKind::Barrier);
    EXPECT_EQ(report[2].at, 1u);
    EXPECT_EQ(report[2].pc, kCode + 12);
    EXPECT_EQ(report[0].kind, WaitKind::Trapped);
}

// Whole card: a pairwise exchange, a block multiply and a counted loop per
// tile; the same memory and cycles with one thread and with four.
TEST(EngineSync, WholeCardRunIsTheSameWhateverTheThreads) {
    struct Outcome {
        std::vector<u32> memory;
        std::vector<u32> cycles;
        usize checks;
    };
    const auto run = [](unsigned threads) {
        Engine e(options(threads));
        for (u32 p = 0; p < kTileCount; ++p) {
            Row row;
            // Tiles with bit 1 clear send 16 words to the tile two above, timed so word 0 reaches
            // that tile's mux at epoch cycle 200, the cycle its receive expects. A tile with no
            // partner in range only pads.
            if ((p & 2) == 0 && p + 2 < kTileCount) {
                for (u32 i = 0; i < 16; ++i)
                    e.write_word(p, 0x80000 + 4 * i, p * 1000 + i);
                row.send_at(200 - route::time_to_mux(p, p + 2), 16, 3, 0x80000);
            } else if ((p & 2) != 0) {
                row.receive(p - 2, p, 200, 16, 0x50000);
            }
            row.pad(400);
            for (u32 i = 0; i < 8; ++i)
                e.write_word(p, 0xA0000 + 4 * i, 0x3F800000 + p + i);  // about 1.0
            for (u32 i = 0; i < 128; ++i)
                e.write_word(p, 0xB0000 + 4 * i, 0x3F000000 + i * 3);  // about 0.5
            std::vector<u32> program{sync(3)};
            program.insert(program.end(), row.words.begin(), row.words.end());
            // r6 = (tile id & 31) + 1 counts loop passes, and r7 gains 3 each pass. brnz targets
            // add(7, 7, 3), which sits row.words.size() + 11 words in, after one sync before the
            // row and ten words after it. Tile 5 stores 18 at 0x70000, and the counter after the
            // last barrier goes to 0x70004.
            program.insert(
                program.end(),
                {sync(3), setzi(2, 0x80400), setzi(3, 0xA0000), setzi(4, 0xB0000),
                 setzi(5, 0x10101), ampinit(2, 3, 4, 5), get(6, 0x62), andi(6, 6, 31), add(6, 6, 1),
                 setzi(7, 0), add(7, 7, 3), add(6, 6, -1),
                 brnz(6, kCode + 4 * static_cast<u32>(row.words.size() + 11)), setzi(8, 0x70000),
                 st32(7, 8, 15, 0), sync(3), get(9, 0x60), st32(9, 8, 15, 1), trap(0)});
            load(e, p, program);
            e.start(p, kCode);
        }
        e.run();
        Outcome o;
        o.checks = e.check_failures().size();
        for (u32 p = 0; p < kTileCount; ++p) {
            // Per tile: the first and last received words, the loop result, the cycle count and
            // two words of the multiply's output, so index p * 7 + k is address k of tile p.
            for (u32 a : {0x50000u, 0x5003Cu, 0x50040u, 0x70000u, 0x70004u, 0x80400u, 0x8043Cu})
                o.memory.push_back(*e.read_word(p, a));
            o.cycles.push_back(e.context(p, 0).registers[9]);
            EXPECT_EQ(e.context(p, 0).state, kStateTrapped) << p;
        }
        return o;
    };
    const Outcome one = run(1);
    const Outcome four = run(4);
    EXPECT_EQ(one.checks, 0u);
    EXPECT_EQ(one.memory, four.memory);
    EXPECT_EQ(one.cycles, four.cycles);
    // Tile 2 received tile 0's words; tile 5 counted to (5 + 1) x 3.
    EXPECT_EQ(one.memory[2 * 7 + 0], 0u);
    EXPECT_EQ(one.memory[2 * 7 + 1], 15u);
    EXPECT_EQ(one.memory[5 * 7 + 3], 18u);
}

// The program parks at sync 7 with m0 = 11 and m1 = 22. Debug words get kTdiRunning until the
// context is stopped. Then get, ld32 and put carry the word at 0x70000 out through the debug data
// using shadow registers, and the final stores of 11 and 22 show the real registers were
// untouched.
TEST(EngineDebug, MemoryReadSequenceRunsOnAShadow) {
    Engine e(options(1));
    e.write_word(3, 0x70000, 0xFEEDF00D);
    // The program keeps m0 and m1 across a host point and stores them after.
    load(e, 3,
         {setzi(0, 11), setzi(1, 22), sync(7), setzi(8, 0x70100), st32(0, 8, 15, 0),
          st32(1, 8, 15, 1), trap(0)});
    e.start(3, kCode);
    e.run();
    EXPECT_EQ(e.debug_execute(3, 0, 0x41010070), kTdiRunning);
    ASSERT_TRUE(e.stop_context(3, 0));
    EXPECT_EQ(e.context(3, 0).state, kStateStopped);
    e.set_debug_data(3, 0x70000);
    EXPECT_EQ(e.debug_execute(3, 0, 0x41010070), kTdiOk);  // get m1, 0x70
    EXPECT_EQ(e.debug_execute(3, 0, 0x01F01000), kTdiOk);  // ld32 m0, m15, m1, 0
    EXPECT_EQ(e.debug_execute(3, 0, 0x43008070), kTdiOk);  // put 0x70, m0
    EXPECT_EQ(e.debug_data(3), 0xFEEDF00Du);
    // The PC read: the context waits at its sync.
    EXPECT_EQ(e.debug_execute(3, 0, 0x41000000), kTdiOk);
    EXPECT_EQ(e.debug_execute(3, 0, 0x43008070), kTdiOk);
    EXPECT_EQ(e.debug_data(3), kCode + 8);
    EXPECT_EQ(e.context(3, 0).registers[0], 11u);
    // Stopped while waiting: still counted at the point.
    EXPECT_TRUE(e.offer_host_ack().consumed);
    EXPECT_EQ(e.context(3, 0).state, kStateStopped);
    ASSERT_TRUE(e.resume_context(3, 0));
    e.run();
    EXPECT_EQ(e.context(3, 0).state, kStateTrapped);
    EXPECT_EQ(e.read_word(3, 0x70100), 11u);
    EXPECT_EQ(e.read_word(3, 0x70104), 22u);
}

TEST(EngineDebug, FailureCodes) {
    Engine e(options(1));
    load(e, 0, {trap(0)});
    e.start(0, kCode);
    e.run();
    struct Case {
        u32 context, word, code;
    };
    const Case cases[] = {
        {0, 0x41010070, kTdiOk},           // a trapped context needs no stop
        {7, 0x41010070, kTdiBadContext},   //
        {0, 0x43000000, kTdiNotAllowed},   // br m0
        {0, 0x42000000, kTdiNotAllowed},   // trap
        {0, 0x41000060, kTdiNotAllowed},   // get of the cycle counter
        {0, 0x430080A0, kTdiNotAllowed},   // put IMUX
        {0, 0xFFFFFFFF, kTdiNotAllowed},   //
        {0, 0x01F01000, kTdiMemoryFault},  // m1 = debug data 0: below SRAM
        {1, 0x41000001, kTdiOk},           // status of an inactive worker
        {1, 0x19100005, kTdiOk},           // setzi m1, 5
        {1, 0x22110001, kTdiOk},           // add m1, m1, 1
    };
    for (const auto& c : cases)
        EXPECT_EQ(e.debug_execute(0, c.context, c.word), c.code) << std::hex << c.word;
    // The worker's own registers are untouched; its shadow has m1 = 6.
    EXPECT_EQ(e.context(0, 1).registers[1], 0u);
    // The shadow persists between debug words: setzi then add left 6 in context 1's shadow m1,
    // which this put copies out.
    EXPECT_EQ(e.debug_execute(0, 1, 0x43108070), kTdiOk);  // put 0x70, m1
    EXPECT_EQ(e.debug_data(0), 6u);
}

struct HookCase {
    const char* name;
    int hook;  // 0 none, 1 no trap, 2 completion value
    u8 state;
    u32 word;
    WaitKind kind;
};

// Tile 4 passes a barrier, stores 1 at 0x4c800 and traps. One hook keeps it running with the word
// never stored; the other makes the word read 0xBAD.
TEST(EngineHooks, CompletionFaults) {
    const HookCase cases[] = {
        {"normal", 0, kStateTrapped, 1, WaitKind::Trapped},
        {"no completion trap", 1, kStateRunning, 0, WaitKind::Hung},
        {"completion value", 2, kStateTrapped, 0xBAD, WaitKind::Trapped},
    };
    for (const auto& c : cases) {
        Engine e(options(1));
        load(e, 4, {sync(3), setzi(1, 0x4c800), setzi(2, 1), st32(2, 1, 15, 0), trap(0)});
        if (c.hook == 1)
            e.set_no_completion_trap(4);
        if (c.hook == 2)
            e.set_completion_value(4, 0xBAD);
        e.start(4, kCode);
        e.run();
        EXPECT_EQ(e.context(4, 0).state, c.state) << c.name;
        EXPECT_EQ(e.read_word(4, 0x4c800), c.word) << c.name;
        EXPECT_EQ(e.stall_report()[0].kind, c.kind) << c.name;
    }
}

TEST(EngineHooks, ForcedCompletionTrap) {
    Engine e(options(1));
    load(e, 0, {sync(7), trap(0)});
    load(e, 1, {sync(7), sync(7), trap(0)});
    e.start(0, kCode);
    e.start(1, kCode);
    e.run();
    // Forcing the completion trap sets tile 1 trapped without writing 0x4c800, and the next host
    // acknowledgement is not consumed.
    e.force_completion_trap(1);
    EXPECT_EQ(e.context(1, 0).state, kStateTrapped);
    EXPECT_FALSE(e.offer_host_ack().consumed);
    EXPECT_EQ(e.read_word(1, 0x4c800), 0u);
}

TEST(EngineHooks, BootloaderStateIsRunningAtTheLoadAddress) {
    Engine e(options(1));
    // The supervisor runs at kBootloaderPc, yet the tile is not started. Run advances no cycles,
    // the report says Bootloader, and the worker contexts stay inactive.
    e.enter_bootloader(9);
    const ContextView v = e.context(9, 0);
    EXPECT_EQ(v.state, kStateRunning);
    EXPECT_EQ(v.pc, kBootloaderPc);
    EXPECT_FALSE(e.started(9));
    EXPECT_EQ(e.run().cycles, 0u);
    EXPECT_EQ(e.stall_report()[0].kind, WaitKind::Bootloader);
    EXPECT_EQ(e.context(9, 3).state, kStateInactive);
    EXPECT_EQ(e.context(9, 12).state, kStateInactive);
}

}  // namespace
}  // namespace vuq::sim
