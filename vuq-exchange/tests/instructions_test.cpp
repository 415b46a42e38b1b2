/*
 * Tests the instruction word builders: exact words for valid operands, the schedule error and
 * reason for each rejected operand, how many cycles each word advances, and rewriting a word's
 * advance. Most cases sit on a field's boundary, the largest accepted value next to the smallest
 * rejected one, so a change to any field width shows up here. The last test fixes the display and
 * debug text of every error kind and one kind's numeric value.
 */
#include "vuq/exchange/instructions.hpp"

#include <gtest/gtest.h>

namespace vuq::exchange {
namespace {

struct WordCase {
    const char* name;
    // A builder's Result paired with the word it must produce.
    Result<u32> got;
    u32 expected;
};

TEST(InstructionWords, BuildersProduceTheDocumentedWords) {
    const WordCase cases[] = {
        {"br m10", encode_br_m(10), return_word},
        {"setzi max", encode_setzi_m(8, 0xFFFFF), 0x198FFFFF},
        {"plain setzi", setzi_m(8, 1600), 0x19800640},
        {"call", encode_call_m_immediate(10, 0x1FFFFC), 0x18A7FFFF},
        {"brz", encode_brz_m_immediate(3, 0x4C010), 0x13313004},
        {"put", encode_put_special_m(167, 15), 0x43F080A7},
        {"put m8 160", put_special_from_m8(160), 0x438080A0},
        {"put m8 166", put_special_from_m8(166), 0x438080A6},
        {"ld32", encode_ld32_m_immediate(1, 2, 3, 4095), 0x01213FFF},
        {"st32", encode_st32_m_immediate(1, 2, 3, 4), 0x4F213004},
        {"add -1", encode_add_m_immediate(1, 2, -1), 0x2221FFFF},
        {"add max", encode_add_m_immediate(3, 3, 32767), 0x22337FFF},
        {"add min", encode_add_m_immediate(3, 3, -32768), 0x22338000},
        {"send min", encode_send(0, 1, 0), 0x78000001},
        {"send max", encode_send(63, 7, 0x3FFFF), 0x7FFFFFFF},
        {"send-off", send_off(4083, 2, 0), 0x766FC002},
        {"send-off 2", send_off(1, 3, 0), 0x70200003},
        {"delay 0", delay(0), 0x40A00000},
        {"delay max", delay(0x7FFFF), 0x40A7FFFF},
        {"xpic", delay_xpic(112, 0, 0), 0x641C0000},
        {"xpic 1600", delay_xpic(0, 0, 1600), 0x64000640},
        {"pic", delay_pic(51, 0, 0), 0x61980000},
        {"sans 0", sans(0), inactive_exchange_marker},
    };
    for (const auto& c : cases) {
        // The error's display text is printed so that an unexpected failure shows its reason.
        ASSERT_TRUE(c.got.has_value()) << c.name << ": " << c.got.error().display();
        EXPECT_EQ(*c.got, c.expected) << c.name;
    }
}

struct FailureCase {
    const char* name;
    Result<u32> got;
    const char* reason;
};

TEST(InstructionWords, ValidatingBuildersRejectOperands) {
    // Boundaries next to the accepted words above: setzi 0xFFFFF, call 0x1FFFFC, ld32 4095, add
    // -32768..32767, send count 63, direction 7 and base 0x3FFFF are the last values that encode.
    const FailureCase cases[] = {
        {"br m16", encode_br_m(16), "branch register"},
        {"setzi immediate", encode_setzi_m(8, 0x100000), "setzi operand"},
        {"setzi register", encode_setzi_m(16, 0), "setzi operand"},
        {"call too far", encode_call_m_immediate(10, 0x200000), "call operand"},
        {"call unaligned", encode_call_m_immediate(10, 2), "call operand"},
        {"call register", encode_call_m_immediate(16, 0), "call operand"},
        {"brz unaligned", encode_brz_m_immediate(0, 6), "brz operand"},
        {"put register", encode_put_special_m(1, 16), "put source register"},
        {"ld32 offset", encode_ld32_m_immediate(1, 2, 3, 4096), "ld32 operand"},
        {"ld32 delta", encode_ld32_m_immediate(1, 2, 16, 0), "ld32 operand"},
        {"st32 source", encode_st32_m_immediate(16, 2, 3, 0), "st32 operand"},
        {"add immediate first", encode_add_m_immediate(16, 0, 40000), "add immediate operand"},
        {"add below range", encode_add_m_immediate(0, 0, -32769), "add immediate operand"},
        {"add register", encode_add_m_immediate(16, 0, 5), "add register operand"},
        {"send count", encode_send(64, 1, 0), "send instruction operand"},
        {"send direction", encode_send(0, 8, 0), "send instruction operand"},
        {"send base", encode_send(0, 1, 0x40000), "send instruction operand"},
    };
    for (const auto& c : cases) {
        ASSERT_FALSE(c.got.has_value()) << c.name;
        EXPECT_EQ(c.got.error(), ExchangeError::schedule(c.reason)) << c.name;
    }
}

TEST(InstructionWords, AdvanceOfEachClass) {
    // A plain delay(n) advances n + 1, XPIC 112 gives 113 and PIC 51 gives 52; send word
    // 0x7FFFFFFF advances 64, send_off(4083) 4084, and the sync, return and setzi words advance
    // nothing.
    const std::pair<u32, u32> cases[] = {
        {delay(0), 1},
        {delay(0x7FFFF), 0x80000},
        {delay_xpic(112, 0, 0), 113},
        {delay_pic(51, 0, 0), 52},
        {0x7FFFFFFF, 64},
        {0x766FC002, 4084},
        {entry_sync_word, 0},
        {return_word, 0},
        {setzi_m(1, 5), 0},
    };
    for (auto [word, advance] : cases) {
        EXPECT_EQ(instruction_advance(word), advance) << std::hex << word;
    }
}

TEST(InstructionWords, SetAdvanceRewritesOnlyTheDelayField) {
    struct Case {
        u32 word;
        u32 advance;
        u32 expected;
    };
    // Each rewrite stores advance − 1 and keeps the other fields, such as the PIC operand 0x14ABC
    // and the XPIC operand 1600; the limits are 0x80000, 128 and 4096.
    const Case cases[] = {
        {delay(1234), 1, 0x40A00000},
        {delay_pic(3, 0, 0x14ABC), 128, delay_pic(127, 0, 0x14ABC)},
        {delay_xpic(0, 0, 1600), 4096, delay_xpic(4095, 0, 1600)},
    };
    for (const auto& c : cases) {
        u32 w = c.word;
        ASSERT_TRUE(set_instruction_advance(w, c.advance)) << std::hex << c.word;
        EXPECT_EQ(w, c.expected);
        EXPECT_EQ(instruction_advance(w), c.advance);
    }
}

TEST(InstructionWords, SetAdvanceFailuresLeaveTheWord) {
    struct Case {
        u32 word;
        u32 advance;
        const char* reason;
    };
    // Each limit is exceeded by one; zero advance is reported before "not a delay", since the send
    // word with advance 0 gets the zero error.
    const Case cases[] = {
        {delay(5), 0, "zero event advance"},
        {0x7FFFFFFF, 0, "zero event advance"},
        {delay(5), 0x80001, "delay advance overflow"},
        {delay_pic(0, 0, 0), 129, "PIC delay advance overflow"},
        {delay_xpic(0, 0, 0), 4097, "XPIC delay advance overflow"},
        {0x7FFFFFFF, 3, "first scheduled event is not a delay"},
        {0x766FC002, 3, "first scheduled event is not a delay"},
    };
    for (const auto& c : cases) {
        u32 w = c.word;
        auto r = set_instruction_advance(w, c.advance);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), ExchangeError::schedule(c.reason));
        // A failed rewrite must leave the word unchanged.
        EXPECT_EQ(w, c.word);
    }
}

