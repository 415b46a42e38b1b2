/*
 * Checks parse_unsigned against a table of texts, each with a radix and an expected value or
 * error, and then checks its typed form, where the target type's maximum is the bound. Errors
 * follow the order of reading: an empty text is Empty, a character outside the radix is
 * InvalidDigit, and a value past the bound is TooLarge, whichever comes first.
 */
#include <gtest/gtest.h>

#include <string>

#include "vuq/support/parse_number.hpp"

namespace vuq {
namespace {

using Expected = std::expected<u64, ParseNumberError>;

TEST(ParseUnsigned, ReadsDigitsOfTheRadixWithOneOptionalPlus) {
    const struct {
        std::string text;
        // Letters serve as digits above 9 in either case, so "1fF" in radix 16 gives 0x1FF.
        u32 radix;
        Expected expected;
    } cases[] = {
        {"0", 10, 0},
        {"+512", 10, 512},
        {"007", 10, 7},
        {"18446744073709551615", 10, 0xFFFF'FFFF'FFFF'FFFF},
        {"1fF", 16, 0x1FF},
        {"+ffffffffffffffff", 16, 0xFFFF'FFFF'FFFF'FFFF},
        {"", 10, std::unexpected(ParseNumberError::Empty)},
        {"+", 10, std::unexpected(ParseNumberError::InvalidDigit)},
        {"++1", 10, std::unexpected(ParseNumberError::InvalidDigit)},
        {"-1", 10, std::unexpected(ParseNumberError::InvalidDigit)},
        {" 1", 10, std::unexpected(ParseNumberError::InvalidDigit)},
        {"1 ", 10, std::unexpected(ParseNumberError::InvalidDigit)},
        {"1_000", 10, std::unexpected(ParseNumberError::InvalidDigit)},
        {"0x10", 10, std::unexpected(ParseNumberError::InvalidDigit)},
        {"1g", 16, std::unexpected(ParseNumberError::InvalidDigit)},
        {"18446744073709551616", 10, std::unexpected(ParseNumberError::TooLarge)},
        {"10000000000000000", 16, std::unexpected(ParseNumberError::TooLarge)},
        // Read left to right: the overflow comes before the stray character.
        {"99999999999999999999x", 10, std::unexpected(ParseNumberError::TooLarge)},
        {"x99999999999999999999", 10, std::unexpected(ParseNumberError::InvalidDigit)},
    };
    // The third argument is the largest u64, so only values past 2^64 - 1 are TooLarge; a failing
    // check prints its text.
    for (const auto& c : cases)
        EXPECT_EQ(parse_unsigned(c.text, c.radix, 0xFFFF'FFFF'FFFF'FFFF), c.expected) << c.text;
}

TEST(ParseUnsigned, RefusesValuesBeyondTheNarrowerType) {
    EXPECT_EQ(parse_unsigned<u16>("65535"), u16{65535});
    // 65536 is one past u16's maximum, so with no bound given the type alone refuses it.
    EXPECT_EQ(parse_unsigned<u16>("65536"), std::unexpected(ParseNumberError::TooLarge));
    EXPECT_EQ(parse_unsigned<u8>("ff", 16), u8{255});
    // "100" in radix 16 is 256, one past u8's 255.
    EXPECT_EQ(parse_unsigned<u8>("100", 16), std::unexpected(ParseNumberError::TooLarge));
}

}  // namespace
}  // namespace vuq
