/*
 * Runs hand-encoded programs on a single tile and checks what they leave: supervisor registers,
 * state, PC and status, the fault list and its warning, the cycle counter, unwritten memory, SRAM
 * bounds and the instruction budget. Table tests build a fresh OneTile per case, so registers,
 * memory and faults never carry over between cases. Each program is loaded at kCode, started and
 * run before its context is read.
 */
#include <gtest/gtest.h>

#include "engine_words.hpp"
#include "vuq/sim/engine.hpp"
#include "vuq/support/log.hpp"

namespace vuq::sim {
namespace {

using namespace words;

// Runs `program` on tile 5 alone, from kCode, until it stops.
struct OneTile {
    Engine engine{small_options()};
    static constexpr u32 kTile = 5;

    RunResult run(const std::vector<u32>& program) {
        load(engine, kTile, program);
        engine.start(kTile, kCode);
        return engine.run();
    }
    ContextView supervisor() const { return engine.context(kTile, 0); }
    // Dereferences read_word's optional without checking, so the address must be an aligned word
    // inside the tile's SRAM, as SramBounds shows.
    u32 word(u32 address) const { return *engine.read_word(kTile, address); }
};

struct RegisterCase {
    const char* name;
    std::vector<u32> program;  // ends in trap 0
    u32 reg;
    u32 expected;
};

TEST(EngineInstructions, ScalarSemantics) {
    const u32 data = 0x70000;
    const u32 at = kCode;
    // Worked cases: 5 + (-6) gives 0xFFFFFFFF only if the immediate is sign-extended. The store
    // goes to base 0x70000 plus index 8 plus offset 3 words, that is 0x70014, which the load
    // reaches with m15 (zero) and offset 0. The loop adds 3 ten times to reach 30. The overlapping
    // mcopy must read 2 at data + 8, where a forward word-by-word copy would have left 1.
    const RegisterCase cases[] = {
        {"setzi zero-extends", {setzi(3, 0xFFFFF), trap(0)}, 3, 0xFFFFF},
        {"add sign-extends", {setzi(2, 5), add(4, 2, -6), trap(0)}, 4, 0xFFFFFFFF},
        {"add wraps", {setzi(2, 0), add(2, 2, -1), add(2, 2, 2), trap(0)}, 2, 1},
        {"andi", {setzi(2, 0xF0F0F), andi(3, 2, 0xFF00), trap(0)}, 3, 0xF00},
        {"shli", {setzi(2, 3), shli(3, 2, 30), trap(0)}, 3, 0xC0000000},
        {"shri is logical", {setzi(2, 3), shli(3, 2, 30), shri(4, 3, 29), trap(0)}, 4, 6},
        {"st32 then ld32 with base, index and offset",
         {setzi(1, data), setzi(2, 8), setzi(3, 0x1234), st32(3, 1, 2, 3), setzi(5, data + 20),
          ld32(6, 5, 15, 0), trap(0)},
         6,
         0x1234},
        {"call links the next address", {call(7, at + 12), trap(1), trap(2), trap(0)}, 7, at + 4},
        {"br jumps to the register", {setzi(0, at + 12), br(0), setzi(4, 1), trap(0)}, 4, 0},
        {"brz taken on zero", {brz(15, at + 12), setzi(4, 1), trap(0), trap(0)}, 4, 0},
        {"brz not taken", {setzi(2, 1), brz(2, at + 16), setzi(4, 7), trap(0), trap(0)}, 4, 7},
        {"brnz counted loop",
         {setzi(2, 10), setzi(3, 0), add(3, 3, 3), add(2, 2, -1), brnz(2, at + 8), trap(0)},
         3,
         30},
        {"get tile id", {get(1, 0x62), trap(0)}, 1, OneTile::kTile},
        {"get context", {setzi(1, 9), get(1, 0x63), trap(0)}, 1, 0},
        {"put and get debug data", {setzi(2, 77), put(0x70, 2), get(3, 0x70), trap(0)}, 3, 77},
        {"IMUX resets closed", {get(1, 0xA0), trap(0)}, 1, 1600},
        {"put IMUX", {setzi(8, 1536), put(0xA0, 8), get(1, 0xA0), trap(0)}, 1, 1536},
        {"HRC, EXSTAT, EXCNT",
         {setzi(8, 3), put(0xA6, 8), put(0xA4, 8), put(0xA7, 15), get(1, 0xA6), get(2, 0xA4),
          get(3, 0xA7), add(1, 1, 0), trap(0)},
         1,
         3},
        {"mcopy moves words",
         {setzi(1, data), setzi(2, 0xABCD), st32(2, 1, 15, 1), setzi(3, data + 0x100), setzi(4, 2),
          mcopy(3, 1, 4), ld32(5, 3, 15, 1), trap(0)},
         5,
         0xABCD},
        {"mcopy overlapping forward",
         {setzi(1, data), setzi(2, 1), st32(2, 1, 15, 0), setzi(2, 2), st32(2, 1, 15, 1),
          setzi(3, data + 4), mcopy(3, 1, 2), ld32(5, 1, 15, 2), trap(0)},
         5,
         2},
    };
    // Every program ends in trap 0, so a trapped supervisor with an empty fault list shows the
    // instructions ran to their end.
    for (const auto& c : cases) {
        OneTile t;
        t.run(c.program);
        const ContextView v = t.supervisor();
        EXPECT_EQ(v.state, kStateTrapped) << c.name;
        EXPECT_EQ(v.registers[c.reg], c.expected) << c.name;
        EXPECT_TRUE(t.engine.faults().empty()) << c.name;
    }
}

// The trap keeps the PC on its own word, kCode + 4, and its code 2 appears from bit 8 of the
// status.
TEST(EngineInstructions, TrapKeepsItsPcAndCode) {
    OneTile t;
    t.run({setzi(1, 1), trap(2)});
    const ContextView v = t.supervisor();
    EXPECT_EQ(v.state, kStateTrapped);
    EXPECT_EQ(v.pc, kCode + 4);
    EXPECT_EQ(v.status, 3u | 2u << 8);
}

TEST(EngineInstructions, CycleCounterCountsEachCost) {
    // setzi (1) + delay 9 (10) + mcopy of 5 words (2 + 3) + sync 1 (1), then the read.
    OneTile t;
    t.run({setzi(1, 0x70000), delay(9), setzi(2, 5), mcopy(1, 1, 2), sync(1), get(3, 0x60),
           get(4, 0x61), trap(0)});
    // Costs in order: setzi 1, delay 9 as 10, the second setzi 1, mcopy of 5 words as 5, sync 1,
    // giving 18 before the get.
    EXPECT_EQ(t.supervisor().registers[3], 1u + 10 + 1 + 5 + 1);
    EXPECT_EQ(t.supervisor().registers[4], 0u);
}

// Unwritten words read as the fill: a load on tile 0 at 0x90000, and a host read of the last SRAM
// word of tile 3, which nothing wrote. After reset(0) the program word reads 0 and the supervisor
// is inactive.
TEST(EngineInstructions, UnwrittenMemoryReadsTheFill) {
    EngineOptions o = small_options();
    o.fill = kPoisonFill;
    Engine engine(o);
    load(engine, 0, {setzi(1, 0x90000), ld32(2, 1, 15, 0), trap(0)});
    engine.start(0, kCode);
    engine.run();
    EXPECT_EQ(engine.context(0, 0).registers[2], kPoisonFill);
    EXPECT_EQ(engine.read_word(3, 0xe7ffc), kPoisonFill);
    engine.reset(0);
    EXPECT_EQ(engine.read_word(0, kCode), 0u);
    EXPECT_EQ(engine.context(0, 0).state, kStateInactive);
}

// SRAM spans 0x4c000 up to 0xe8000 on tiles 0 to 1471. Eight bytes at 0xe7ff8 end exactly at the
// limit; a write starting 4 bytes later, on tile 1472, or 4 bytes below the base is refused.
TEST(EngineInstructions, SramBounds) {
    Engine engine(small_options());
    u8 bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_TRUE(engine.write_bytes(1471, 0xe7ff8, bytes));
    EXPECT_FALSE(engine.write_bytes(1471, 0xe7ffc, bytes));
    EXPECT_FALSE(engine.write_bytes(1472, 0x4c000, bytes));
    EXPECT_FALSE(engine.write_bytes(0, 0x4bffc, bytes));
    // The refused write left nothing behind: the word still holds bytes 5 to 8 of the first write,
    // read little-endian as 0x08070605.
    EXPECT_EQ(engine.read_word(1471, 0xe7ffc), 0x08070605u);
    // A misaligned word read gives an empty optional, while read_bytes takes any byte offset, so 3
    // bytes from 0xe7ff9 are 2, 3, 4.
    EXPECT_FALSE(engine.read_word(0, 0x4c002).has_value());
    u8 out[3] = {};
    EXPECT_TRUE(engine.read_bytes(1471, 0xe7ff9, out));
    EXPECT_EQ(out[0], 2);
    EXPECT_EQ(out[2], 4);
}

struct FaultCase {
    const char* name;
    std::vector<u32> program;
    u8 exception;
    u32 fault_pc_offset;  // from kCode
};

// fault_pc_offset locates the faulting word. For a bad jump it is the target, as with 0x70000,
// whose zero fill is an invalid word. For mcopy past SRAM it is 8, the mcopy itself, since 0xe7ff0
// plus 8 words reaches 0xe8010.
TEST(EngineInstructions, FaultsStopTheSupervisorInStateTwo) {
    const FaultCase cases[] = {
        {"invalid word", {setzi(1, 1), 0}, kExceptionInvalidInstr, 4},
        {"reserved opcode", {0x24000000}, kExceptionInvalidInstr, 0},
        {"jump into cleared memory",
         {setzi(0, 0x70000), br(0)},
         kExceptionInvalidInstr,
         0x70000 - kCode},
        {"unaligned jump", {setzi(0, kCode + 2), br(0)}, kExceptionInvalidPc, 2},
        {"jump outside SRAM", {setzi(0, 0x4000), br(0)}, kExceptionInvalidPc, 0x4000 - kCode},
        {"jump into the interleaved element",
         {setzi(0, 0x80000), br(0)},
         kExceptionInvalidPc,
         0x80000 - kCode},
        {"unaligned load", {setzi(1, 0x70002), ld32(2, 1, 15, 0)}, kExceptionInvalidAddr, 4},
        {"store past SRAM", {setzi(1, 0xe8000), st32(2, 1, 15, 0)}, kExceptionInvalidAddr, 4},
        {"load below SRAM", {ld32(2, 15, 15, 0)}, kExceptionInvalidAddr, 0},
        {"mcopy past SRAM",
         {setzi(1, 0xe7ff0), setzi(2, 8), mcopy(1, 1, 2)},
         kExceptionInvalidAddr,
         8},
        {"get of an unknown special", {get(1, 0x55)}, kExceptionInvalidOp, 0},
        {"put of the tile id", {put(0x62, 1)}, kExceptionInvalidOp, 0},
        {"bad sync selector", {sync(2)}, kExceptionInvalidOp, 0},
        {"bad sans selector", {sans(3)}, kExceptionInvalidOp, 0},
        {"sans 1 before the rendezvous", {sans(1)}, kExceptionInvalidOp, 0},
        {"send outside an epoch", {send(2, 3, 0x14000)}, kExceptionExconf, 0},
        {"PIC outside an epoch", {pic(0, 0x14000)}, kExceptionExconf, 0},
        {"XPIC outside an epoch", {xpic(0, 3)}, kExceptionExconf, 0},
        {"send direction 0", {send(2, 0, 0x14000)}, kExceptionInvalidOp, 0},
        {"host send on another port",
         {setzi(8, 1537), put(0xA0, 8), send(2, 3, 0x14000)},
         kExceptionExconf,
         8},
        {"amp shape without rows",
         {setzi(5, 0x40800), ampinit(2, 3, 4, 5)},
         kExceptionInvalidOp,
         4},
        {"amp accumulator outside the interleaved element",
         {setzi(2, 0x70000), setzi(3, 0xA0000), setzi(4, 0xA8000), setzi(5, 0x10801),
          ampinit(2, 3, 4, 5)},
         kExceptionInvalidOp,
         16},
    };
    for (const auto& c : cases) {
        log::Capture capture;
        OneTile t;
        t.run(c.program);
        const ContextView v = t.supervisor();
        EXPECT_EQ(v.state, kStateStopped) << c.name;
        const auto logged = capture.with_message("tile context faulted");
        ASSERT_EQ(logged.size(), 1u) << c.name;
        EXPECT_EQ(logged[0].level, log::Level::Warn) << c.name;
        EXPECT_EQ((v.status >> 4) & 0xF, c.exception) << c.name;
        ASSERT_EQ(t.engine.faults().size(), 1u) << c.name;
        const FaultRecord& f = t.engine.faults()[0];
        EXPECT_EQ(f.tile, OneTile::kTile) << c.name;
        EXPECT_EQ(f.context, 0u) << c.name;
        EXPECT_EQ(f.exception, c.exception) << c.name;
        EXPECT_EQ(f.pc, kCode + c.fault_pc_offset) << c.name;
        // A faulted supervisor is not resumed.
        EXPECT_FALSE(t.engine.resume_context(OneTile::kTile, 0)) << c.name;
    }
}

// The program branches back to kCode forever. The budget of 1000 ends the run with
// budget_exhausted, the supervisor still running, a Budget check failure last, and one Runnable
// entry in the stall report.
TEST(EngineInstructions, BudgetStopsARunawayTile) {
    EngineOptions o = small_options();
    o.instruction_budget = 1000;
    Engine engine(o);
    load(engine, 2, {setzi(0, kCode), br(0)});
    engine.start(2, kCode);
    const RunResult r = engine.run();
    EXPECT_TRUE(r.budget_exhausted);
    EXPECT_EQ(engine.context(2, 0).state, kStateRunning);
    ASSERT_FALSE(engine.check_failures().empty());
    EXPECT_EQ(engine.check_failures().back().kind, CheckKind::Budget);
    const auto report = engine.stall_report();
    ASSERT_EQ(report.size(), 1u);
    EXPECT_EQ(report[0].kind, WaitKind::Runnable);
}

}  // namespace
}  // namespace vuq::sim
