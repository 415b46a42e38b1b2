/*
 * Tests the assembler's instruction encodings, its rejection of operands outside their fields,
 * relocations for symbolic operands, preprocessor selection, error line reporting and the
 * container round trip. Most cases go through `one_word`, which assembles a single line into a
 * scratch text section and returns the first 32-bit word or the assembler's error text, so every
 * encoding check compares exactly one word.
 */
#include <gtest/gtest.h>

#include <string>

#include "assembler.hpp"
#include "container.hpp"
#include "isa.hpp"
#include "util.hpp"

namespace qub {
namespace {

// Wraps the line in `.section .text.t` so its output lands in `sections[0]`, and passes the
// assembler's error through unchanged so a failing case prints it; only the word at offset 0 is
// read.
std::expected<std::uint32_t, std::string> one_word(const std::string& line) {
    auto m = assemble(".section .text.t\n" + line + "\n", {});
    if (!m)
        return std::unexpected(m.error());
    return get32(m->sections[0].data, 0);
}

struct WordCase {
    const char* source;
    std::uint32_t word;
};

// gtest uses this to name a parameter in failure output, so a failing case shows its source line
// instead of raw struct bytes.
void PrintTo(const WordCase& c, std::ostream* os) {
    *os << '"' << c.source << '"';
}

class Encoding : public testing::TestWithParam<WordCase> {};

TEST_P(Encoding, MatchesTheTileWordLayout) {
    auto word = one_word(GetParam().source);
    ASSERT_TRUE(word.has_value()) << word.error();
    EXPECT_EQ(*word, GetParam().word) << GetParam().source;
}

// The cases sit on field limits: `add` takes -32768..32767, with -1 stored as 0xFFFF in the low
// half. Branch and call targets are byte addresses stored divided by 4. For example, `call m10,
// 0x1FFFFC` keeps 0x7FFFF in its low bits, and `brz m3, 0x4C010` keeps 0x13004.
INSTANTIATE_TEST_SUITE_P(
    Words, Encoding,
    testing::Values(
        WordCase{"br m10", 0x43A0'0000}, WordCase{"setzi m8, 0xFFFFF", 0x198F'FFFF},
        WordCase{"setzi m8, 1600", 0x1980'0640}, WordCase{"call m10, 0x1FFFFC", 0x18A7'FFFF},
        WordCase{"brz m3, 0x4C010", 0x1331'3004}, WordCase{"put 167, m15", 0x43F0'80A7},
        WordCase{"put 160, m8", 0x4380'80A0}, WordCase{"ld32 m1, m2, m3, 4095", 0x0121'3FFF},
        WordCase{"st32 m1, m2, m3, 4", 0x4F21'3004}, WordCase{"add m1, m2, -1", 0x2221'FFFF},
        WordCase{"add m3, m3, 32767", 0x2233'7FFF}, WordCase{"add m3, m3, -32768", 0x2233'8000},
        WordCase{"send 1, 1, 0", 0x7800'0001}, WordCase{"send 64, 7, 0x3FFFF", 0x7FFF'FFFF},
        WordCase{"sendoff 4084, 2, 0", 0x766F'C002}, WordCase{"sendoff 2, 3, 0", 0x7020'0003},
        WordCase{"delay 0", 0x40A0'0000}, WordCase{"delay 0x7FFFF", 0x40A7'FFFF},
        WordCase{"xpic 112, 0, 0", 0x641C'0000}, WordCase{"xpic 0, 0, 1600", 0x6400'0640},
        WordCase{"pic 51, 0, 0", 0x6198'0000}, WordCase{"sync 3", 0x4180'0003},
        WordCase{"sans 0", 0x40C0'0000}, WordCase{".word 0x41800003", 0x4180'0003},
        WordCase{"get m0, 0x60", 0x4100'0060}, WordCase{"get m1, 0x70", 0x4101'0070},
        WordCase{"get m15, 0xA7", 0x410F'00A7}, WordCase{"trap 0", 0x4200'0000},
        WordCase{"trap 15", 0x4200'000F}, WordCase{"brnz m13, 0x4C010", 0x14D1'3004},
        WordCase{"andi m0, m8, 1", 0x2380'0001}, WordCase{"andi m1, m5, 0xFFFF", 0x2351'FFFF},
        WordCase{"shli m5, m5, 9", 0x2555'0009}, WordCase{"shri m7, m5, 24", 0x2657'0018},
        WordCase{"shri m1, m5, 31", 0x2651'001F}, WordCase{"mcopy m0, m6, m7", 0x0A60'7000},
        WordCase{"mcopy m2, m3, m5", 0x0A32'5000}, WordCase{"ampinit m2, m3, m4, m5", 0x0C23'4500},
        WordCase{"ampacc m2, m3, m4, m5", 0x0C23'4501},
        WordCase{"ampacc m15, m0, m1, m14", 0x0CF0'1E01}));

// Each line is one step past a limit checked above or uses the wrong operand kind. Examples are
// 32768 for a signed 16-bit field, the unaligned target 2, a register where an immediate belongs,
// a missing operand, an unknown mnemonic, and a three-register `ampacc`.
TEST(Encoding, RejectsOperandsOutsideTheirFields) {
    for (const char* line : {"br m16",
                             "setzi m8, 0x100000",
                             "call m10, 0x200000",
                             "call m10, 2",
                             "add m1, m2, 32768",
                             "send 65, 1, 0",
                             "send 1, 8, 0",
                             "send 1, 1, 0x40000",
                             "ld32 m1, m2, m3, 4096",
                             "sendoff 0, 1, 0",
                             "br 10",
                             "sync",
                             "nop",
                             "get m1, 256",
                             "get 1, m1",
                             "trap 16",
                             "trap m1",
                             "brnz m1, 2",
                             "brnz m1, 0x200000",
                             "andi m1, m1, 0x10000",
                             "andi m1, m1, -1",
                             "shli m1, m1, 32",
                             "shri m1, m1, -1",
                             "mcopy m1, m2, 3",
                             "ampacc m1, m2, m3"}) {
        EXPECT_FALSE(one_word(line).has_value()) << line;
    }
}

// `.func start` names the section `.text.start`. Each symbolic operand, including the branches to
// the local label `$next`, leaves its field zero and records a fixup with its addend. The
// undefined `helper` is the only external.
TEST(Assembler, SymbolicOperandsBecomeRelocationsWithAddends) {
    auto m = assemble(R"(
.func start
    setzi m2, table + 8
    call m10, helper
    brz m3, $next
    brnz m4, $next
$next:
    br m10
.section .data.t, data
table:
    .word start + 4
)",
                      {});
    ASSERT_TRUE(m.has_value()) << m.error();
    const Section& text = m->sections[0];
    EXPECT_EQ(text.name, ".text.start");
    EXPECT_EQ(get32(text.data, 0), 0x1920'0000u);  // the field stays zero for the linker
    ASSERT_EQ(text.fixups.size(), 4u);
    EXPECT_EQ(text.fixups[0].type, reloc_imm20);
    EXPECT_EQ(text.fixups[0].symbol, "table");
    EXPECT_EQ(text.fixups[0].addend, 8);
    EXPECT_EQ(text.fixups[1].type, reloc_target19);
    // Offset 8 is the third 4-byte word, the `brz`; the `brnz` follows at 12.
    EXPECT_EQ(text.fixups[2].offset, 8u);
    EXPECT_EQ(text.fixups[3].type, reloc_target19);
    EXPECT_EQ(text.fixups[3].offset, 12u);
    ASSERT_EQ(m->sections[1].fixups.size(), 1u);
    EXPECT_EQ(m->sections[1].fixups[0].type, reloc_word);
    EXPECT_EQ(m->external_order, std::vector<std::string>{"helper"});
}

TEST(Assembler, DefinesAndConditionalsSelectTheSource) {
    const std::string source = R"(
#ifndef ROWS
#error ROWS is required
#endif
#if ROWS > 4
#define STEP 2
#else
#define STEP 1
#endif
.section .text.t
    add m1, m1, ROWS * STEP
)";
    auto big = assemble(source, {{"ROWS", "8"}});
    ASSERT_TRUE(big.has_value()) << big.error();
    EXPECT_EQ(get32(big->sections[0].data, 0), 0x2211'0010u);
    auto small = assemble(source, {{"ROWS", "3"}});
    ASSERT_TRUE(small.has_value()) << small.error();
    EXPECT_EQ(get32(small->sections[0].data, 0), 0x2211'0003u);
    auto missing = assemble(source, {});
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), "line 3: #error ROWS is required");
}

TEST(Assembler, ReportsTheLineOfAnError) {
    auto m = assemble(".section .text.t\n  br m10\n  frob m1\n", {});
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error(), "line 3: unknown instruction frob");
}

// Only `target` and `object` are compared after the round trip; dropping the last byte must make
// the read fail.
TEST(Container, RoundTripsAndRejectsTruncation) {
    const Container c{"vuq21", {1, 2, 3}, "{}"};
    auto bytes = write_container(c);
    auto back = read_container(bytes);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->target, "vuq21");
    EXPECT_EQ(back->object, c.object);
    bytes.pop_back();
    EXPECT_FALSE(read_container(bytes).has_value());
}

}  // namespace
}  // namespace qub
