#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "assembler.hpp"

namespace qub {

inline constexpr std::uint16_t machine_vuq = 0xF8;

// A relocatable ELF32 little-endian object: the module's sections, one RELA
// section per section with relocations, then the symbol table and its string
// tables. Local labels stay out of the symbol table; references to them go
// through the section symbol with the label's offset in the addend.
std::vector<std::uint8_t> write_object(const Module& module, const std::string& source_name);

// An executable ELF32 little-endian file with one load segment at `address`.
std::vector<std::uint8_t> write_executable(const std::vector<std::uint8_t>& segment,
                                           std::uint32_t address);

}  // namespace qub
