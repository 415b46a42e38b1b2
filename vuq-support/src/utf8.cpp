#include "vuq/support/utf8.hpp"

#include "vuq/support/types.hpp"

namespace vuq {

bool is_valid_utf8(std::string_view bytes) {
    usize i = 0;
    const usize n = bytes.size();
    auto at = [&](usize k) { return static_cast<u8>(bytes[k]); };
    while (i < n) {
        u8 c = at(i);
        if (c < 0x80) {
            ++i;
            continue;
        }
        usize len;
        u32 cp;
        if ((c & 0xE0) == 0xC0) {
            len = 2;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (i + len > n)
            return false;
        for (usize k = 1; k < len; ++k) {
            u8 cc = at(i + k);
            if ((cc & 0xC0) != 0x80)
                return false;
            cp = cp << 6 | (cc & 0x3F);
        }
        static constexpr u32 min_for_len[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < min_for_len[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
            return false;
        }
        i += len;
    }
    return true;
}

}  // namespace vuq
