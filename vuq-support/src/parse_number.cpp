/*
 * Parses unsigned numbers in radix 2 to 36, with one optional leading '+', digit by digit into a
 * u64 that is checked against a caller's limit, and gives each ParseNumberError a short message.
 * The first fault found decides the error.
 */
#include "vuq/support/parse_number.hpp"

#include <cassert>
#include <optional>

#include "vuq/support/checked.hpp"

namespace vuq {

namespace {

// Letters of either case count from 10, so 'F' is 15; a digit not below the radix, such as '9' in
// radix 8, is invalid.
std::optional<u32> digit_value(char c, u32 radix) {
    u32 value = 0;
    if (c >= '0' && c <= '9')
        value = static_cast<u32>(c - '0');
    else if (c >= 'a' && c <= 'z')
        value = static_cast<u32>(c - 'a') + 10;
    else if (c >= 'A' && c <= 'Z')
        value = static_cast<u32>(c - 'A') + 10;
    else
        return std::nullopt;
    if (value >= radix)
        return std::nullopt;
    return value;
}

}  // namespace

std::string_view describe(ParseNumberError error) {
    switch (error) {
        case ParseNumberError::Empty:
            return "empty number";
        case ParseNumberError::InvalidDigit:
            return "invalid digit";
        case ParseNumberError::TooLarge:
            return "number too large";
    }
    // Reached only for a value outside the three enumerators.
    return "invalid digit";
}

std::expected<u64, ParseNumberError> parse_unsigned(std::string_view text, u32 radix, u64 limit) {
    assert(radix >= 2 && radix <= 36);
    if (text.empty())
        return std::unexpected(ParseNumberError::Empty);
    std::string_view digits = text;
    if (digits.front() == '+')
        digits.remove_prefix(1);
    // A sign with nothing after it is a stray character, not an empty number.
    if (digits.empty())
        return std::unexpected(ParseNumberError::InvalidDigit);

    u64 value = 0;
    for (char c : digits) {
        const auto digit = digit_value(c, radix);
        if (!digit)
            return std::unexpected(ParseNumberError::InvalidDigit);
        // Overflow of u64 and going past `limit` both report TooLarge before later characters are
        // seen: with limit 255, "999z" stops at 999, not at 'z'.
        const auto shifted = checked_mul<u64>(value, radix);
        const auto next = shifted ? checked_add<u64>(*shifted, *digit) : std::nullopt;
        if (!next || *next > limit)
            return std::unexpected(ParseNumberError::TooLarge);
        value = *next;
    }
    return value;
}

}  // namespace vuq
