/*
 * Checks the engine's `ampinit` and `ampacc` block multiply-accumulate instructions on one tile.
 * Each test writes float blocks into tile memory, loads a short program that puts the accumulator,
 * input addresses and a packed shape in registers, runs the engine and reads the result back. The
 * main test compares every output element bit for bit with a scalar reference summed in ascending
 * order of the inner index, first over B and then over B2. The other two tests cover the
 * negative-zero start and the overlap fault.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <random>

#include "engine_words.hpp"
#include "vuq/sim/engine.hpp"

namespace vuq::sim {
namespace {

using namespace words;

// The order of the 16 columns of a group within the B and C layouts; the offsets use only `kInv`,
// and the assert checks that it undoes `kPerm`, for example kPerm[2] = 8 and kInv[8] = 2.
constexpr u32 kPerm[16] = {0, 1, 8, 9, 2, 3, 10, 11, 4, 5, 12, 13, 6, 7, 14, 15};
constexpr u32 kInv[16] = {0, 1, 4, 5, 8, 9, 12, 13, 2, 3, 6, 7, 10, 11, 14, 15};
static_assert(
    [] {
        for (u32 s = 0; s < 16; ++s) {
            if (kInv[kPerm[s]] != s)
                return false;
        }
        return true;
    }(),
    "kInv inverts kPerm");

// Element offsets of the three block layouts.
u32 a_offset(u32 rows, u32 r, u32 k) {
    // A is stored in slices of 8 inner elements, each slice rows×8 and row-major; rows 3, r 1, k
    // 10 gives 1*24 + 8 + 2 = 34.
    return (k >> 3) * 8 * rows + 8 * r + (k & 7);
}
u32 b_offset(u32 inner, u32 k, u32 c) {
    // B is stored in 128-element blocks of 8 inner by 16 columns, ordered by column group and then
    // inner group, with the column slot permuted; inner 16, k 9, c 2 gives 1*128 + 8*8 + 1 = 193.
    return ((c >> 4) * (inner >> 3) + (k >> 3)) * 128 + 8 * kInv[c & 15] + (k & 7);
}
u32 c_offset(u32 rows, u32 r, u32 c) {
    // C is stored in rows×16 panels per column group, with the same column permutation as B.
    return (c >> 4) * 16 * rows + 16 * r + kInv[c & 15];
}

// Values of every magnitude and sign, so that rounding order shows.
std::vector<float> random_block(usize n, u32 seed) {
    // A fixed seed makes each block repeatable, and exponents from -20 to 20 mix magnitudes so
    // that a different summation order changes the rounding.
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> mantissa(-1.0f, 1.0f);
    std::uniform_int_distribution<int> exponent(-20, 20);
    std::vector<float> v(n);
    for (auto& x : v)
        x = std::ldexp(mantissa(gen), exponent(gen));
    return v;
}

void store(Engine& e, u32 tile, u32 address, const std::vector<float>& v) {
    std::vector<u8> bytes(v.size() * 4);
    std::memcpy(bytes.data(), v.data(), bytes.size());
    e.write_bytes(tile, address, bytes);
}

struct AmpCase {
    u32 rows, inner, columns;
};

TEST(EngineAmp, BitIdenticalToAscendingScalarReference) {
    // Row counts include odd ones and 255, the largest value the 8-bit row field of the shape
    // holds.
    const AmpCase cases[] = {{45, 64, 64}, {44, 64, 64}, {1, 8, 16}, {3, 16, 32}, {255, 8, 16}};
    for (const auto& c : cases) {
        EngineOptions o;
        o.threads = 1;
        o.fill = 0;
        Engine e(o);
        const u32 A = 0xA0000, B = 0xB0000, B2 = 0xC0000, C = 0x80000;
        const auto a = random_block(c.rows * c.inner, 1);
        const auto b = random_block(c.inner * c.columns, 2);
        const auto b2 = random_block(c.inner * c.columns, 3);
        store(e, 7, A, a);
        store(e, 7, B, b);
        store(e, 7, B2, b2);
        // Rows go in bits 0..7, inner/8 from bit 8 and columns/16 from bit 16; {3, 16, 32} packs
        // to 0x20203.
        const u32 shape = c.rows | (c.inner / 8) << 8 | (c.columns / 16) << 16;
        load(e, 7,
             {setzi(2, C), setzi(3, A), setzi(4, B), setzi(6, B2), setzi(5, shape),
              ampinit(2, 3, 4, 5), get(7, 0x60), ampacc(2, 3, 6, 5), trap(0)});
        e.start(7, kCode);
        e.run();
        ASSERT_EQ(e.context(7, 0).state, kStateTrapped) << c.rows;
        // The value read into m7 after `ampinit` must be 5 + 16 + ceil(rows*inner*columns / 16);
        // {1, 8, 16} gives 29.
        EXPECT_EQ(e.context(7, 0).registers[7], 5u + 16 + (c.rows * c.inner * c.columns + 15) / 16);
        for (u32 r = 0; r < c.rows; ++r) {
            for (u32 col = 0; col < c.columns; ++col) {
                // The reference starts from -0.0, as `ampinit` does, and keeps one running sum
                // across both B blocks.
                float acc = -0.0f;
                for (const auto* bb : {&b, &b2}) {
                    for (u32 k = 0; k < c.inner; ++k) {
                        // `volatile` makes each product and each sum round to float on its own, so
                        // no fused multiply-add or reordering can change the bits.
                        volatile float p =
                            a[a_offset(c.rows, r, k)] * (*bb)[b_offset(c.inner, k, col)];
                        volatile float s = acc + p;
                        acc = s;
                    }
                }
                const u32 got = *e.read_word(7, C + 4 * c_offset(c.rows, r, col));
                ASSERT_EQ(got, std::bit_cast<u32>(acc)) << c.rows << " " << r << "," << col;
            }
        }
    }
}

TEST(EngineAmp, InitStartsFromNegativeZero) {
    // An all-zero product: -0.0 + (+0.0) = +0.0, but no terms at all would
    // keep -0.0; with negative zeros only the sum stays -0.0.
    EngineOptions o;
    o.threads = 1;
    o.fill = 0;
    Engine e(o);
    std::vector<float> a(8, -0.0f), b(8 * 16, 1.0f);
    store(e, 0, 0xA0000, a);
    store(e, 0, 0xB0000, b);
    // Shape 0x10101 is 1 row, 8 inner and 16 columns, and only element 0 is read back.
    load(e, 0,
         {setzi(2, 0x80000), setzi(3, 0xA0000), setzi(4, 0xB0000), setzi(5, 0x10101),
          ampinit(2, 3, 4, 5), trap(0)});
    e.start(0, kCode);
    e.run();
    EXPECT_EQ(*e.read_word(0, 0x80000), 0x80000000u);
}

TEST(EngineAmp, AccumulatorMustNotOverlapAnInput) {
    EngineOptions o;
    o.threads = 1;
    o.fill = 0;
    o.strict = false;
    Engine e(o);
    // C, one row of 16 floats, spans 0x80000..0x8003F and so covers A at 0x80020.
    load(e, 0,
         {setzi(2, 0x80000), setzi(3, 0x80020), setzi(4, 0xB0000), setzi(5, 0x10101),
          ampinit(2, 3, 4, 5), trap(0)});
    e.start(0, kCode);
    e.run();
    EXPECT_EQ(e.context(0, 0).state, kStateStopped);
    // Bits 4..7 of the context status hold the exception code.
    EXPECT_EQ((e.context(0, 0).status >> 4) & 0xF, kExceptionInvalidOp);
}

}  // namespace
}  // namespace vuq::sim
