/*
 * Decodes one UTF-8 character from the front of a byte view and rejects truncated, malformed,
 * overlong, surrogate and out-of-range sequences. is_valid_utf8 walks a view by repeated decoding.
 */
#include "vuq/support/utf8.hpp"

namespace vuq {

std::optional<Utf8Character> decode_utf8(std::string_view bytes) {
    if (bytes.empty())
        return std::nullopt;
    const u8 lead = static_cast<u8>(bytes[0]);
    if (lead < 0x80)
        return Utf8Character{lead, 1};
    usize length;
    u32 code_point;
    if ((lead & 0xE0) == 0xC0) {
        length = 2;
        code_point = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3;
        code_point = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4;
        code_point = lead & 0x07;
    } else {
        return std::nullopt;
    }
    if (length > bytes.size())
        return std::nullopt;
    // Each continuation byte adds six bits: E2 82 AC gives (2 << 6 | 2) << 6 | 0x2C = 0x20AC.
    for (usize k = 1; k < length; ++k) {
        const u8 continuation = static_cast<u8>(bytes[k]);
        if ((continuation & 0xC0) != 0x80)
            return std::nullopt;
        code_point = code_point << 6 | (continuation & 0x3F);
    }
    // The smallest code point that each length may hold, indexed by length; anything below it is
    // overlong, so C0 80 decodes to 0, which is under 0x80.
    static constexpr u32 min_for_length[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code_point < min_for_length[length] || code_point > 0x10FFFF ||
        (code_point >= 0xD800 && code_point <= 0xDFFF)) {
        return std::nullopt;
    }
    return Utf8Character{code_point, length};
}

bool is_valid_utf8(std::string_view bytes) {
    while (!bytes.empty()) {
        const auto character = decode_utf8(bytes);
        if (!character)
            return false;
        bytes.remove_prefix(character->length);
    }
    return true;
}

}  // namespace vuq