TEST(ExchangeErrorText, DisplayAndDebugForms) {
    const std::tuple<ExchangeError, const char*, const char*> cases[] = {
        {ExchangeError::tile(1500), "logical tile 1500 is out of range", "Tile(1500)"},
        {ExchangeError::duplicate_tile(), "exchange endpoints must be distinct", "DuplicateTile"},
        {ExchangeError::count(0), "exchange count 0 is outside 1..=4148", "Count(0)"},
        {ExchangeError::receiver_set(), "invalid multicast receiver set", "ReceiverSet"},
        {ExchangeError::schedule("sender delay"),
         "exchange schedule is not encodable: sender delay", "Schedule(\"sender delay\")"},
        {ExchangeError::address(0x4FFFC), "tile address 0x4fffc is not encodable",
         "Address(327676)"},
        {ExchangeError::host_packet(), "host exchange address or length is not encodable",
         "HostPacket"},
    };
    for (const auto& [error, display, debug] : cases) {
        EXPECT_EQ(error.display(), display);
        EXPECT_EQ(error.debug(), debug);
    }
    // Fixes host_packet's kind at numeric value 6, so reordering the kinds breaks this check.
    EXPECT_EQ(static_cast<int>(ExchangeError::host_packet().kind()), 6);
}

}  // namespace
}  // namespace vuq::exchange
