#pragma once

// Tile instruction words: 32-bit little-endian values, registers m0..m15 named
// by number in 4-bit fields. Only the words the system generates are here.
//
// Timed exchange words (delay, PIC, XPIC, send, send-off) advance the exchange
// clock; everything else takes no exchange cycles. The validating `encode_`
// builders reject out-of-range operands; the plain builders trust or mask them.

#include "vuq/exchange/error.hpp"
#include "vuq/support/types.hpp"

namespace vuq::exchange {

// sync 3: opens every executable plan row and per-tile exchange program.
inline constexpr u32 entry_sync_word = 0x4180'0003;
// br m10: ends plan rows, exchange programs and host operations.
inline constexpr u32 return_word = 0x43A0'0000;
// sans 0 as the first word of a lowered exchange row: the tile sits it out.
inline constexpr u32 inactive_exchange_marker = 0x40C0'0000;
inline constexpr u32 sync0_word = 0x4180'0000;
inline constexpr u32 sync1_word = 0x4180'0001;
inline constexpr u32 sync7_word = 0x4180'0007;
inline constexpr u32 sync15_word = 0x4180'000F;

// Validating builders.
Result<u32> encode_br_m(u8 reg);
Result<u32> encode_call_m_immediate(u8 return_register, u32 target_address);
Result<u32> encode_brz_m_immediate(u8 reg, u32 target_address);
Result<u32> encode_setzi_m(u8 reg, u32 immediate);
Result<u32> encode_put_special_m(u8 special, u8 reg);
Result<u32> encode_ld32_m_immediate(u8 destination, u8 base, u8 delta, u16 word_offset);
Result<u32> encode_st32_m_immediate(u8 source, u8 base, u8 delta, u16 word_offset);
Result<u32> encode_add_m_immediate(u8 destination, u8 source, i32 immediate);
Result<u32> encode_send(u32 count_minus_one, u32 direction, u32 base_word);

// Plain builders.
constexpr u32 br_m(u8 reg) {
    return 0x4300'0000 | u32{reg} << 20;
}
constexpr u32 setzi_m(u8 reg, u32 immediate) {
    return 0x1900'0000 | u32{reg} << 20 | immediate;
}
constexpr u32 put_special_from_m8(u8 special) {
    return 0x4380'8000 | special;
}
constexpr u32 sans(u8 selector) {
    return 0x40C0'0000 | selector;
}
constexpr u32 delay(u32 cycles) {
    return 0x40A0'0000 | (cycles & 0x7'FFFF);
}
constexpr u32 delay_pic(u32 a, u32 b, u32 c) {
    return 0x6000'0000 | ((a << 19) & 0x3F8'0000) | ((b << 18) & 0x4'0000) | (c & 0x3'FFFF);
}
constexpr u32 delay_xpic(u32 a, u32 b, u32 c) {
    return 0x6400'0000 | ((a << 14) & 0x3FF'C000) | ((b << 13) & 0x2000) | (c & 0x1FFF);
}
constexpr u32 send_off(u32 count_minus_one, u32 direction, u32 base_word) {
    return 0x7000'0000 | ((count_minus_one << 21) & 0x7E0'0000) |
           (((count_minus_one >> 6) << 14) & 0xF'C000) | ((base_word << 3) & 0x3FF8) |
           (direction & 7);
}

// Word classes.
constexpr bool is_delay(u32 w) {
    return (w & 0xFFF8'0000) == 0x40A0'0000;
}
constexpr bool is_pic(u32 w) {
    return (w & 0xFC00'0000) == 0x6000'0000;
}
constexpr bool is_xpic(u32 w) {
    return (w & 0xFC00'0000) == 0x6400'0000;
}
constexpr bool is_send_off(u32 w) {
    return (w & 0xF800'0000) == 0x7000'0000;
}
constexpr bool is_send(u32 w) {
    return (w & 0xF800'0000) == 0x7800'0000;
}

// Exchange cycles the word occupies (0 for untimed words).
u32 instruction_advance(u32 instruction);

// Re-times a delay, PIC or XPIC word so that it advances `advance` cycles.
// On failure the word is left unchanged.
Result<void> set_instruction_advance(u32& instruction, u32 advance);

}  // namespace vuq::exchange
