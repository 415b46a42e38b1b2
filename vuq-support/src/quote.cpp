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

}  // namespace

std::string quoted_text(std::string_view text) {
    std::string out = "\"";
    usize at = 0;
    while (at < text.size()) {
        // A malformed sequence, an overlong form or a surrogate shows its
        // lead byte: decoding it would show a character that the bytes do not
        // hold ("\xc0\x80" is not a NUL).
        const auto character = decode_utf8(text.substr(at));
        if (!character) {
            out += fmt::format("\\x{:02x}", static_cast<u8>(text[at]));
            ++at;
            continue;
        }
        const std::string_view sequence = text.substr(at, character->length);
        const u32 code_point = character->code_point;
        at += character->length;
        switch (code_point) {
            case '"':
                out += "\\\"";
                continue;
            case '\\':
                out += "\\\\";
                continue;
            case '\n':
                out += "\\n";
                continue;
            case '\r':
                out += "\\r";
                continue;
            case '\t':
                out += "\\t";
                continue;
            case '\0':
                out += "\\0";
                continue;
            default:
                break;
        }
        if (is_control(code_point))
            out += fmt::format("\\u{{{:x}}}", code_point);
        else
            out += sequence;
    }
    out += '"';
    return out;
}

}  // namespace vuq
