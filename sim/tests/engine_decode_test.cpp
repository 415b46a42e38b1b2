/*
 * Checks the instruction decoder and the route timing helpers against fixed tables. Each decode
 * case pairs a 32-bit word with the opcode, register fields and immediates that decode must
 * return; the word is built either by a words:: encoder or written as a literal. A second list
 * holds words that decode must reject. The name table must map every opcode to its name and back.
 * The route helpers are checked against reference displacements, mux times and receiver phases,
 * the extreme mux times over every ordered pair of distinct tiles, and the direction masks.
 */
#include <gtest/gtest.h>

#include "engine/route.hpp"
#include "engine_words.hpp"
#include "vuq/sim/decode.hpp"

namespace vuq::sim {
namespace {

using namespace words;

// One expected decoding. Fields an instruction does not use are written as zero or {} and compared
// whole, so a decoder that leaves stale values in unused fields fails.
struct DecodeCase {
    u32 word;
    Op op;
    std::array<u8, 4> reg;
    std::array<u32, 3> imm;
};

TEST(EngineDecode, EveryInstructionWithItsFields) {
    // Where both an encoder call and a literal appear, as with ld32(0,15,1,0) and 0x01F01000, the
    // encoder and the decoder are each checked against a fixed bit pattern. Immediates compare as
    // unsigned, so add(2,2,-1) must decode to 0xFFFFFFFF. A pic word with bit 18 set must put 1 in
    // the middle immediate.
    const DecodeCase cases[] = {
        {ld32(0, 15, 1, 0), Op::Ld32, {0, 15, 1, 0}, {0, 0, 0}},
        {0x01F01000, Op::Ld32, {0, 15, 1, 0}, {0, 0, 0}},  // the debug memory read
        {ld32(2, 11, 15, 0xFFF), Op::Ld32, {2, 11, 15, 0}, {0xFFF, 0, 0}},
        {st32(3, 4, 15, 7), Op::St32, {3, 4, 15, 0}, {7, 0, 0}},
        {mcopy(2, 3, 5), Op::Mcopy, {2, 3, 5, 0}, {0, 0, 0}},
        {ampinit(2, 3, 4, 5), Op::Ampinit, {2, 3, 4, 5}, {0, 0, 0}},
        {ampacc(2, 3, 4, 5), Op::Ampacc, {2, 3, 4, 5}, {0, 0, 0}},
        {brz(15, 0x4c100), Op::Brz, {15, 0, 0, 0}, {0x4c100, 0, 0}},
        {brnz(2, 0x1FFFFC), Op::Brnz, {2, 0, 0, 0}, {0x1FFFFC, 0, 0}},
        {call(7, 0x4c020), Op::Call, {7, 0, 0, 0}, {0x4c020, 0, 0}},
        {setzi(8, 0xFFFFF), Op::Setzi, {8, 0, 0, 0}, {0xFFFFF, 0, 0}},
        {add(2, 2, -1), Op::Add, {2, 2, 0, 0}, {0xFFFFFFFF, 0, 0}},
        {add(11, 2, 256), Op::Add, {11, 2, 0, 0}, {256, 0, 0}},
        {andi(0, 8, 0xFFFF), Op::Andi, {0, 8, 0, 0}, {0xFFFF, 0, 0}},
        {shli(5, 5, 31), Op::Shli, {5, 5, 0, 0}, {31, 0, 0}},
        {shri(1, 5, 23), Op::Shri, {1, 5, 0, 0}, {23, 0, 0}},
        {delay(0x7FFFF), Op::Delay, {}, {0x7FFFF, 0, 0}},
        {sans(1), Op::Sans, {}, {1, 0, 0}},
        {get(1, 0x70), Op::Get, {1, 0, 0, 0}, {0x70, 0, 0}},
        {0x41000001, Op::Get, {0, 0, 0, 0}, {1, 0, 0}},
        {sync(15), Op::Sync, {}, {15, 0, 0}},
        {trap(3), Op::Trap, {}, {3, 0, 0}},
        {0x43A00000, Op::Br, {10, 0, 0, 0}, {0, 0, 0}},  // the return word
        {put(0xA7, 15), Op::Put, {15, 0, 0, 0}, {0xA7, 0, 0}},
        {0x43F080A7, Op::Put, {15, 0, 0, 0}, {0xA7, 0, 0}},
        {pic(51, 0x14000), Op::Pic, {}, {51, 0, 0x14000}},
        {pic(127, 0x3FFFF) | 1u << 18, Op::Pic, {}, {127, 1, 0x3FFFF}},
        {xpic(112, 0), Op::Xpic, {}, {112, 0, 0}},
        {xpic(2827, 1600), Op::Xpic, {}, {2827, 0, 1600}},
        {0x77ef8003, Op::Sendoff, {}, {4032, 3, 0}},
        {sendoff(4096, 1, 0x7FF), Op::Sendoff, {}, {4096, 1, 0x7FF}},
        {0x7ff45a03, Op::Send, {}, {64, 3, 0x28B40}},
        {send(1, 2, 0x14002), Op::Send, {}, {1, 2, 0x14002}},
    };
    for (const auto& c : cases) {
        const auto in = decode(c.word);
        // ASSERT ends the test at the first undecodable word, so the optional is never
        // dereferenced empty below.
        ASSERT_TRUE(in.has_value()) << std::hex << c.word;
        EXPECT_EQ(in->op, c.op) << std::hex << c.word << " " << op_name(in->op);
        EXPECT_EQ(in->reg, c.reg) << std::hex << c.word;
        EXPECT_EQ(in->imm, c.imm) << std::hex << c.word;
    }
}

TEST(EngineDecode, InvalidWords) {
    // Zero and all-ones sit alongside words that match an opcode but set a bit or a field value
    // the decoder has to refuse.
    const u32 invalid[] = {
        0,          0xFFFFFFFF,
        0x0A000001,  // mcopy with low bits set
        0x0C000002,  // amp with an unknown variant
        0x13080000,  // brz with bit 19 set
        0x25000020,  // shli with a shift above 31
        0x40A80000,  // delay with bit 19 set
        0x41100000,  // get with bit 20 set
        0x41800100,  // sync with a selector above 255
        0x42000010,  // trap with a code above 15
        0x43000001,  // br with low bits set
        0x70100000,  // send-off with bit 20 set
        0x24000000,  // reserved for a register add
        0x68000000,
    };
    for (u32 w : invalid)
        EXPECT_FALSE(decode(w).has_value()) << std::hex << w;
}

TEST(EngineDecode, NamesRoundTrip) {
    // Relies on the opcodes being numbered 0 to kOpCount-1 without gaps, so every value cast here
    // is a real Op.
    for (usize i = 0; i < kOpCount; ++i) {
        const Op op = static_cast<Op>(i);
        EXPECT_EQ(op_from_name(op_name(op)), op);
    }
    EXPECT_EQ(op_name(Op::Sendoff), "sendoff");
    EXPECT_EQ(op_name(Op::Ampacc), "ampacc");
    // An unknown name gives an empty optional, not some default opcode.
    EXPECT_FALSE(op_from_name("nop").has_value());
}

TEST(EngineRoute, ReferenceVectors) {
    struct Case {
        u32 s, d;
        i32 displacement, mux;
    };
    // Each row holds the source tile, the destination tile, the expected displacement and the
    // expected time to mux. Mux times may be negative; for example, 0 to 0 gives -29.
    const Case cases[] = {
        {0, 0, 1, -29},  {0, 4, 7, -28},    {69, 42, 22, -18},
        {60, 0, -5, -9}, {42, 69, -25, 29}, {1471, 3, 4, 34},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(route::displacement(c.s, c.d), c.displacement) << c.s << "->" << c.d;
        EXPECT_EQ(route::time_to_mux(c.s, c.d), c.mux) << c.s << "->" << c.d;
    }
    EXPECT_EQ(route::displacement(0, 32), 47);
    EXPECT_EQ(route::time_to_mux(1471, 0), 31);
    EXPECT_EQ(route::time_to_mux(100, 1400), -24);
    EXPECT_EQ(route::time_to_mux(1442, 0), 112);
    EXPECT_EQ(route::time_to_mux(1, 1412), -78);
    // The worked rows.
    EXPECT_EQ(route::time_to_mux(0, 1024), -61);
    EXPECT_EQ(route::time_to_mux(0, 1021), -59);
    EXPECT_EQ(route::time_to_mux(0, 2), -28);
    EXPECT_EQ(route::time_to_mux(1442, 1441), -25);
    EXPECT_EQ(route::time_to_mux(63, 0), -13);
    EXPECT_EQ(route::receiver_phase(1024), 32u);
    EXPECT_EQ(route::receiver_phase(1441), 44u);
}

TEST(EngineRoute, BoundsOverAllPairs) {
    // lo and hi start at 0, so the expected -78 also proves that negative mux times occur.
    i32 lo = 0, hi = 0;
    for (u32 s = 0; s < kTileCount; ++s) {
        for (u32 d = 0; d < kTileCount; ++d) {
            if (s == d)
                continue;
            lo = std::min(lo, route::time_to_mux(s, d));
            hi = std::max(hi, route::time_to_mux(s, d));
        }
    }
    EXPECT_EQ(lo, -78);
    // These extremes equal the single cases 1→1412 and 1442→0 above, so those two pairs are where
    // the bounds are reached.
    EXPECT_EQ(hi, 112);
}

TEST(EngineRoute, DirectionsReachComplementaryHalves) {
    // For every destination tested, masks 1 and 2 each reach exactly one of the two sides and mask
    // 3 reaches it. A tile with source equal to destination is not reached, and mask 0 reaches
    // nothing.
    for (u32 d : {1u, 2u, 64u, 700u, 1471u}) {
        EXPECT_NE(route::reaches(1, 0, d), route::reaches(2, 0, d)) << d;
        EXPECT_TRUE(route::reaches(3, 0, d));
    }
    EXPECT_FALSE(route::reaches(3, 5, 5));
    EXPECT_FALSE(route::reaches(0, 0, 1));
}

}  // namespace
}  // namespace vuq::sim
