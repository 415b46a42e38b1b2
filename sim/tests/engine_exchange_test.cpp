/*
 * Runs small multi-tile exchange epochs on the engine and checks where and when words land and
 * which checks fire. Epoch owns an Engine and a map of per-tile programs: fill seeds a sender's
 * memory, program stores a tile's words, and run loads and starts each stored program before a
 * single engine.run. Every tile must therefore be programmed before run. Rows built with send_at,
 * receive and pad describe each tile's exchange region, and epoch_program turns one or more rows
 * into a program with one region per row. Each test either confirms an error-free transfer with
 * exact cycles or plants one fault and checks the failure's kind, tile, epoch and cycle.
 */
#include <gtest/gtest.h>

#include <map>

#include "engine_words.hpp"
#include "vuq/sim/engine.hpp"
#include "vuq/support/log.hpp"

namespace vuq::sim {
namespace {

using namespace words;

// Tiles running one epoch each (or several, when their programs say so).
struct Epoch {
    // strict changes what a failed check does to the context. The planted-fault test shows a
    // strict run leaves it stopped with an exception status, while a non-strict run only records
    // the failure.
    explicit Epoch(bool strict = false) : engine(options(strict)) {}

    static EngineOptions options(bool strict) {
        EngineOptions o = small_options();
        o.strict = strict;
        o.instruction_budget = 10'000'000;
        return o;
    }

    // Word i of tile p's memory at `address` = p << 16 | i.
    void fill(u32 tile, u32 address, u32 count) {
        // Tile 0's words therefore read 0, 1, 2, … and can be compared with their index directly;
        // tile 8's word 0 is 8 << 16.
        for (u32 i = 0; i < count; ++i)
            engine.write_word(tile, address + 4 * i, tile << 16 | i);
    }

    void program(u32 tile, std::vector<u32> words) {
        // Read the cycle counter after the region, then stop.
        words.back() = get(1, 0x60);
        words.push_back(trap(0));
        programs[tile] = std::move(words);
    }

    void run() {
        // std::map iterates in tile order, so tiles are loaded and started in ascending order.
        for (auto& [tile, words] : programs) {
            load(engine, tile, words);
            engine.start(tile, kCode);
        }
        engine.run();
    }

    // Keeps the engine's order of failures, so f[0] is the first failure of that kind.
    std::vector<CheckFailure> failures(CheckKind kind) const {
        std::vector<CheckFailure> out;
        for (const auto& f : engine.check_failures()) {
            if (f.kind == kind)
                out.push_back(f);
        }
        return out;
    }

    // The optional from read_word is dereferenced unchecked, so the address must be readable.
    u32 word(u32 tile, u32 address) const { return *engine.read_word(tile, address); }

    Engine engine;
    std::map<u32, std::vector<u32>> programs;
};

// The evacuation row of physical 0 to physical 2: 2880 words, word 0 sent at
// epoch cycle 140, at the mux at 112, written at 164.
struct PointToPoint {
    // The last word is written at 164 + 2879 = 3043 relative to the epoch, which the default end
    // of 3050 covers.
    static constexpr u32 kCount = 2880;
    Row sender;
    Row receiver;

