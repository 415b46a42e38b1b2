/*
 * Exercises the driver's tile-debug access against FakeTile, which answers stores and loads on one
 * tile's debug block through the fake device's hooks. Tile 5's block starts at 0x30140, and
 * register r sits 4 * r bytes past that start. The fake keeps each context's state in two bits of
 * register 0. It stops running contexts on register 1 bits, resumes stopped ones on register 6
 * bits, runs the word stored in register 3 for the context in register 4, and reports status and
 * busy in register 8. A test sets FakeTile's fields, calls install(), then checks results, error
 * texts and the exact order of the driver's stores.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include <fmt/format.h>

#include "helpers.hpp"
#include "vuq/driver/tile_debug.hpp"

namespace vuq::driver::testing {
namespace {

using Kind = PortCall::Kind;
using ::testing::ElementsAre;
using ::testing::Pair;

constexpr u16 tile = 5;
// reg(9) is then 0x30164, the same offset tile_debug_offset(5, 9) is checked to return.
constexpr u32 base = 0x30000 + 5 * 0x40;

u32 reg(u32 r) {
    return base + 4 * r;
}

// One tile behind the fake: contexts that stop on their run-break bit and
// resume on the resume register, and a debug unit that runs the read
// sequences on shadow registers.
class FakeTile {
  public:
    // Tile memory by address; an address not present reads as 0x5A5A5A5A.
    std::map<u32, u32> memory;
    // Per-context states: the fake moves contexts only between 1 (running) and 2 (stopped), and
    // leaves 0 and 3 as a test sets them.
    u32 states[16] = {};
    // Returned by the program-counter and worker-status instructions for the context named in
    // register 4.
    u32 program_counter[16] = {};
    u32 worker_status[16] = {};
    // Leaves running contexts running when their run-break bit is written, so a stop never
    // completes.
    bool never_stops = false;
    // When nonzero, every instruction reports this code in the status instead of running.
    u32 failure_code = 0;
    int busy_reads = 0;  // reads of the status register that show busy per instruction
    // The busy bit never clears, so the driver's poll can only time out.
    bool stuck_busy = false;

    // The hooks capture this and replace any hooks set before. Publishing the states here makes
    // register 0 valid before the first store.
    void install() {
        fake().on_store = [this](u32 offset, u32 value) { store(offset, value); };
        fake().on_load = [this](u32 offset) { load(offset); };
        publish_states();
    }

  private:
    // Packs context c's state into bits 2c and 2c+1 of register 0. For example, state 1 for
    // context 0 and state 2 for context 2 give 0b100001.
    void publish_states() {
        u32 word = 0;
        for (u32 c = 0; c < 16; ++c)
            word |= states[c] << (2 * c);
        fake().registers[reg(0)] = word;
    }

    // Register 1 stops each running context whose bit is set, register 6 resumes each stopped one,
    // and register 3 executes. The states are republished after every store, so the driver's next
    // read of register 0 sees the change.
    void store(u32 offset, u32 value) {
        if (offset == reg(1)) {
            for (u32 c = 0; c < 16; ++c) {
                if ((value >> c & 1) != 0 && states[c] == 1 && !never_stops)
                    states[c] = 2;
            }
        } else if (offset == reg(6)) {
            for (u32 c = 0; c < 16; ++c) {
                if ((value >> c & 1) != 0 && states[c] == 2)
                    states[c] = 1;
            }
        } else if (offset == reg(3)) {
            // The context comes from register 4, which the driver writes before the instruction
            // word.
            execute(value, fake().reg(reg(4)));
        }
        publish_states();
    }

    // Each load of the status register uses up one pending busy read, and once none are left the
    // busy value 8 is cleared unless stuck_busy is set. With busy_reads = 2 the first two loads
    // show busy and the third shows idle, the three loads the execute test counts.
    void load(u32 offset) {
        if (offset != reg(8))
            return;
        if (pending_busy_ > 0)
            --pending_busy_;
        else if (!stuck_busy)
            fake().registers[reg(8)] &= ~8u;
    }

    // Runs the few words a read needs. 0x41010070 latches register 7 into m1_, 0x01F01000 loads
    // memory at m1_ into m0_, and 0x43008070 writes m0_ back to register 7. 0x41000000 and
    // 0x41000001 load the program counter or worker status, and any other word fails with code 4.
    void execute(u32 word, u32 context) {
        u32 code = failure_code;
        if (code == 0) {
            switch (word) {
                case 0x41010070:
                    m1_ = fake().reg(reg(7));
                    break;
                case 0x01F01000:
                    m0_ = memory.contains(m1_) ? memory[m1_] : 0x5A5A5A5A;
                    break;
                case 0x43008070:
                    fake().registers[reg(7)] = m0_;
                    break;
                case 0x41000000:
                    m0_ = program_counter[context];
                    break;
                case 0x41000001:
                    m0_ = worker_status[context];
                    break;
                default:
                    code = 4;
            }
        }
        // The status holds the code in its low bits, plus 8 while busy reads are configured or
        // stuck_busy is set.
        pending_busy_ = busy_reads;
        fake().registers[reg(8)] = code | (busy_reads > 0 || stuck_busy ? 8u : 0u);
    }

    // m1_ is the address latched from register 7; m0_ carries the word between memory, program
    // counter or worker status and register 7.
    u32 m0_ = 0;
    u32 m1_ = 0;
    // Busy status reads still to be shown for the last instruction.
    int pending_busy_ = 0;
};

// Each test gets its own FakeTile. Only tests that call install() get its hooks; the others see
// the fake's plain registers.
class TileDebugTest : public FakeDeviceTest {
  protected:
    FakeTile tile_;
};

// Blocks are 0x40 bytes per tile from 0x30000, with four bytes per register. Tile 1471, register
// 15 is 0x30000 + 1471 * 0x40 + 60 = 0x46FFC.
TEST(TileDebugOffset, IsTheTilesBlockPlusTheRegister) {
    EXPECT_EQ(tile_debug_offset(0, 0), 0x30000u);
    EXPECT_EQ(tile_debug_offset(1471, 15), 0x46FFCu);
    EXPECT_EQ(tile_debug_offset(5, 9), 0x30164u);
}

// 0x30000 + 0x1FFF * 0x40 + 8 * 4 = 0xAFFE0, which is past the window, so the read is refused
// before any call reaches the fake.
TEST_F(TileDebugTest, RegisterAccessBeyondTheWindowIsRejected) {
    // Tile 0x1FFF has its block beyond 0x7FFFC.
    EXPECT_EQ(error_text(device().read_tile_debug(0x1FFF, 8)),
              "invalid device data: configuration offset 0xaffe0");
    EXPECT_TRUE(fake().calls.empty());
}

TEST_F(TileDebugTest, ContextStateIsTwoBitsPerContext) {
    // 0b10'01'00 gives state 0 for context 0, 1 for context 1 and 2 for context 2. The top two
    // bits, 30 and 31, give 3 for context 15.
    fake().registers[reg(0)] = 0xC000'0000 | 0b10'01'00;
    EXPECT_EQ(device().tile_context_state(tile, 15), 3u);
    EXPECT_EQ(device().tile_context_state(tile, 0), 0u);
    EXPECT_EQ(device().tile_context_state(tile, 1), 1u);
    EXPECT_EQ(device().tile_context_state(tile, 2), 2u);
}

TEST_F(TileDebugTest, ExecuteWritesControlContextAndWordThenPollsTheStatus) {
    tile_.busy_reads = 2;
    tile_.install();
    ASSERT_TRUE(device().execute_tile_instruction(tile, 1, 0x41000000));
    // The driver writes 6 to register 9, then the context, then the word. With two busy reads it
    // loads the status three times and never sleeps, so the poll spins on the status.
    EXPECT_THAT(fake().stores(),
                ElementsAre(Pair(reg(9), 6), Pair(reg(4), 1), Pair(reg(3), 0x41000000)));
    EXPECT_EQ(fake().calls_of(Kind::Load).size(), 3u);
    EXPECT_TRUE(fake().calls_of(Kind::Sleep).empty());
}

TEST_F(TileDebugTest, ExecuteReportsTheFailureCodeWithTheWholeStatus) {
    tile_.install();
    // This hook replaces FakeTile's, so only the status is set on execute. 0x5 is reported as a
    // failure with the whole status, while 0x10 counts as success.
    fake().on_store = [](u32 offset, u32) {
        if (offset == reg(3))
            fake().registers[reg(8)] = 0x5;
    };
    EXPECT_EQ(error_text(device().execute_tile_instruction(tile, 0, 0x41000000)),
              "invalid device data: TDI instruction failed with status 0x5");
    fake().on_store = [](u32 offset, u32) {
        if (offset == reg(3))
            fake().registers[reg(8)] = 0x10;
    };
    EXPECT_TRUE(device().execute_tile_instruction(tile, 0, 0x41000000));
}

TEST_F(TileDebugTest, ExecuteTimesOutWhenTheUnitStaysBusy) {
    tile_.stuck_busy = true;
    tile_.install();
    const auto start = fake().clock;
    EXPECT_EQ(error_text(device().execute_tile_instruction(tile, 0, 0x41000000)),
              "device timeout: TDI instruction");
    // With busy stuck, the fake clock advances at least 100 ms before the timeout, still without
    // any Sleep call.
    EXPECT_GE(fake().clock - start, std::chrono::milliseconds(100));
    EXPECT_TRUE(fake().calls_of(Kind::Sleep).empty());
}

TEST_F(TileDebugTest, ReadingFromARunningContextStopsItAndResumesIt) {
    // Context 0 is running and context 2's bit is already in the mask. The driver adds bit 0
    // (0b101), stores the address in register 7 and runs the three read instructions. It then
    // restores 0b100 and writes 1 to register 6, which puts context 0 back to state 1.
    tile_.states[0] = 1;
    tile_.memory[0x4c820] = 1;
    fake().registers[reg(1)] = 0b100;
    tile_.install();
    ASSERT_EQ(device().read_tile_word(tile, 0x4c820), 1u);
    EXPECT_EQ(tile_.states[0], 1u);
    const auto stores = fake().stores();
    EXPECT_EQ(stores.front(), std::pair(reg(1), 0b101u));
    EXPECT_EQ(stores[1], std::pair(reg(7), 0x4c820u));
    EXPECT_THAT(std::vector(stores.end() - 2, stores.end()),
                ElementsAre(Pair(reg(1), 0b100), Pair(reg(6), 1)));
    // The three instructions of a memory read, in order.
    std::vector<u32> words;
    for (const auto& [offset, value] : stores) {
        if (offset == reg(3))
            words.push_back(value);
    }
    EXPECT_THAT(words, ElementsAre(0x41010070, 0x01F01000, 0x43008070));
}

TEST_F(TileDebugTest, AStoppedContextIsReadWithoutTouchingTheMaskOrResume) {
    // States 2 and 3 are both read as already stopped, so no store touches the mask or the resume
    // register. Calls are cleared on each pass so each state is judged by its own stores alone.
    for (const u32 state : {2u, 3u}) {
        tile_.states[0] = state;
        tile_.memory[0x4c000] = 0x1234;
        tile_.install();
        fake().calls.clear();
        ASSERT_EQ(device().read_tile_word(tile, 0x4c000), 0x1234u);
        for (const auto& [offset, value] : fake().stores()) {
            EXPECT_NE(offset, reg(1));
            EXPECT_NE(offset, reg(6));
        }
    }
}

TEST_F(TileDebugTest, ARunningContextAlreadyInTheMaskIsStoppedAndNotResumed) {
    // Context 1's bit is already in the mask, so the driver's store leaves the mask at 0b10 while
    // the fake stops the context. Because the driver did not add the bit, it does not resume the
    // context, which stays in state 2.
    tile_.states[1] = 1;
    fake().registers[reg(1)] = 0b10;
    tile_.install();
    ASSERT_TRUE(device().read_tile_word_from_context(tile, 1, 0x4c000, false));
    const auto stores = fake().stores();
    EXPECT_EQ(stores.back(), std::pair(reg(1), 0b10u));
    for (const auto& [offset, value] : stores)
        EXPECT_NE(offset, reg(6));
    EXPECT_EQ(tile_.states[1], 2u);
}

TEST_F(TileDebugTest, AContextThatNeverStopsKeepsItsRunBreakBit) {
    // The stop never takes effect: the driver times out, leaves bit 0 set in the mask, and runs no
    // instruction.
    tile_.states[0] = 1;
    tile_.never_stops = true;
    tile_.install();
    EXPECT_EQ(error_text(device().read_tile_word(tile, 0x4c000)),
              "device timeout: stopping tile context");
    EXPECT_EQ(fake().reg(reg(1)), 1u);
    for (const auto& [offset, value] : fake().stores())
        EXPECT_NE(offset, reg(3));
}

TEST_F(TileDebugTest, AnInactiveSupervisorIsNotStoppedForASingleWordRead) {
    // Inactive counts as running for context 0: the stop never comes.
    tile_.install();
    EXPECT_EQ(error_text(device().read_tile_word(tile, 0x4c000)),
              "device timeout: stopping tile context");
    // Through an inactive worker, the read goes ahead untouched.
    fake().calls.clear();
    tile_.memory[0x4c000] = 77;
    // Worker context 1 is in state 0, so the read runs with no mask write and returns the stored
    // 77.
    EXPECT_EQ(device().read_tile_word_from_inactive_context(tile, 1, 0x4c000), 77u);
    for (const auto& [offset, value] : fake().stores())
        EXPECT_NE(offset, reg(1));
}

TEST_F(TileDebugTest, SingleWordAddressesAreCheckedBeforeAnyAccess) {
    tile_.states[0] = 2;
    tile_.install();
    // Word reads must be 4-aligned and lie within 0x4C000..0xE7FFC. 0x4C002 is unaligned, 0xE8000
    // is one word past the end and 0x4BFFC one word before the start; none of them reaches the
    // fake, while 0xE7FFC, the last word, is read.
    for (const u32 address : {0x4C002u, 0xE8000u, 0x4BFFCu}) {
        EXPECT_EQ(error_text(device().read_tile_word(tile, address)),
                  fmt::format("invalid device data: invalid tile memory address 0x{:x}", address));
    }
    EXPECT_TRUE(fake().calls.empty());
    EXPECT_TRUE(device().read_tile_word(tile, 0xE7FFC));
    EXPECT_EQ(error_text(device().read_tile_word_from_inactive_context(tile, 0, 0x4c000)),
              "invalid device data: inactive SRAM diagnostic requires a worker context");
}

// Four words are read under one stop: two mask writes (set and restore) and one resume, and the
// context ends up running again.
TEST_F(TileDebugTest, ReadsARunOfWordsInOneStopAndResumeWindow) {
    tile_.states[1] = 1;
    for (u32 i = 0; i < 4; ++i)
        tile_.memory[0xA0000 + 4 * i] = 100 + i;
    tile_.install();
    EXPECT_THAT(*device().read_tile_words_from_inactive_context(tile, 1, 0xA0000, 4),
                ElementsAre(100, 101, 102, 103));
    int mask_writes = 0, resumes = 0;
    for (const auto& [offset, value] : fake().stores()) {
        mask_writes += offset == reg(1);
        resumes += offset == reg(6);
    }
    EXPECT_EQ(mask_writes, 2);
    EXPECT_EQ(resumes, 1);
    EXPECT_EQ(tile_.states[1], 1u);
}

TEST_F(TileDebugTest, AnEmptyRunStillHoldsAndReleasesTheContext) {
    tile_.states[1] = 1;
    tile_.install();
    const auto words = device().read_tile_words_from_inactive_context(tile, 1, 0xE8000, 0);
    ASSERT_TRUE(words);
    EXPECT_TRUE(words->empty());
    // Zero words still set context 1's bit (2), clear it (0) and resume it (2); an empty range
    // starting at 0xE8000 passes the checks.
    EXPECT_THAT(fake().stores(), ElementsAre(Pair(reg(1), 2), Pair(reg(1), 0), Pair(reg(6), 2)));
}

TEST_F(TileDebugTest, RunArgumentsAreCheckedBeforeAnyAccess) {
    // 0x40000000 words is 0x100000000 bytes, past 32 bits, and 0xFFFFFFF0 + 32 wraps. That address
    // is also out of bounds yet reports the overflow, so overflow is checked before bounds. The
    // bounds end is exclusive, so 0xE7FF8 with 2 words, ending at 0xE8000, is accepted.
    const std::tuple<u32, u32, u32, const char*> cases[] = {
        {0, 0x4c000, 1, "inactive SRAM diagnostic requires a worker context"},
        {1, 0x4c000, 0x40000000, "tile diagnostic size overflow"},
        {1, 0xFFFFFFF0, 8, "tile diagnostic range overflow"},
        {1, 0x4c002, 1, "invalid tile memory range 0x4c002..0x4c006"},
        {1, 0x4bffc, 1, "invalid tile memory range 0x4bffc..0x4c000"},
        {1, 0xE7FFC, 2, "invalid tile memory range 0xe7ffc..0xe8004"},
    };
    for (const auto& [context, address, words, text] : cases) {
        EXPECT_EQ(error_text(device().read_tile_words_from_inactive_context(tile, context, address,
                                                                            words)),
                  std::string("invalid device data: ") + text);
    }
    EXPECT_TRUE(fake().calls.empty());
    tile_.install();
    EXPECT_TRUE(device().read_tile_words_from_inactive_context(tile, 1, 0xE7FF8, 2));
}

TEST_F(TileDebugTest, AFailingWordEndsTheRunAfterTheRestoringWrites) {
    tile_.states[1] = 1;
    tile_.install();
    int instructions = 0;
    // Each word takes three instructions, so the fifth is the second instruction of the second
    // word. Wrapping the previous hook keeps the fake running; even after the failure, the last
    // two stores clear the mask and resume context 1.
    auto store = fake().on_store;
    fake().on_store = [&](u32 offset, u32 value) {
        store(offset, value);
        if (offset == reg(3) && ++instructions == 5)
            fake().registers[reg(8)] = 0x5;
    };
    EXPECT_EQ(error_text(device().read_tile_words_from_inactive_context(tile, 1, 0xA0000, 3)),
              "invalid device data: TDI instruction failed with status 0x5");
    const auto stores = fake().stores();
    EXPECT_THAT(std::vector(stores.end() - 2, stores.end()),
                ElementsAre(Pair(reg(1), 0), Pair(reg(6), 2)));
}

TEST_F(TileDebugTest, ProgramCounterAndWorkerStatus) {
    // Contexts in state 3 need no stop. Worker status 0x80 has 8 in bits 4 to 7, which names
    // TEXCPT_INVALID_ADDR. A worker-status read of context 0 is refused before any call.
    tile_.states[0] = 3;
    tile_.states[2] = 3;
    tile_.program_counter[0] = 0x4c010;
    tile_.worker_status[2] = 0x80;
    tile_.install();
    EXPECT_EQ(device().read_tile_program_counter(tile, 0), 0x4c010u);
    EXPECT_EQ(device().read_tile_worker_status(tile, 2), 0x80u);
    EXPECT_EQ(TileException::from_status(0x80).architecture_name(), "TEXCPT_INVALID_ADDR");
    fake().calls.clear();
    EXPECT_EQ(error_text(device().read_tile_worker_status(tile, 0)),
              "invalid device data: worker status requires a worker context");
    EXPECT_TRUE(fake().calls.empty());
}

TEST(TileException, TakesBitsFourToSevenOfTheStatus) {
    // Only bits 4 to 7 count: 0xF0 gives 15, 0x0F gives 0, and 0xFFFFFF6F gives 6 whatever its
    // other bits hold.
    EXPECT_EQ(TileException::from_status(0xF0), TileException::InstructionBreak);
    EXPECT_EQ(TileException::from_status(0xF0).architecture_name(), "TEXCPT_IBRK");
    EXPECT_EQ(TileException::from_status(0x0F), TileException::None);
    EXPECT_EQ(TileException::from_status(0x0F).architecture_name(), "TEXCPT_NONE");
    EXPECT_EQ(TileException::from_status(0xFFFF'FF6F).architecture_name(), "TEXCPT_CONFLICT");
    const char* names[] = {
        "TEXCPT_NONE",          "TEXCPT_RBRK",       "TEXCPT_PBRK0",      "TEXCPT_PBRK1",
        "TEXCPT_BOS",           "TEXCPT_FP",         "TEXCPT_CONFLICT",   "TEXCPT_EXCONF",
        "TEXCPT_INVALID_ADDR",  "TEXCPT_INVALID_OP", "TEXCPT_INVALID_PC", "TEXCPT_DBRK",
        "TEXCPT_INVALID_INSTR", "TEXCPT_EXERR",      "TEXCPT_MEMERR",     "TEXCPT_IBRK"};
    // Code c shifted into bits 4 to 7 must name entry c of the table.
    for (u32 code = 0; code < 16; ++code)
        EXPECT_EQ(TileException::from_status(code << 4).architecture_name(), names[code]);
}

}  // namespace
}  // namespace vuq::driver::testing
