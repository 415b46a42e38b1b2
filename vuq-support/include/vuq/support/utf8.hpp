#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "vuq/support/types.hpp"

namespace vuq {

// Whether the bytes are well-formed UTF-8 (no overlong forms, surrogates or
// code points beyond U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// One character and the number of bytes that encode it.
struct Utf8Character {
    u32 code_point;
    usize length;
};

// The character at the start of `bytes`, or nothing when they do not start
// with a well-formed sequence (by the rules of `is_valid_utf8`).
std::optional<Utf8Character> decode_utf8(std::string_view bytes);

}  // namespace vuq