    // end pads both rows to the same horizon. open is the receiver's mux cycle, and passing 113
    // opens the mux one cycle after word 0 reaches it.
    explicit PointToPoint(i64 end = 3050, i64 open = 112) {
        sender.send_at(140, kCount, 1, 0x80000).pad(end);
        receiver.receive(0, 2, open, kCount, 0x50000);
        receiver.pad(end);
    }
};

TEST(EngineExchange, PointToPointRowLandsWhereAndWhenIntended) {
    Epoch e;
    PointToPoint row;
    // The row as the plan builder emits it.
    EXPECT_EQ(row.sender.words,
              (std::vector<u32>{delay(139), send(64, 1, 0x20000), sendoff(2816, 1, 0), delay(29)}));
    EXPECT_EQ(row.receiver.words,
              (std::vector<u32>{xpic(112, 0), pic(51, 0x14000), xpic(2827, 1600), delay(56)}));
    e.fill(0, 0x80000, PointToPoint::kCount);
    e.program(0, epoch_program(row.sender));
    e.program(2, epoch_program(row.receiver));
    e.run();
    EXPECT_TRUE(e.engine.check_failures().empty());
    // Since tile is 0, fill made word i equal to i.
    for (u32 i : {0u, 1u, 63u, 64u, 2879u})
        EXPECT_EQ(e.word(2, 0x50000 + 4 * i), i) << i;
    // The word just past the row stays 0, so nothing is written beyond 2880 words.
    EXPECT_EQ(e.word(2, 0x50000 + 4 * 2880), 0u);
    // Both tiles leave the epoch at the release (16) plus the horizon.
    for (u32 tile : {0u, 2u}) {
        EXPECT_EQ(e.engine.context(tile, 0).state, kStateTrapped);
        EXPECT_EQ(e.engine.context(tile, 0).registers[1], 16u + 3050) << tile;
    }
    // One epoch completes exactly one barrier.
    EXPECT_EQ(e.engine.barrier_generations(), 1u);
}

TEST(EngineExchange, LastWriteCycleIsExact) {
    // The last word is written at epoch cycle 164 + 2879 = 3043: a region
    // ending there is too short, one cycle more is enough.
    for (const auto& [end, late] : {std::pair{3043, true}, std::pair{3044, false}}) {
        Epoch e;
        PointToPoint row(end);
        e.program(0, epoch_program(row.sender));
        e.program(2, epoch_program(row.receiver));
        e.run();
        const auto f = e.failures(CheckKind::LateWrite);
        EXPECT_EQ(f.size(), late ? 1u : 0u) << end;
        if (late) {
            EXPECT_EQ(f[0].tile, 2u);
            EXPECT_EQ(f[0].epoch, 0u);
            EXPECT_EQ(f[0].cycle, 16u + 3043);
        }
    }
}

TEST(EngineExchange, MulticastRowReachesEveryReceiver) {
    // Right block 0 of tile 0 to physical 1024 and 1021 (mux at 9 and 11).
    Epoch e;
    Row sender;
    // Mask 3 reaches every destination tested in the direction test, so one stream serves both
    // receivers.
    sender.send_at(70, 4096, 3, 0xa2d00).pad(4195);
    EXPECT_EQ(sender.words[0], delay(69));
    EXPECT_EQ(sender.words[1], 0x7ff45a03u);
    EXPECT_EQ(sender.words[2], 0x77ef8003u);
    e.fill(0, 0xa2d00, 4096);
    e.program(0, epoch_program(sender));
    for (u32 d : {1024u, 1021u}) {
        Row r;
        // Adding time_to_mux to the send cycle gives each receiver its own mux cycle for the same
        // stream.
        r.receive(0, d, 70 + route::time_to_mux(0, d), 4096, 0x52d00).pad(4195);
        e.program(d, epoch_program(r));
    }
    e.run();
    EXPECT_TRUE(e.engine.check_failures().empty());
    for (u32 d : {1024u, 1021u}) {
        EXPECT_EQ(e.word(d, 0x52d00), 0u);
        EXPECT_EQ(e.word(d, 0x52d00 + 4 * 4095), 4095u);
        EXPECT_EQ(e.engine.context(d, 0).registers[1], 16u + 4195);
    }
}

TEST(EngineExchange, EpochsResolveOneAfterAnother) {
    // Tile 0 sends 4 words to 2 in the first epoch; 2 relays them to 0 in the
    // second.
    Epoch e;
    e.fill(0, 0x80000, 4);
    Row s1, r1, s2, r2;
    s1.send_at(140, 4, 3, 0x80000).pad(300);
    r1.receive(0, 2, 112, 4, 0x50000).pad(300);
    // rc is tile 0's mux cycle in the second epoch; tile 2's send cycle is worked back from it by
    // subtracting time_to_mux(2, 0).
    const i64 rc = 200;
    s2.send_at(rc - route::time_to_mux(2, 0), 4, 3, 0x50000).pad(400);
    r2.receive(2, 0, rc, 4, 0x50040).pad(400);
    // Two rows give one region per epoch, so tile 0 sends first and receives second, and tile 2
    // does the reverse.
    e.program(0, epoch_program(s1, r2));
    e.program(2, epoch_program(r1, s2));
    e.run();
    EXPECT_TRUE(e.engine.check_failures().empty());
    // Word 3 of the copy is tile 0's own fill value, returned through tile 2.
    EXPECT_EQ(e.word(0, 0x50040 + 12), 3u);
    EXPECT_EQ(e.engine.barrier_generations(), 2u);
    // Release of the second barrier: 16 + 300 + 16.
    EXPECT_EQ(e.engine.context(0, 0).registers[1], 16u + 300 + 16 + 400);
    EXPECT_EQ(e.engine.context(2, 0).registers[1], 16u + 300 + 16 + 400);
}

// One planted fault per check, and where it is flagged.
TEST(EngineExchange, LostWordIsFlaggedOnTheSender) {
    Epoch e;
    PointToPoint row(3050, 113);  // the mux opens one cycle late
    e.program(0, epoch_program(row.sender));
    e.program(2, epoch_program(row.receiver));
    e.run();
    // Word 0 is not captured, so one LostWord is flagged on the sender at its send cycle 16 + 140.
    // The message names the word range and the tile that listens at other cycles.
    const auto f = e.failures(CheckKind::LostWord);
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].tile, 0u);
    EXPECT_EQ(f[0].epoch, 0u);
    EXPECT_EQ(f[0].cycle, 16u + 140);
    EXPECT_NE(f[0].message.find("words 0..0"), std::string::npos) << f[0].message;
    EXPECT_NE(f[0].message.find("listening to it at other cycles: 2"), std::string::npos)
        << f[0].message;
}

