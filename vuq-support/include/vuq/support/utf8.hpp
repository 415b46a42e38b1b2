#pragma once

#include <string_view>

namespace vuq {

// Whether the bytes are well-formed UTF-8 (no overlong forms, surrogates or
// code points beyond U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

}  // namespace vuq
