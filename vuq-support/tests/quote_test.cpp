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

TEST(EscapeControls, EscapesControlCharactersAndMalformedBytesAndKeepsEveryOtherCharacter) {
    const struct {
        std::string text;
        std::string expected;
    } cases[] = {
        {"", ""},
        {"/tmp/gemm 256.pkg", "/tmp/gemm 256.pkg"},
        {"nodir\nFAKE LINE/x", R"(nodir\nFAKE LINE/x)"},
        {std::string("\r\t\0", 3), R"(\r\t\0)"},
        {"\x1b[31m\x7f", R"(\u{1b}[31m\u{7f})"},
        {"\xc2\x85\xc2\x9b", R"(\u{85}\u{9b})"},
        // Quotes and backslashes need no escape outside quotes.
        {"a\"b\\c", "a\"b\\c"},
        {"gr\xc3\xa4ph \xe2\x82\xac", "gr\xc3\xa4ph \xe2\x82\xac"},
        // A byte that no sequence holds, such as the 8-bit control sequence
        // introducer 9b, reaches a terminal only as an escape.
        {"\xff\x9b", R"(\xff\x9b)"},
        {"gr\xc3\xa4ph \xff", "gr\xc3\xa4ph \\xff"},
        {"\xe2\x82", R"(\xe2\x82)"},
        {"\xc0\x80", R"(\xc0\x80)"},
        {"\xed\xa0\x80", R"(\xed\xa0\x80)"},
    };
    for (const auto& c : cases) {
        const std::string shown = escape_controls(c.text);
        EXPECT_EQ(shown, c.expected) << c.expected;
        // What it shows is printable UTF-8, which it keeps as it is.
        EXPECT_EQ(escape_controls(shown), shown) << c.expected;
    }
}

TEST(ShownText, EscapesBackslashesAndBidirectionalControlsBesidesControlCharacters) {
    const struct {
        std::string text;
        std::string expected;
    } cases[] = {
        {"", ""},
        {"/tmp/gemm 256.pkg", "/tmp/gemm 256.pkg"},
        // A backslash and an n, and a line break, show apart.
        {"a\\nb", R"(a\\nb)"},
        {"a\nb", R"(a\nb)"},
        {"a\"b", "a\"b"},
        {"\x1b[31m\xc2\x9b\xff", R"(\u{1b}[31m\u{9b}\xff)"},
        // LRE to RLO, and LRI to PDI.
        {"\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad\xe2\x80\xae",
         R"(\u{202a}\u{202b}\u{202c}\u{202d}\u{202e})"},
        {"\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9", R"(\u{2066}\u{2067}\u{2068}\u{2069})"},
        {"gemm\xe2\x80\xae"
         "fdp.exe",
         R"(gemm\u{202e}fdp.exe)"},
        // Their neighbours U+2029, U+202F, U+2065 and U+206A are shown as they are.
        {"\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa",
         "\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa"},
        {"gr\xc3\xa4ph", "gr\xc3\xa4ph"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(shown_text(c.text), c.expected) << c.expected;
}

// A word as a message names it and a name as a table shows it: shown text,
// quoted as a shell would need it where it could read as another. A shell
// reads each quoted form back as the shown text.
TEST(ShownWordAndName, QuoteWhatWouldReadAsAnother) {
    const struct {
        std::string text;
        std::string word;
        std::string name;
    } cases[] = {
        {"", "''", "''"},
        {"gemm", "gemm", "gemm"},
        {"a\\nb", R"(a\\nb)", R"(a\\nb)"},
        {"a\nb", R"(a\nb)", R"(a\nb)"},
        // Spaces: any in a word, where words stand apart by spaces; only at
        // the ends of a name, where a column pads it.
        {"a b", "'a b'", "a b"},
        {"gemm ", "'gemm '", "'gemm '"},
        {" gemm", "' gemm'", "' gemm'"},
        {"x\t", R"(x\t)", R"(x\t)"},
        // Quotes: in double quotes where that is enough, else each single
        // quote ends the quotes, is escaped and opens them again.
        {"''", R"("''")", R"("''")"},
        {"it's", R"("it's")", R"("it's")"},
        {"say \"x\"", R"('say "x"')", R"('say "x"')"},
        {"a'b\"c", R"('a'\''b"c')", R"('a'\''b"c')"},
        {"it's $HOME", R"('it'\''s $HOME')", R"('it'\''s $HOME')"},
        {"it's \\", R"('it'\''s \\')", R"('it'\''s \\')"},
        // The escapes come first: what is quoted is the shown text.
        {"\xe2\x80\xae x", R"('\u{202e} x')", R"(\u{202e} x)"},
        {"\xff ", R"('\xff ')", R"('\xff ')"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(shown_word(c.text), c.word) << c.word;
        EXPECT_EQ(shown_name(c.text), c.name) << c.name;
    }
}

TEST(ShownName, QuotedWhereItWouldShowAsATextOfTheTable) {
    const struct {
        std::string name;
        std::string shown;
    } cases[] = {
        {"total", "'total'"}, {"total ", "'total '"}, {"totals", "totals"}, {"Total", "Total"},
        {"", "''"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(shown_name(c.name, "total"), c.shown) << c.shown;
}

}  // namespace
}  // namespace vuq
