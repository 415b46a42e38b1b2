#include <gtest/gtest.h>

#include <string>

#include "vuq/support/quote.hpp"

namespace vuq {
namespace {

TEST(QuotedText, EscapesQuotesBackslashesAndControlCharacters) {
    const struct {
        std::string text;
        std::string expected;
    } cases[] = {
        {"", R"("")"},
        {"Phase", R"("Phase")"},
        {" phase", R"(" phase")"},
        {"a\"b\\c", R"("a\"b\\c")"},
        {"\n\r\t", R"("\n\r\t")"},
        {std::string("a\0b", 3), R"("a\0b")"},
        {"\x1b\x7f", R"("\u{1b}\u{7f}")"},
        {"gr\xc3\xa4ph", "\"gr\xc3\xa4ph\""},
        {"\xc2\x85", R"("\u{85}")"},
        {"\xff", R"("\xff")"},
        {"\xe2\x82", R"("\xe2\x82")"},
        // Overlong forms and surrogates are not characters either.
        {"\xc0\x80", R"("\xc0\x80")"},
        {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(quoted_text(c.text), c.expected) << c.expected;
}

TEST(EscapeControls, EscapesOnlyControlCharactersAndKeepsEveryOtherByte) {
    const struct {
        std::string text;
        std::string expected;
    } cases[] = {
        {"", ""},
        {"/tmp/gemm 256.pkg", "/tmp/gemm 256.pkg"},
        {"nodir\nFAKE LINE/x", R"(nodir\nFAKE LINE/x)"},
        {std::string("\r\t\0", 3), R"(\r\t\0)"},
        {"\x1b[31m\x7f", R"(\u{1b}[31m\u{7f})"},
        {"\xc2\x85", R"(\u{85})"},
        // Quotes and backslashes need no escape outside quotes; bytes that
        // are not UTF-8 stay the bytes of the path.
        {"a\"b\\c", "a\"b\\c"},
        {"gr\xc3\xa4ph \xff", "gr\xc3\xa4ph \xff"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(escape_controls(c.text), c.expected) << c.expected;
}

}  // namespace
}  // namespace vuq
