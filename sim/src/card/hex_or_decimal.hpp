#pragma once

// Numbers in the card's text inputs (device names, the configuration table):
// hexadecimal after "0x" or "0X", decimal otherwise. Callers word their own
// errors.

#include <expected>
#include <string_view>

#include "vuq/support/parse_number.hpp"

namespace vuq::sim {

inline std::expected<u64, ParseNumberError> parse_hex_or_decimal(std::string_view text, u64 limit) {
    const bool hex = text.starts_with("0x") || text.starts_with("0X");
    return parse_unsigned(hex ? text.substr(2) : text, hex ? 16 : 10, limit);
}

}  // namespace vuq::sim