TEST(EngineExchange, TwoWritesToOneAddressAreFlagged) {
    Epoch e;
    e.fill(0, 0x80000, 4);
    e.fill(8, 0x80000, 4);
    Row s0, s8, r;
    // Each start is worked back from the receiver's mux cycle, 112 and 200, and both streams land
    // at 0x50000.
    s0.send_at(112 - route::time_to_mux(0, 2), 4, 3, 0x80000).pad(400);
    s8.send_at(200 - route::time_to_mux(8, 2), 4, 3, 0x80000).pad(400);
    r.receive(0, 2, 112, 4, 0x50000).receive(8, 2, 200, 4, 0x50000).pad(400);
    e.program(0, epoch_program(s0));
    e.program(8, epoch_program(s8));
    e.program(2, epoch_program(r));
    e.run();
    const auto f = e.failures(CheckKind::OverlappingWrites);
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(f[0].tile, 2u);
    EXPECT_EQ(f[0].epoch, 0u);
    // 52 is the mux-to-write delay of the point-to-point row (112 to 164), so the overlap is
    // flagged at the later stream's first write.
    EXPECT_EQ(f[0].cycle, 16u + 200 + 52);
    // No other check fires.
    EXPECT_EQ(e.engine.check_failures().size(), 1u);
    // The later write wins.
    EXPECT_EQ(e.word(2, 0x50000), 8u << 16);
}

// The cycle is absolute and so includes the release at 16.
struct PlantedCase {
    const char* name;
    CheckKind kind;
    u32 tile;   // the tile it is attributed to
    u64 cycle;  // absolute cycle of the event
};

