/*
 * Drives host phases on the engine against an in-memory HostMemory fake and checks host reads and
 * writes, exact cycles, and host failures. FakeHost records every read and write request and
 * serves reads from a patterned buffer. HostPhase writes the request bitmap and packet headers
 * into tile 0's memory, loads tile 0 with its request, packets, drain and close sequence and the
 * followers with a short program, then runs the engine. The engine then waits at host points; each
 * offer_host_ack completes at most one. Tests step through a phase with successive acks and
 * inspect the engine between them.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "engine_words.hpp"
#include "vuq/sim/engine.hpp"

namespace vuq::sim {
namespace {

using namespace words;

struct FakeHost : HostMemory {
    // Each byte is i*7+1 truncated to 8 bits, so the pattern repeats only every 256 offsets and a
    // misplaced copy shows up.
    std::vector<u8> memory = std::vector<u8>(0x10000);
    bool refuse_reads = false;
    struct Write {
        u64 offset;
        u32 word, tile, source;
        bool operator==(const Write&) const = default;
    };
    std::vector<Write> writes;
    std::vector<std::pair<u64, usize>> reads;

    FakeHost() {
        for (usize i = 0; i < memory.size(); ++i)
            memory[i] = static_cast<u8>(i * 7 + 1);
    }
    // The request is logged before the checks, so refused and out-of-range reads still appear in
    // reads.
    bool read(u64 offset, std::span<u8> bytes) override {
        reads.push_back({offset, bytes.size()});
        if (refuse_reads || offset + bytes.size() > memory.size())
            return false;
        std::memcpy(bytes.data(), memory.data() + offset, bytes.size());
        return true;
    }
    // Writes are logged but never stored; the result only says whether the four bytes fit in the
    // buffer.
    bool write(u64 offset, u32 word, u32 tile, u32 source) override {
        writes.push_back({offset, word, tile, source});
        return offset + 4 <= memory.size();
    }
};

// Tile 0 addresses of the two-word request bitmap and of the packet header words that follow it.
constexpr u32 kBitmap = 0x50000;
constexpr u32 kHeaders = 0x50008;

// word1 takes the tile's low bit in bit 31, the host offset in 64-byte units from bit 4, and the
// low four bits of bytes/64. Offset 0x1000 with 256 bytes gives 64 << 4 | 4 = 0x404; 1024 bytes
// gives 16, whose low four bits are 0. The returned word0 ORs the tile from bit 15 and the
// window's offset from 0x50000 in 32-byte units (0x50180 gives 12) into one of two patterns chosen
// by last.
constexpr u32 h2d_long(u32 tile, u32 window, u64 offset, u32 bytes, bool last, u32& word1) {
    word1 = (tile & 1) << 31 | static_cast<u32>(offset / 64) << 4 | ((bytes / 64) & 0xF);
    return (last ? 0xEC000200u : 0xE0000200u) | tile << 15 | (window - 0x50000) / 32;
}

// Tile 0 (its own requester) runs one host phase; the other tiles follow.
struct HostPhase {
    Engine engine{small_options()};
    FakeHost host;
    std::vector<u32> followers{2, 64, 1471};

    // The combined form: request, HRC, packets, drain, close.
    void start(u32 target_index, u32 hrc, const std::vector<u32>& packets,
               const std::vector<u32>& body) {
        engine.set_host_memory(&host);
        // Indices below 24 set a bit in the first bitmap word; larger ones set bit index-24 in the
        // second.
        engine.write_word(0, kBitmap, target_index < 24 ? 1u << target_index : 0);
        engine.write_word(0, kBitmap + 4, target_index < 24 ? 0 : 1u << (target_index - 24));
        for (usize i = 0; i < packets.size(); ++i)
            engine.write_word(0, kHeaders + 4 * static_cast<u32>(i), packets[i]);
        // The hrc is placed through register 8 by put 0xA6, and send(2, 3, kBitmap / 4) sends both
        // bitmap words, addressed in words.
        std::vector<u32> p{sync(3),  sync(7),       setzi(8, 1536), put(0xA0, 8),
                           sync(15), setzi(8, hrc), put(0xA6, 8),   send(2, 3, kBitmap / 4)};
        p.insert(p.end(), body.begin(), body.end());
        // After the body, sync(0) drains and register 2 takes the cycle; a second host-point
        // sequence follows, and register 1 takes the final cycle.
        p.insert(p.end(), {sync(0), get(2, 0x60), sync(7), setzi(8, 1600), put(0xA0, 8),
                           get(1, 0x60), trap(0)});
        load(engine, 0, p);
        engine.start(0, kCode);
        for (u32 f : followers) {
            // Followers reach the host points and pass the phase with sans(1), so they trap while
            // tile 0 is still in it.
            load(engine, f, {sync(3), sync(7), sans(1), sync(1), get(1, 0x60), trap(0)});
            engine.start(f, kCode);
        }
        engine.run();
    }
};

TEST(EngineHost, HostToTilePhase) {
    HostPhase h;
    u32 w1a = 0, w1b = 0;
    const u32 w0a = h2d_long(0, 0x50180, 0x1000, 256, false, w1a);
    const u32 w0b = h2d_long(0, 0x50280, 0x1100, 1024, true, w1b);
    // The hrc is the total in words, (256 + 1024) / 4 = 320; the body sends the four header words.
    h.start(0, (256 + 1024) / 4, {w0a, w1a, w0b, w1b},
            {send(2, 3, kHeaders / 4), sendoff(2, 3, 0)});
    // Everyone waits at the startup rendezvous.
    EXPECT_EQ(h.engine.host_point_arrivals(), 4u);
    EXPECT_EQ(h.engine.barrier_generations(), 1u);
    EXPECT_TRUE(h.engine.offer_host_ack().consumed);  // point 0
    // The followers passed the whole phase and stopped; tile 0 waits at the open point.
    for (u32 f : h.followers)
        EXPECT_EQ(h.engine.context(f, 0).state, kStateTrapped);
    // No host read happens before point 1 is released.
    EXPECT_TRUE(h.host.reads.empty());
    EXPECT_TRUE(h.engine.offer_host_ack().consumed);  // point 1: the phase runs
    ASSERT_EQ(h.host.reads.size(), 2u);
    EXPECT_EQ(h.host.reads[0], (std::pair<u64, usize>{0x1000, 256}));
    EXPECT_EQ(h.host.reads[1], (std::pair<u64, usize>{0x1100, 1024}));
    // 256 + 1023 is the last byte of the second packet, which follows the first with no gap:
    // 0x50180 + 256 = 0x50280, and 0x1000 + 256 = 0x1100 on the host.
    for (u32 i : {0u, 255u, 256u + 1023u}) {
        u8 b = 0;
        h.engine.read_bytes(0, 0x50180 + i, std::span(&b, 1));
        EXPECT_EQ(b, h.host.memory[0x1000 + i]) << i;
    }
    EXPECT_EQ(h.engine.context(0, 0).state, kStateRunning);
    EXPECT_TRUE(h.engine.offer_host_ack().consumed);   // point 2: close
    // Once every point is completed, an ack is no longer consumed.
    EXPECT_FALSE(h.engine.offer_host_ack().consumed);  // no point left
    EXPECT_EQ(h.engine.host_points_completed(), 3u);
    EXPECT_TRUE(h.engine.check_failures().empty());
    EXPECT_EQ(h.engine.context(0, 0).state, kStateTrapped);

    // Timing. Point 0 is released at 16 + 2048 = 2064; tile 0 arrives at the
    // open point at 2066, released at 4114. The header words leave at 4119 and
    // 4121; the first packet's 64 words land from 4119 + 768 = 4887, the
    // second's 256 right behind them, the last at 5206. The drain ends at 5207;
    // the close point is reached at 5208 and released at 5208 + 2048.
    const auto& m = h.engine.context(0, 0).registers;
    EXPECT_EQ(m[2], 5207u);
    // Register 1 is read two cycles after the close release.
    EXPECT_EQ(m[1], 5208u + 2048 + 2);
}

TEST(EngineHost, DrainWaitsForTheLastDelivery) {
    HostPhase h;
    u32 w1 = 0;
    const u32 w0 = h2d_long(0, 0x50180, 0x1000, 64, true, w1);
    h.start(0, 16, {w0, w1}, {send(2, 3, kHeaders / 4)});
    h.engine.offer_host_ack();
    h.engine.offer_host_ack();
    // Tile 0 waits at the close point.
    EXPECT_EQ(h.engine.stall_report()[0].kind, WaitKind::HostPoint);
    EXPECT_EQ(h.engine.stall_report()[0].at, 2u);
    h.engine.offer_host_ack();
    // Header word 1 leaves at 4119: 16 words land at 4887..4902.
    EXPECT_EQ(h.engine.context(0, 0).registers[2], 4903u);
}

TEST(EngineHost, TileToHostWritesLandAtTheClosePoint) {
    HostPhase h;
    for (u32 i = 0; i < 4; ++i)
        h.engine.write_word(0, 0x60000 + 4 * i, 0xC0DE0000 | i);
    // Short tile-to-host header of 16 bytes to host offset 0x2000, then the
    // closing zero-byte read of the command address.
    const u32 t2h0 = 0x80000000;
    const u32 t2h1 = (0x2000 / 4) << 4 | 4;
    const u32 close0 = 0xCC000200 | (0x50160 - 0x50000) / 32;
    const u32 close1 = 0;
    // The body sends the short header, then the four data words from 0x60000, then, a cycle later,
    // the closing header pair at kHeaders + 8.
    h.start(0, 1, {t2h0, t2h1, close0, close1},
            {send(2, 3, kHeaders / 4), send(4, 3, 0x60000 / 4), delay(1),
             send(2, 3, (kHeaders + 8) / 4)});
    h.engine.offer_host_ack();
    h.engine.offer_host_ack();
    EXPECT_TRUE(h.host.writes.empty());  // buffered until the close point
    EXPECT_TRUE(h.engine.offer_host_ack().consumed);
    ASSERT_EQ(h.host.writes.size(), 4u);
    for (u32 i = 0; i < 4; ++i) {
        // Each write carries the host offset, the word, the sending tile, and the tile address it
        // came from.
        EXPECT_EQ(h.host.writes[i],
                  (FakeHost::Write{0x2000 + 4 * i, 0xC0DE0000 | i, 0, 0x60000 + 4 * i}));
    }
    EXPECT_TRUE(h.engine.check_failures().empty());
    EXPECT_EQ(h.engine.context(0, 0).state, kStateTrapped);
}

TEST(EngineHost, PacketsNotMatchingTheRequestAreFlagged) {
    HostPhase h;
    u32 w1 = 0;
    const u32 w0 = h2d_long(0, 0x50180, 0x1000, 64, true, w1);
    // The bitmap names tile 64 (index 2), but tile 0 sends the packets.
    h.start(2, 16, {w0, w1}, {send(2, 3, kHeaders / 4)});
    for (int i = 0; i < 3; ++i)
        h.engine.offer_host_ack();
    std::vector<CheckFailure> f;
    for (const auto& c : h.engine.check_failures()) {
        if (c.kind == CheckKind::HostRequest)
            f.push_back(c);
    }
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ(f[0].tile, 0u);
    EXPECT_EQ(f[0].host_interval, 2u);
    EXPECT_NE(f[0].message.find("request for tile 64"), std::string::npos) << f[0].message;
    EXPECT_NE(f[1].message.find("under 0 requests"), std::string::npos) << f[1].message;
}

TEST(EngineHost, RefusedReadLeavesTheTargetDraining) {
    HostPhase h;
    h.host.refuse_reads = true;
    u32 w1 = 0;
    const u32 w0 = h2d_long(0, 0x50180, 0x1000, 64, true, w1);
    h.start(0, 16, {w0, w1}, {send(2, 3, kHeaders / 4)});
    // Two acks reach the open point; with reads refused the third is not consumed, a HostPacket
    // failure is recorded, and tile 0 is left in its drain.
    h.engine.offer_host_ack();
    h.engine.offer_host_ack();
    EXPECT_FALSE(h.engine.offer_host_ack().consumed);
    ASSERT_FALSE(h.engine.check_failures().empty());
    EXPECT_EQ(h.engine.check_failures()[0].kind, CheckKind::HostPacket);
    const auto report = h.engine.stall_report();
    EXPECT_EQ(report[0].tile, 0u);
    EXPECT_EQ(report[0].kind, WaitKind::Drain);
    EXPECT_EQ(report[0].at, 16u);
}

TEST(EngineHost, MalformedHeaderFaultsTheSender) {
    HostPhase h;
    u32 w1 = 0;
    // tile 1 sets bit 31 of w1 and bit 15 of w0. The header names tile 1 but tile 0 sends it, and
    // the engine stops tile 0 with kExceptionExconf.
    const u32 w0 = h2d_long(1, 0x50180, 0x1000, 64, true, w1);  // names tile 1
    h.start(0, 16, {w0, w1}, {send(2, 3, kHeaders / 4)});
    h.engine.offer_host_ack();
    h.engine.offer_host_ack();
    const ContextView v = h.engine.context(0, 0);
    EXPECT_EQ(v.state, kStateStopped);
    EXPECT_EQ((v.status >> 4) & 0xF, kExceptionExconf);
}

TEST(EngineHost, HostPointReleaseIsTheLastArrivalPlusLatency) {
    Engine engine(small_options());
    // Tile 3 arrives at point 0 late (after a delay of 999 cycles).
    load(engine, 1, {sync(7), get(1, 0x60), trap(0)});
    load(engine, 3, {delay(999), sync(7), get(1, 0x60), trap(0)});
    engine.start(1, kCode);
    engine.start(3, kCode);
    engine.run();
    EXPECT_EQ(engine.host_point_arrivals(), 2u);
    const HostAck ack = engine.offer_host_ack();
    EXPECT_TRUE(ack.consumed);
    // The release is the last arrival at 1000 plus 2048, and both tiles read the same cycle;
    // device_cycles ends two cycles later.
    EXPECT_EQ(engine.context(1, 0).registers[1], 1000u + 2048);
    EXPECT_EQ(engine.context(3, 0).registers[1], 1000u + 2048);
    EXPECT_EQ(engine.device_cycles(), 1000u + 2048 + 2);
}

TEST(EngineHost, WithheldArrivalsKeepThePointPending) {
    Engine engine(small_options());
    // Tile 2 follows three phases ahead of tile 0, which waits at point 0.
    load(engine, 0, {sync(7), sync(7), sync(7), trap(0)});
    // Tile 2 passes three phases with sans while tile 0 waits at each point.
    load(engine, 2, {sync(7), sans(1), sans(1), sans(1), trap(0)});
    engine.start(0, kCode);
    engine.start(2, kCode);
    engine.run();
    EXPECT_TRUE(engine.offer_host_ack().consumed);  // point 0
    EXPECT_TRUE(engine.offer_host_ack().consumed);  // point 1
    // After the exception on context 1 of tile 2, point 2 no longer completes, and that context is
    // trapped with 3 in its low status bits and the exception from bit 4.
    engine.inject_worker_exception(2, 1, kExceptionInvalidAddr);
    EXPECT_FALSE(engine.offer_host_ack().consumed);  // point 2 waits for good
    EXPECT_EQ(engine.context(2, 1).state, kStateTrapped);
    EXPECT_EQ(engine.context(2, 1).status, 3u | kExceptionInvalidAddr << 4);
    EXPECT_EQ(engine.host_points_completed(), 2u);
}

TEST(EngineHost, FollowerLoopsRunAheadExactly) {
    // The static runtime's repeat loop over the follower phase program, and
    // the same loop with a follower the engine does not recognise (delay 0
    // for sync 1): the same cycles and host points.
    constexpr u32 kRepeat = 0x4d000;
    constexpr u32 kFollower = 0x4d100;
    Engine engine(small_options());
    for (u32 tile : {0u, 1u}) {
        // setzi puts the address of the add (kRepeat + 8) in register 10, and br(3) jumps to the
        // follower whose address is in register 3. The follower's last word is br 10, so it
        // returns to the add. brnz repeats while register 2 is nonzero, and br(9) goes back to the
        // caller of call(9, kRepeat).
        load(engine, tile, {setzi(10, kRepeat + 8), br(3), add(2, 2, -1), brnz(2, kRepeat), br(9)},
             kRepeat);
        load(engine, tile, {sans(1), tile == 0 ? sync(1) : delay(0), 0x43A00000}, kFollower);
        load(engine, tile,
             {sync(7), setzi(2, 1000), setzi(3, kFollower), call(9, kRepeat), get(1, 0x60), sync(7),
              get(4, 0x60), trap(0)});
        engine.start(tile, kCode);
    }
    engine.run();
    u32 acks = 0;
    while (engine.offer_host_ack().consumed)
        ++acks;
    // 2002 = 2 + 2 × 1000: two points for each of the 1000 loop iterations plus the two sync(7)
    // points.
    EXPECT_EQ(acks, 2002u);
    for (u32 tile : {0u, 1u}) {
        EXPECT_EQ(engine.context(tile, 0).state, kStateTrapped) << tile;
        // The loop counter in register 2 reached 0 on both tiles.
        EXPECT_EQ(engine.context(tile, 0).registers[2], 0u) << tile;
    }
    EXPECT_EQ(engine.context(0, 0).registers[1], engine.context(1, 0).registers[1]);
    EXPECT_EQ(engine.context(0, 0).registers[4], engine.context(1, 0).registers[4]);
    // 7 × 1000 means each loop iteration takes seven cycles on both tiles, whichever follower they
    // run.
    EXPECT_EQ(engine.context(0, 0).registers[1], 2048u + 3 + 7 * 1000 + 1);
}

TEST(EngineHost, IntervalChecks) {
    struct Case {
        const char* name;
        bool between_phases;  // send before the open point instead of inside the phase
        bool last;            // the host-to-tile packet ends its transfer
        const char* message;
        u64 interval;
    };
    const Case cases[] = {
        {"transfer without its last packet", false, false, "without its last packet", 2},
        {"traffic between phases", true, true, "between phases", 1},
    };
    for (const auto& c : cases) {
        Engine engine(small_options());
        FakeHost host;
        engine.set_host_memory(&host);
        u32 w1 = 0;
        const u32 w0 = h2d_long(0, 0x50180, 0x1000, 64, c.last, w1);
        engine.write_word(0, kBitmap, 1);
        engine.write_word(0, kBitmap + 4, 0);
        engine.write_word(0, kHeaders, w0);
        engine.write_word(0, kHeaders + 4, w1);
        std::vector<u32> p{sync(7), setzi(8, 1536), put(0xA0, 8)};
        const std::vector<u32> packets{setzi(8, 16), put(0xA6, 8), send(2, 3, kHeaders / 4),
                                       sync(0)};
        // Sent before the open point, the packets are flagged in interval 1; sent inside the phase
        // without their last flag, they are flagged in interval 2.
        if (c.between_phases) {
            p.insert(p.end(), packets.begin(), packets.end());
            p.insert(p.end(), {sync(15), send(2, 3, kBitmap / 4), sync(7)});
        } else {
            p.insert(p.end(), {sync(15), send(2, 3, kBitmap / 4)});
            p.insert(p.end(), packets.begin(), packets.end());
            p.push_back(sync(7));
        }
        p.push_back(trap(0));
        load(engine, 0, p);
        engine.start(0, kCode);
        engine.run();
        // Three acks step through every point, whether or not each one is consumed.
        for (int i = 0; i < 3; ++i)
            engine.offer_host_ack();
        std::vector<CheckFailure> f;
        for (const auto& x : engine.check_failures()) {
            // Failures are selected by message, so any other failures in the same run do not
            // count.
            if (x.message.find(c.message) != std::string::npos)
                f.push_back(x);
        }
        ASSERT_EQ(f.size(), 1u) << c.name;
        EXPECT_EQ(f[0].kind, CheckKind::HostInterval) << c.name;
        EXPECT_EQ(f[0].tile, 0u) << c.name;
        EXPECT_EQ(f[0].host_interval, c.interval) << c.name;
    }
}

}  // namespace
}  // namespace vuq::sim
