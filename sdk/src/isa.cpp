/*
 * Holds the table of instruction forms and the two steps that turn an operand's value into
 * instruction bits. check_operand checks a value against the range of its kind and returns its
 * stored form. place_operand then spreads that stored form over the word along the operand's
 * slices, and the caller ORs the result into the form's base word. The helper builders give an
 * operand a single slice that starts at value bit 0.
 */
#include "isa.hpp"

#include <string>

namespace qub {

namespace {

// Register numbers are 4 bits, and `at` is the lowest word bit, so reg(20) fills bits 20..23.
OperandSpec reg(unsigned at) {
    return {OperandKind::Register, 4, {{0, 4, at}}, 0};
}
OperandSpec uns(unsigned width, unsigned at, std::uint32_t relocation = 0) {
    return {OperandKind::Unsigned, width, {{0, width, at}}, relocation};
}
OperandSpec sgn(unsigned width, unsigned at) {
    return {OperandKind::Signed, width, {{0, width, at}}, 0};
}
// A 19-bit word index in bits 0..18, which reaches byte addresses below 2^21.
OperandSpec target19() {
    return {OperandKind::WordAddress, 19, {{0, 19, 0}}, reloc_target19};
}

}  // namespace

// Built on the first call. find_instruction returns pointers into this static table, and they stay
// valid for the rest of the run.
const std::vector<InstructionSpec>& instruction_table() {
    // Operands in source order.
    static const std::vector<InstructionSpec> table{
        {"br", 0x4300'0000, {reg(20)}},
        {"call", 0x1800'0000, {reg(20), target19()}},
        {"brz", 0x1300'0000, {reg(20), target19()}},
        {"setzi", 0x1900'0000, {reg(20), uns(20, 0, reloc_imm20)}},
        {"put", 0x4300'8000, {uns(8, 0), reg(20)}},
        {"ld32", 0x0100'0000, {reg(16), reg(20), reg(12), uns(12, 0)}},
        {"st32", 0x4F00'0000, {reg(16), reg(20), reg(12), uns(12, 0)}},
        {"add", 0x2200'0000, {reg(16), reg(20), sgn(16, 0)}},
        {"sans", 0x40C0'0000, {uns(8, 0)}},
        {"sync", 0x4180'0000, {uns(8, 0)}},
        {"delay", 0x40A0'0000, {uns(19, 0)}},
        {"pic", 0x6000'0000, {uns(7, 19), uns(1, 18), uns(18, 0)}},
        {"xpic", 0x6400'0000, {uns(12, 14), uns(1, 13), uns(13, 0)}},
        {"send", 0x7800'0000, {{OperandKind::Count, 6, {{0, 6, 21}}, 0}, uns(3, 0), uns(18, 3)}},
        {"sendoff",
         0x7000'0000,
         {{OperandKind::Count, 12, {{0, 6, 21}, {6, 6, 14}}, 0}, uns(3, 0), uns(11, 3)}},
        // The device sources' own instructions, in opcode space that no word
        // the system generates uses.
        {"get", 0x4100'0000, {reg(16), uns(8, 0)}},
        {"trap", 0x4200'0000, {uns(4, 0)}},
        {"brnz", 0x1400'0000, {reg(20), target19()}},
        {"andi", 0x2300'0000, {reg(16), reg(20), uns(16, 0)}},
        {"shli", 0x2500'0000, {reg(16), reg(20), uns(5, 0)}},
        {"shri", 0x2600'0000, {reg(16), reg(20), uns(5, 0)}},
        {"mcopy", 0x0A00'0000, {reg(16), reg(20), reg(12)}},
        {"ampinit", 0x0C00'0000, {reg(20), reg(16), reg(12), reg(8)}},
        {"ampacc", 0x0C00'0001, {reg(20), reg(16), reg(12), reg(8)}},
    };
    return table;
}

// Linear search in which the first matching entry wins; returns null for an unknown mnemonic.
const InstructionSpec* find_instruction(std::string_view mnemonic) {
    for (const InstructionSpec& desc : instruction_table()) {
        if (desc.mnemonic == mnemonic)
            return &desc;
    }
    return nullptr;
}

std::expected<std::uint32_t, std::string> check_operand(const OperandSpec& desc,
                                                        std::int64_t value) {
    // limit is 2^width: with width 16, a Signed operand covers -32768..32767 and an Unsigned one
    // covers 0..65535.
    const std::int64_t limit = std::int64_t{1} << desc.width;
    switch (desc.kind) {
        case OperandKind::Register:
            // Register ignores width and accepts m0..m15.
            if (value < 0 || value > 15)
                return std::unexpected("register out of range");
            return static_cast<std::uint32_t>(value);
        case OperandKind::Unsigned:
            if (value < 0 || value >= limit) {
                return std::unexpected("value " + std::to_string(value) + " does not fit " +
                                       std::to_string(desc.width) + " unsigned bits");
            }
            return static_cast<std::uint32_t>(value);
        case OperandKind::Signed:
            if (value < -limit / 2 || value >= limit / 2) {
                return std::unexpected("value " + std::to_string(value) + " does not fit " +
                                       std::to_string(desc.width) + " signed bits");
            }
            // Keeps the low width bits of the two's complement form: -1 in 16 bits is stored as
            // 0xFFFF.
            return static_cast<std::uint32_t>(value) & static_cast<std::uint32_t>(limit - 1);
        case OperandKind::Count:
            if (value < 1 || value > limit) {
                return std::unexpected("count " + std::to_string(value) + " is outside 1.." +
                                       std::to_string(limit));
            }
            // With width 6, a count of 64 is stored as 63, and 0 is refused.
            return static_cast<std::uint32_t>(value - 1);
        case OperandKind::WordAddress:
            if (value < 0 || value % 4 != 0) {
                return std::unexpected("address " + std::to_string(value) +
                                       " is not a word address");
            }
            // The range check applies to the word index: with width 19, byte address 0x100 is
            // stored as 0x40, and any byte address at or above 2^21 fails.
            if ((value >> 2) >= limit) {
                return std::unexpected("address " + std::to_string(value) + " is out of range");
            }
            return static_cast<std::uint32_t>(value >> 2);
    }
    return std::unexpected("unknown operand kind");
}

// Each slice is masked, so it cannot spill into other fields. For sendoff's count 100, stored as
// 99, bits 0..5 (35) go to word bits 21..26 and bits 6..11 (1) go to bits 14..19.
std::uint32_t place_operand(const OperandSpec& desc, std::uint32_t stored) {
    std::uint32_t word = 0;
    for (const BitSlice& p : desc.slices) {
        const std::uint32_t mask = (std::uint32_t{1} << p.width) - 1;
        word |= ((stored >> p.from) & mask) << p.to;
    }
    return word;
}

}  // namespace qub
