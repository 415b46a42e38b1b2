// Bit layouts of the tile instruction words the system emits. Each validating
// builder checks its operands in the documented order and names the failing
// word in its error reason.
#include "vuq/exchange/instructions.hpp"

namespace vuq::exchange {

namespace {

// Registers go into 4-bit fields, so only 0 to 15 are accepted.
constexpr bool reg_ok(u8 r) {
    return r <= 15;
}

// call and brz: word address of a byte target below 2 MiB.
constexpr bool branch_target_ok(u32 target) {
    // The word address target >> 2 stays below 0x8'0000, so it fits beneath the register field at
    // bit 20 of call and brz.
    return target % 4 == 0 && target < 0x20'0000;
}

}  // namespace

Result<u32> encode_br_m(u8 reg) {
    if (!reg_ok(reg))
        return std::unexpected(ExchangeError::schedule("branch register"));
    return br_m(reg);
}

// Stores the target as a word address in the low bits. For example, return register 3 and target
// 0x100 give 0x1800'0000 | 0x30'0000 | 0x40 = 0x1830'0040.
Result<u32> encode_call_m_immediate(u8 return_register, u32 target_address) {
    if (!reg_ok(return_register) || !branch_target_ok(target_address)) {
        return std::unexpected(ExchangeError::schedule("call operand"));
    }
    return 0x1800'0000 | u32{return_register} << 20 | target_address >> 2;
}

Result<u32> encode_brz_m_immediate(u8 reg, u32 target_address) {
    if (!reg_ok(reg) || !branch_target_ok(target_address)) {
        return std::unexpected(ExchangeError::schedule("brz operand"));
    }
    return 0x1300'0000 | u32{reg} << 20 | target_address >> 2;
}

// The immediate must fit in 20 bits, below 0x10'0000.
Result<u32> encode_setzi_m(u8 reg, u32 immediate) {
    if (!reg_ok(reg) || immediate >= 0x10'0000) {
        return std::unexpected(ExchangeError::schedule("setzi operand"));
    }
    return setzi_m(reg, immediate);
}

// Only the register is checked. special is a u8, so it cannot spill past the low 8 bits.
Result<u32> encode_put_special_m(u8 special, u8 reg) {
    if (!reg_ok(reg))
        return std::unexpected(ExchangeError::schedule("put source register"));
    return 0x4300'8000 | u32{reg} << 20 | special;
}

namespace {

// Fields from the top are base at bit 20, data register at 16 and delta at 12, then a 12-bit word
// offset that memory_operands_ok keeps below 4096.
constexpr u32 memory_word(u32 base_value, u8 data_reg, u8 base, u8 delta, u16 word_offset) {
    return base_value | u32{base} << 20 | u32{data_reg} << 16 | u32{delta} << 12 | word_offset;
}

constexpr bool memory_operands_ok(u8 data_reg, u8 base, u8 delta, u16 word_offset) {
    return reg_ok(data_reg) && reg_ok(base) && reg_ok(delta) && word_offset < 4096;
}

}  // namespace

Result<u32> encode_ld32_m_immediate(u8 destination, u8 base, u8 delta, u16 word_offset) {
    if (!memory_operands_ok(destination, base, delta, word_offset)) {
        return std::unexpected(ExchangeError::schedule("ld32 operand"));
    }
    return memory_word(0x0100'0000, destination, base, delta, word_offset);
}

Result<u32> encode_st32_m_immediate(u8 source, u8 base, u8 delta, u16 word_offset) {
    if (!memory_operands_ok(source, base, delta, word_offset)) {
        return std::unexpected(ExchangeError::schedule("st32 operand"));
    }
    return memory_word(0x4F00'0000, source, base, delta, word_offset);
}

// The immediate is checked before the registers, so a call with both wrong reports the immediate.
// Negative values are stored as their low 16 bits in two's complement; for example, -1 becomes
// 0xFFFF.
Result<u32> encode_add_m_immediate(u8 destination, u8 source, i32 immediate) {
    if (immediate < -32768 || immediate > 32767) {
        return std::unexpected(ExchangeError::schedule("add immediate operand"));
    }
    if (!reg_ok(destination) || !reg_ok(source)) {
        return std::unexpected(ExchangeError::schedule("add register operand"));
    }
    return 0x2200'0000 | u32{source} << 20 | u32{destination} << 16 |
           (static_cast<u32>(immediate) & 0xFFFF);
}

// Packs a 6-bit count at bit 21, an 18-bit base word at bit 3 and a 3-bit direction. For example,
// count 1, direction 3 and base word 0x40 give 0x7820'0203.
Result<u32> encode_send(u32 count_minus_one, u32 direction, u32 base_word) {
    if (count_minus_one > 63 || direction > 7 || base_word > 0x3'FFFF) {
        return std::unexpected(ExchangeError::schedule("send instruction operand"));
    }
    return 0x7800'0000 | count_minus_one << 21 | base_word << 3 | direction;
}

// Returns the cycles a timed word spans, its field plus one, and 0 for words that take no time. A
// word matching both is_send_off and is_send counts as send_off. Its 12-bit count takes bits 21-26
// as the low half and bits 14-19 as the high half.
u32 instruction_advance(u32 w) {
    if (is_delay(w))
        return (w & 0x7'FFFF) + 1;
    if (is_pic(w))
        return ((w >> 19) & 0x7F) + 1;
    if (is_xpic(w))
        return ((w >> 14) & 0xFFF) + 1;
    if (is_send_off(w))
        return (((w >> 21) & 0x3F) | ((w >> 14) & 0x3F) << 6) + 1;
    if (is_send(w))
        return ((w >> 21) & 0x3F) + 1;
    return 0;
}

// Stores advance - 1 into the delay, PIC or XPIC field and rejects any other word, so a send
// cannot be retimed. Zero is rejected because the field holds advance minus one. For example,
// advance 10 on a delay word keeps the top 13 bits and writes 9.
Result<void> set_instruction_advance(u32& w, u32 advance) {
    if (advance == 0)
        return std::unexpected(ExchangeError::schedule("zero event advance"));
    const u32 immediate = advance - 1;
    if (is_delay(w)) {
        if (immediate > 0x7'FFFF) {
            return std::unexpected(ExchangeError::schedule("delay advance overflow"));
        }
        w = (w & 0xFFF8'0000) | immediate;
        return {};
    }
    if (is_pic(w)) {
        if (immediate > 0x7F) {
            return std::unexpected(ExchangeError::schedule("PIC delay advance overflow"));
        }
        w = (w & 0xFC07'FFFF) | immediate << 19;
        return {};
    }
    if (is_xpic(w)) {
        if (immediate > 0xFFF) {
            return std::unexpected(ExchangeError::schedule("XPIC delay advance overflow"));
        }
        w = (w & 0xFC00'3FFF) | immediate << 14;
        return {};
    }
    return std::unexpected(ExchangeError::schedule("first scheduled event is not a delay"));
}

}  // namespace vuq::exchange
