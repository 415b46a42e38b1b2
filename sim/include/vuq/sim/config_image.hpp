#pragma once

// The configuration image of the simulated card, built at build time from a
// text table: one register write per line, "offset value", with '#' starting a
// comment. The image is "VUQCFG1\0", a u32 record count and the (offset, value)
// pairs, all little-endian, in table order.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "vuq/support/types.hpp"

namespace vuq::sim {

struct ConfigRecord {
    u32 offset = 0;
    u32 value = 0;
    bool operator==(const ConfigRecord&) const = default;
};

// A fault in the table, with its 1-based line number.
struct ConfigTableError {
    usize line = 0;
    std::string message;
};

// The records of a table. Numbers are decimal, or hexadecimal after "0x"; an
// offset must be a multiple of 4 and at most 0x7FFFC, as the card's register
// window takes it.
std::expected<std::vector<ConfigRecord>, ConfigTableError> parse_config_table(
    std::string_view text);

// The image bytes of `records`.
std::vector<u8> config_image(const std::vector<ConfigRecord>& records);

}  // namespace vuq::sim
