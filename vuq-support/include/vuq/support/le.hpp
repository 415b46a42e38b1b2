/*
 * Reads and writes 16-, 32- and 64-bit unsigned values as little-endian bytes, at an offset in a
 * span or appended to a vector. The 64-bit forms are two 32-bit halves, low half first, so their
 * bounds checks come from the 32-bit ones.
 */
#pragma once

// Explicit little-endian loads and stores. Callers check bounds; an access
// beyond the span is a bug and asserts.

#include <cassert>
#include <span>
#include <vector>

#include "vuq/support/types.hpp"

namespace vuq {

constexpr u16 load_le16(std::span<const u8> b, usize at) {
    assert(at + 2 <= b.size());
    // The bytes promote to int, so the shift keeps every bit before the cast back: bytes 0x34,
    // 0x12 give 0x1234.
    return static_cast<u16>(b[at] | b[at + 1] << 8);
}

constexpr u32 load_le32(std::span<const u8> b, usize at) {
    assert(at + 4 <= b.size());
    // Each byte is widened to u32 before shifting, so a byte of 0x80 or more shifted by 24 cannot
    // overflow int.
    return u32{b[at]} | u32{b[at + 1]} << 8 | u32{b[at + 2]} << 16 | u32{b[at + 3]} << 24;
}

constexpr u64 load_le64(std::span<const u8> b, usize at) {
    // No assert of its own: the high half's load checks at + 8 against the size.
    return u64{load_le32(b, at)} | u64{load_le32(b, at + 4)} << 32;
}

constexpr void store_le16(std::span<u8> b, usize at, u16 v) {
    assert(at + 2 <= b.size());
    b[at] = static_cast<u8>(v);
    b[at + 1] = static_cast<u8>(v >> 8);
}

constexpr void store_le32(std::span<u8> b, usize at, u32 v) {
    assert(at + 4 <= b.size());
    for (usize i = 0; i < 4; ++i)
        b[at + i] = static_cast<u8>(v >> (8 * i));
}

constexpr void store_le64(std::span<u8> b, usize at, u64 v) {
    store_le32(b, at, static_cast<u32>(v));
    store_le32(b, at + 4, static_cast<u32>(v >> 32));
}

inline void append_le16(std::vector<u8>& out, u16 v) {
    out.push_back(static_cast<u8>(v));
    out.push_back(static_cast<u8>(v >> 8));
}

inline void append_le32(std::vector<u8>& out, u32 v) {
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<u8>(v >> (8 * i)));
}

inline void append_le64(std::vector<u8>& out, u64 v) {
    append_le32(out, static_cast<u32>(v));
    append_le32(out, static_cast<u32>(v >> 32));
}

// Instruction words as they lie in tile memory.
inline std::vector<u8> words_to_le_bytes(std::span<const u32> words) {
    std::vector<u8> out;
    // Four bytes per word, so the appends never reallocate.
    out.reserve(words.size() * 4);
    for (u32 w : words)
        append_le32(out, w);
    return out;
}

}  // namespace vuq