TEST(EngineExchange, PlantedFaultsAreFlaggedWithTileEpochAndCycle) {
    // wrong is whichever of masks 1 and 2 does not reach tile 2 from tile 0; the direction test
    // shows the two masks differ.
    const u32 wrong = route::reaches(1, 0, 2) ? 2 : 1;
    struct Plant {
        PlantedCase expect;
        Row sender;
        Row receiver;
    };
    std::vector<Plant> plants;
    {
        Plant p{{"write outside the window", CheckKind::Window, 2, 16 + 164 + 2}, {}, {}};
        p.sender.send_at(140, 4, 3, 0x80000).pad(400);
        // This address places the words so that the failure is flagged two cycles after the first
        // write at 164.
        p.receiver.receive(0, 2, 112, 4, 0x57FF8).pad(400);
        plants.push_back(p);
    }
    {
        Plant p{{"regions out of step", CheckKind::Horizon, 2, 16 + 400}, {}, {}};
        // The sender pads to 401 but the receiver to 400, so the horizons disagree, and the
        // receiver is flagged at its own horizon.
        p.sender.send_at(140, 4, 3, 0x80000).pad(401);
        p.receiver.receive(0, 2, 112, 4, 0x50000).pad(400);
        plants.push_back(p);
    }
    {
        Plant p{{"wrong direction", CheckKind::Direction, 2, 16 + 112}, {}, {}};
        p.sender.send_at(140, 4, wrong, 0x80000).pad(400);
        p.receiver.receive(0, 2, 112, 4, 0x50000).pad(400);
        plants.push_back(p);
    }
    {
        // Two streams of one sender into one open mux.
        Plant p{{"capture gap", CheckKind::CaptureGap, 2, 16 + 122}, {}, {}};
        p.sender.send_at(140, 4, 3, 0x80000).send_at(150, 4, 3, 0x80010).pad(400);
        // The receiver's words are written by hand, and cycle is set so that pad continues from
        // where they end.
        p.receiver.words = {xpic(112, 0), pic(51, 0x14000), xpic(5, 1600)};
        p.receiver.cycle = 171;
        p.receiver.pad(400);
        plants.push_back(p);
    }
    {
        Plant p{{"unused PIC", CheckKind::UnusedPic, 2, 16 + 299}, {}, {}};
        p.sender.send_at(140, 4, 3, 0x80000).pad(400);
        // The receiver pads to 299 and then adds a PIC at 300 that no stream uses.
        p.receiver.receive(0, 2, 112, 4, 0x50000).pad(299);
        p.receiver.words.push_back(pic(0, 0x14100));
        p.receiver.cycle = 300;
        p.receiver.pad(400);
        plants.push_back(p);
    }
    {
        Plant p{{"empty listen", CheckKind::EmptyListen, 2, 16 + 112}, {}, {}};
        // The sender only pads, so the receiver listens at 112 to a mux with nothing in it.
        p.sender.pad(400);
        p.receiver.receive(0, 2, 112, 4, 0x50000).pad(400);
        plants.push_back(p);
    }
    for (const Plant& p : plants) {
        // Each plant runs both ways. The failure is the same, but strict mode also stops the
        // attributed context with kExceptionExerr in status bits 4–7 and records a fault.
        for (bool strict : {false, true}) {
            Epoch e(strict);
            e.program(0, epoch_program(p.sender));
            e.program(2, epoch_program(p.receiver));
            e.run();
            const auto f = e.failures(p.expect.kind);
            ASSERT_FALSE(f.empty()) << p.expect.name;
            EXPECT_EQ(f[0].tile, p.expect.tile) << p.expect.name;
            EXPECT_EQ(f[0].epoch, 0u) << p.expect.name;
            EXPECT_EQ(f[0].cycle, p.expect.cycle) << p.expect.name;
            const ContextView v = e.engine.context(p.expect.tile, 0);
            if (strict) {
                EXPECT_EQ(v.state, kStateStopped) << p.expect.name;
                EXPECT_EQ((v.status >> 4) & 0xF, kExceptionExerr) << p.expect.name;
                EXPECT_FALSE(e.engine.faults().empty()) << p.expect.name;
            } else {
                EXPECT_EQ(v.state, kStateTrapped) << p.expect.name;
            }
        }
    }
}

