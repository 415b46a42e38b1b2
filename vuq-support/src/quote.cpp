#include "vuq/support/quote.hpp"

#include <fmt/format.h>

#include "vuq/support/types.hpp"
#include "vuq/support/utf8.hpp"

namespace vuq {

namespace {

// C0 and C1 control characters and DEL have no printable form.
bool is_control(u32 code_point) {
    return code_point < 0x20 || (code_point >= 0x7F && code_point < 0xA0);
}

// The embeddings, overrides and isolates of bidirectional text (LRE, RLE,
// PDF, LRO, RLO; LRI, RLI, FSI, PDI): a terminal that follows them draws the
// rest of its line in another order than the bytes come.
bool is_bidi_control(u32 code_point) {
    return (code_point >= 0x202A && code_point <= 0x202E) ||
           (code_point >= 0x2066 && code_point <= 0x2069);
}

void append_control(std::string& out, u32 code_point) {
    switch (code_point) {
        case '\n':
            out += "\\n";
            return;
        case '\r':
            out += "\\r";
            return;
        case '\t':
            out += "\\t";
            return;
        case '\0':
            out += "\\0";
            return;
        default:
            out += fmt::format("\\u{{{:x}}}", code_point);
    }
}

// Appends `text` with its control characters, the characters that `hidden`
// picks, and the bytes of its malformed sequences escaped, and a backslash
// before each other character that `escaped` picks.
template <typename Hidden, typename Escaped>
void append_escaped(std::string& out, std::string_view text, Hidden hidden, Escaped escaped) {
    usize at = 0;
    while (at < text.size()) {
        // A malformed sequence, an overlong form or a surrogate is taken a
        // byte at a time: decoding it would show a character that the bytes
        // do not hold ("\xc0\x80" is not a NUL).
        const auto character = decode_utf8(text.substr(at));
        if (!character) {
            out += fmt::format("\\x{:02x}", static_cast<u8>(text[at]));
            ++at;
            continue;
        }
        const std::string_view sequence = text.substr(at, character->length);
        const u32 code_point = character->code_point;
        at += character->length;
        if (is_control(code_point) || hidden(code_point))
            append_control(out, code_point);
        else if (escaped(code_point))
            out.append("\\").append(sequence);
        else
            out += sequence;
    }
}

// No character beyond those `append_escaped` always escapes.
constexpr auto none = [](u32) { return false; };

// Shown text between the quotes a shell reads back as that text: single
// quotes; double quotes around one that holds a single quote and nothing a
// shell expands between double quotes; else single quotes, each single quote
// in it written '\''.
std::string shell_quoted(std::string_view shown) {
    if (shown.find('\'') == std::string_view::npos)
        return fmt::format("'{}'", shown);
    if (shown.find_first_of("\"$`\\") == std::string_view::npos)
        return fmt::format("\"{}\"", shown);
    std::string out = "'";
    for (const char c : shown)
        out += c == '\'' ? std::string_view("'\\''") : std::string_view(&c, 1);
    out += '\'';
    return out;
}

// `text` as `shown_text` shows it, quoted when `reads_as_another` says the
// shown text would read as another, or holds a quote.
template <typename Test>
std::string shown_and_quoted(std::string_view text, Test reads_as_another) {
    std::string shown = shown_text(text);
    if (shown.empty() || reads_as_another(std::string_view(shown)) ||
        shown.find_first_of("'\"") != std::string::npos)
        return shell_quoted(shown);
    return shown;
}

}  // namespace

std::string quoted_text(std::string_view text) {
    std::string out = "\"";
    append_escaped(out, text, none,
                   [](u32 code_point) { return code_point == '"' || code_point == '\\'; });
    out += '"';
    return out;
}

std::string escape_controls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    append_escaped(out, text, none, none);
    return out;
}

std::string shown_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    append_escaped(out, text, is_bidi_control, [](u32 code_point) { return code_point == '\\'; });
    return out;
}

std::string shown_word(std::string_view word) {
    return shown_and_quoted(
        word, [](std::string_view shown) { return shown.find(' ') != std::string_view::npos; });
}

std::string shown_name(std::string_view name) {
    return shown_name(name, {});
}

std::string shown_name(std::string_view name, std::string_view taken) {
    return shown_and_quoted(name, [taken](std::string_view shown) {
        return shown.starts_with(' ') || shown.ends_with(' ') || (!taken.empty() && shown == taken);
    });
}

}  // namespace vuq
