// The tile debug block: context states, run-break and resume, the tile debug
// instruction unit with its failure codes, and the debug faults.

#include "card_test_support.hpp"

namespace vuq::sim::testing {
namespace {

using std::chrono::microseconds;

constexpr u32 kGetPc = 0x41000000;
constexpr u32 kGetStatus = 0x41000001;
constexpr u32 kPutDebugData = 0x43008070;

using CardDebugTest = CardTest;

TEST_F(CardDebugTest, MemoryReadThroughAnInactiveWorkerContext) {
    open_card();
    ASSERT_TRUE(card().write_sram(5, 0xA0000, 0x12345678));
    EXPECT_EQ(state(5, 1), 0u);
    store(debug_register(5, 9), 6);
    store(debug_register(5, 4), 1);
    store(debug_register(5, 7), 0xA0000);
    store(debug_register(5, 3), 0x41010070);
    // Busy for a few microseconds of virtual time.
    EXPECT_EQ(load(debug_register(5, 8)), 0x8u);
    EXPECT_EQ(read_word(5, 1, 0xA0000), 0x12345678u);
    EXPECT_EQ(read_word(5, 1, 0x60000), kPoisonFill);
    EXPECT_TRUE(card().journal().empty());
}

TEST_F(CardDebugTest, FailureCodes) {
    open_card();
    install_bootloader(64);  // context 0 of tile 3 runs (the bootloader)
    // Not armed: control register not 6.
    store(debug_register(3, 9), 5);
    store(debug_register(3, 4), 1);
    store(debug_register(3, 3), kGetPc);
    sleep(microseconds(10));
    EXPECT_EQ(load(debug_register(3, 8)), 2u);
    struct Case {
        u32 context;
        u32 word;
        u32 code;
    };
    for (const Case& c : {
             Case{7, kGetPc, 3},
             Case{0, kGetPc, 1},      // running
             Case{1, 0xFFFFFFFF, 4},  // no instruction
             Case{1, 0x41000060, 4},  // a special the unit does not read
             Case{1, 0x13000000, 4},  // brz: not a debug instruction
             Case{1, 0x01F01000, 5},  // ld32 at m1 = 0 (outside tile memory)
             Case{1, kGetStatus, 0},
         }) {
        EXPECT_EQ(execute(3, c.context, c.word), c.code) << std::hex << c.word;
    }
}

TEST_F(CardDebugTest, StopReadAndResumeLeaveTheContextAsItWas) {
    open_card();
    configure();
    load_program(runtime_program(1));
    const u32 tile = 3;
    EXPECT_EQ(state(tile, 0), 1u);
    store(debug_register(tile, 1), 1);
    EXPECT_EQ(state(tile, 0), 1u);  // the stop takes a moment
    const Nanoseconds start = now();
    while (state(tile, 0) != 2)
        ASSERT_LT(now() - start, std::chrono::milliseconds(100));
    EXPECT_EQ(execute(tile, 0, kGetPc), 0u);
    EXPECT_EQ(execute(tile, 0, kPutDebugData), 0u);
    EXPECT_EQ(load(debug_register(tile, 7)), 0x4c014u);  // waiting at host point 0
    EXPECT_EQ(read_word(tile, 0, 0x4c010), words::sync(3));
    EXPECT_EQ(card().engine().context(tile, 0).registers[1], 0u);  // only the shadow changed
    store(debug_register(tile, 1), 0);
    store(debug_register(tile, 6), 1);
    EXPECT_EQ(state(tile, 0), 1u);
    EXPECT_EQ(load(debug_register(tile, 6)), 0u);

    // The run goes on: a stopped-and-resumed tile still meets its host points.
    HostPages arena(2 * 4096);
    ASSERT_TRUE(start_session(arena, 2));
    EXPECT_TRUE(card().journal().empty());
    detach_pages(2);
}

TEST_F(CardDebugTest, BadWritesAreJournalled) {
    open_card();
    configure();
    load_program(runtime_program(1));
    store(debug_register(2, 0), 0);
    store(debug_register(2, 8), 0);
    store(debug_register(2, 6), 1);  // running, not stopped
    store(debug_register(2, 6), 2);  // inactive
    const auto codes = journal_codes();
    EXPECT_EQ(codes, std::vector<JournalCode>(4, JournalCode::J9));
    EXPECT_EQ(state(2, 0), 1u);
}

TEST_F(CardDebugTest, ARunBreakBitSetBeforeResumeKeepsTheContextStopped) {
    open_card("latency=zero");
    configure();
    load_program(runtime_program(1));
    store(debug_register(4, 1), 1);
    EXPECT_EQ(state(4, 0), 2u);
    store(debug_register(4, 6), 1);  // its bit is still set
    EXPECT_EQ(state(4, 0), 2u);
    EXPECT_EQ(journal_codes(), std::vector<JournalCode>{JournalCode::J9});
    store(debug_register(4, 1), 0);
    store(debug_register(4, 6), 1);
    EXPECT_EQ(state(4, 0), 1u);
}

TEST_F(CardDebugTest, TdiFaults) {
    open_card("fault=tdi-busy:5&fault=tdi-status:6:5&fault=tdi-data-flip:7:0xa0000:0x100");
    for (u32 tile : {5u, 6u, 7u})
        ASSERT_TRUE(card().write_sram(tile, 0xA0000, 0x1000));
    EXPECT_EQ(execute(5, 1, kGetPc), std::nullopt);
    EXPECT_EQ(execute(5, 1, kGetPc), 0u);  // once
    EXPECT_EQ(execute(6, 1, kGetPc), 5u);
    EXPECT_EQ(read_word(7, 1, 0xA0000), 0x1100u);
    EXPECT_EQ(read_word(7, 1, 0xA0000), 0x1000u);
}

TEST_F(CardDebugTest, StopFaults) {
    open_card("fault=stop-never:8:0&fault=running:9:0");
    configure();
    load_program(runtime_program(1));
    for (u32 tile : {8u, 9u}) {
        store(debug_register(tile, 1), 1);
        sleep(std::chrono::milliseconds(200));
        EXPECT_EQ(state(tile, 0), 1u) << tile;
    }
    EXPECT_EQ(card().engine().context(8, 0).state, kStateRunning);
    EXPECT_EQ(card().engine().context(9, 0).state, kStateStopped);
    EXPECT_EQ(execute(9, 0, kGetPc), 1u);  // the unit sees what the host sees
}

}  // namespace
}  // namespace vuq::sim::testing
