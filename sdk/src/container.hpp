#pragma once

// The ".gp" container: the magic "QUBGP\0\1\0", a 32-bit record count, then
// records of a 4-byte tag, a 32-bit length and that many bytes (all numbers
// little-endian). Tags: "TRGT" the target name, "OBJ\0" the ELF object,
// "META" the metadata JSON.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace qub {

struct Container {
    std::string target;
    std::vector<std::uint8_t> object;
    std::string metadata;
};

std::vector<std::uint8_t> write_container(const Container& container);
std::expected<Container, std::string> read_container(const std::vector<std::uint8_t>& bytes);

}  // namespace qub
