#pragma once

#include <string>
#include <string_view>

namespace vuq {

// The text in double quotes as messages show a value: a double quote, a
// backslash and non-printable characters are escaped with a backslash
// ("\"", "\\", "\n", "\t", "\r", "\0", else "\u{7f}"). Valid UTF-8 is expected;
// any byte of a malformed sequence is shown as "\x" and two hex digits.
std::string quoted_text(std::string_view text);

}  // namespace vuq
