#include "vuq/support/quote.hpp"

#include <fmt/format.h>

#include "vuq/support/types.hpp"
#include "vuq/support/utf8.hpp"

namespace vuq {

namespace {

// The length of the UTF-8 sequence led by `lead`, 0 for a byte that cannot
// lead one.
usize sequence_length(u8 lead) {
    if (lead < 0x80)
        return 1;
    if ((lead & 0xE0) == 0xC0)
        return 2;
    if ((lead & 0xF0) == 0xE0)
        return 3;
    if ((lead & 0xF8) == 0xF0)
        return 4;
    return 0;
}

u32 decode(std::string_view sequence) {
    const auto byte = [&](usize i) { return static_cast<u32>(static_cast<u8>(sequence[i])); };
    switch (sequence.size()) {
        case 1:
            return byte(0);
        case 2:
            return (byte(0) & 0x1F) << 6 | (byte(1) & 0x3F);
        case 3:
            return (byte(0) & 0x0F) << 12 | (byte(1) & 0x3F) << 6 | (byte(2) & 0x3F);
        default:
            return (byte(0) & 0x07) << 18 | (byte(1) & 0x3F) << 12 | (byte(2) & 0x3F) << 6 |
                   (byte(3) & 0x3F);
    }
}

// C0 and C1 control characters and DEL have no printable form.
bool is_control(u32 code_point) {
    return code_point < 0x20 || (code_point >= 0x7F && code_point < 0xA0);
}

}  // namespace

std::string quoted_text(std::string_view text) {
    std::string out = "\"";
    usize at = 0;
    while (at < text.size()) {
        const u8 lead = static_cast<u8>(text[at]);
        usize length = sequence_length(lead);
        if (length == 0 || at + length > text.size()) {
            out += fmt::format("\\x{:02x}", lead);
            ++at;
            continue;
        }
        // An overlong form or a surrogate is as malformed as a missing
        // continuation byte: decoding it would show a character that the
        // bytes do not hold ("\xc0\x80" is not a NUL).
        if (!is_valid_utf8(text.substr(at, length))) {
            out += fmt::format("\\x{:02x}", lead);
            ++at;
            continue;
        }
        const std::string_view sequence = text.substr(at, length);
        const u32 code_point = decode(sequence);
        at += length;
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
