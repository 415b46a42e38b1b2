#pragma once

// The tile instruction forms the assembler knows. Each form is a base word and
// a list of operands; each operand says how its value is checked and which bit
// slices of the word it fills. The assembler and the documentation in
// README.md follow this one table.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace qub {

enum class OperandKind : std::uint8_t {
    Register,     // m0..m15
    Unsigned,     // 0 .. 2^width - 1
    Signed,       // -2^(width-1) .. 2^(width-1) - 1, two's complement
    Count,        // 1 .. 2^width, stored minus one
    WordAddress,  // byte address, a multiple of 4, stored >> 2 below 2^width
};

// `width` bits of the stored value, starting at value bit `from`, go to word
// bits `to` and up.
struct BitSlice {
    unsigned from;
    unsigned width;
    unsigned to;
};

struct OperandSpec {
    OperandKind kind;
    unsigned width;
    std::vector<BitSlice> slices;
    // ELF relocation type used when the operand names a symbol; 0 means the
    // operand must be a constant.
    std::uint32_t relocation;
};

struct InstructionSpec {
    std::string_view mnemonic;
    std::uint32_t base;
    std::vector<OperandSpec> operands;
};

const std::vector<InstructionSpec>& instruction_table();
const InstructionSpec* find_instruction(std::string_view mnemonic);

// The stored value of an operand after its range check.
std::expected<std::uint32_t, std::string> check_operand(const OperandSpec& desc,
                                                        std::int64_t value);
// ORs a stored value into the word along the operand's slices.
std::uint32_t place_operand(const OperandSpec& desc, std::uint32_t stored);

// ELF relocation types the assembler emits.
inline constexpr std::uint32_t reloc_word = 4;      // whole 32-bit data word
inline constexpr std::uint32_t reloc_imm20 = 3;     // bits 0..19, the value itself
inline constexpr std::uint32_t reloc_target19 = 8;  // bits 0..18, the value >> 2

}  // namespace qub
