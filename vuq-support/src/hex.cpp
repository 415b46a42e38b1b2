/*
 * Formats values as lowercase hex: two digits per byte, high nibble first, so {0x0f, 0xa0} gives
 * "0fa0"; addresses get "0x" and no padding.
 */
#include "vuq/support/hex.hpp"

#include <fmt/format.h>

namespace vuq {

std::string hex_bytes(std::span<const u8> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (u8 b : bytes) {
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 0xF]);
    }
    return out;
}

std::string hex_address(u64 value) {
    return fmt::format("0x{:x}", value);
}

}  // namespace vuq
