#pragma once

// Unsigned integers read from configuration text. Stricter than strtoull:
// nothing is skipped or wrapped, so "12 ", " 12", "-1" and "0x1f" (in base
// 10) are refused rather than read as something else. One leading '+' is
// allowed; letters are digits in either case.

#include <concepts>
#include <expected>
#include <limits>
#include <string_view>

#include "vuq/support/types.hpp"

namespace vuq {

enum class ParseNumberError : u8 {
    Empty,         // no text at all
    InvalidDigit,  // a character that is not a digit of the radix (a lone '+' too)
    TooLarge,      // beyond the largest value of the type
};

// "empty number", "invalid digit" or "number too large".
std::string_view describe(ParseNumberError error);

// The number written in `text` in `radix` (2..36), if it is at most `limit`.
// The text is read left to right and its first fault decides the error.
std::expected<u64, ParseNumberError> parse_unsigned(std::string_view text, u32 radix, u64 limit);

template <std::unsigned_integral T>
std::expected<T, ParseNumberError> parse_unsigned(std::string_view text, u32 radix = 10) {
    auto value = parse_unsigned(text, radix, std::numeric_limits<T>::max());
    if (!value)
        return std::unexpected(value.error());
    return static_cast<T>(*value);
}

}  // namespace vuq