TEST(EngineExchange, MuxLeftOpenCapturesTheNextEpochsWords) {
    // A one-word row without its closing XPIC: the next epoch's word of the
    // same sender is captured by the stale mux.
    Epoch e;
    Row s1, r1, s2, r2;
    s1.send_at(140, 1, 3, 0x80000).pad(300);
    // Without a closing xpic the mux stays set across the barrier; cycle 165 marks where these
    // hand-written words end.
    r1.words = {xpic(112, 0), pic(51, 0x14000)};
    r1.cycle = 165;
    r1.pad(300);
    s2.send_at(140, 1, 3, 0x80004).pad(300);
    r2.pad(300);
    e.program(0, epoch_program(s1, s2));
    e.program(2, epoch_program(r1, r2));
    e.run();
    const auto f = e.failures(CheckKind::StaleMux);
    ASSERT_FALSE(f.empty());
    EXPECT_EQ(f[0].tile, 2u);
    // The stale capture is flagged in epoch 1, where the second word arrives.
    EXPECT_EQ(f[0].epoch, 1u);
}

TEST(EngineExchange, RelayInOneEpoch) {
    // Tile 0 sends 4 words to tile 2, which sends them on to tile 4 in the
    // same epoch: after they were written (they arrive), or before (flagged,
    // and the old words go).
    for (const bool in_time : {true, false}) {
        Epoch e;
        e.fill(0, 0x80000, 4);
        // With in_time false, tile 2 sends at 200, before its own receive at 300.
        const i64 first = in_time ? 112 : 300;  // tile 2's mux cycle of the first stream
        const i64 relay = in_time ? 300 : 200;  // tile 2's send cycle
        // rc is tile 4's mux cycle, derived from tile 2's send cycle.
        const i64 rc = relay + route::time_to_mux(2, 4);
        Row s0, r2, r4;
        s0.send_at(first - route::time_to_mux(0, 2), 4, 3, 0x80000).pad(600);
        if (in_time) {
            r2.receive(0, 2, first, 4, 0x50000).send_at(relay, 4, 3, 0x50000).pad(600);
        } else {
            // Here tile 2 sends its memory before the stream lands, so tile 4 gets the old zeros
            // and word 3 there reads 0.
            r2.send_at(relay, 4, 3, 0x50000).receive(0, 2, first, 4, 0x50000).pad(600);
        }
        r4.receive(2, 4, rc, 4, 0x50100).pad(600);
        e.program(0, epoch_program(s0));
        e.program(2, epoch_program(r2));
        e.program(4, epoch_program(r4));
        e.run();
        const auto f = e.failures(CheckKind::Causality);
        EXPECT_EQ(f.size(), in_time ? 0u : 1u);
        // Causality is the only failure either way.
        EXPECT_EQ(e.engine.check_failures().size(), f.size());
        EXPECT_EQ(e.word(2, 0x50000 + 12), 3u);
        EXPECT_EQ(e.word(4, 0x50100 + 12), in_time ? 3u : 0u);
        if (!in_time) {
            EXPECT_EQ(f[0].tile, 2u);
            EXPECT_EQ(f[0].epoch, 0u);
        }
    }
}

TEST(EngineExchange, CheckFailuresAreLoggedOnce) {
    // The capture collects log events while it is alive; the single lost word must produce exactly
    // one warning carrying the field check = "lost word".
    log::Capture capture;
    Epoch e;
    PointToPoint row(3050, 113);
    e.program(0, epoch_program(row.sender));
    e.program(2, epoch_program(row.receiver));
    e.run();
    const auto events = capture.with_message("card check failed");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].target, "vuq_sim");
    EXPECT_EQ(events[0].level, log::Level::Warn);
    EXPECT_EQ(*events[0].field("check"), log::Value(std::string("lost word")));
}

}  // namespace
}  // namespace vuq::sim
