#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace vuq {

// The text in double quotes as messages show a value: a double quote, a
// backslash and non-printable characters are escaped with a backslash
// ("\"", "\\", "\n", "\t", "\r", "\0", else "\u{7f}"). Valid UTF-8 is expected;
// any byte of a malformed sequence is shown as "\x" and two hex digits.
std::string quoted_text(std::string_view text);

// Outside bytes, such as a path, a word of the command line or a text of a
// file, as a message, log line or table shows them in its own text: every
// control character (C0, C1 and DEL) and every byte of a malformed sequence
// escaped as `quoted_text` escapes it, so that the line cannot be split,
// recoloured or forged by a terminal; every other character as it is. Its
// output is printable UTF-8, which it gives back unchanged.
std::string escape_controls(std::string_view text);

// A path as a message shows it: a path may hold any bytes, and a message is
// one line all the same.
inline std::string shown_path(const std::filesystem::path& path) {
    return escape_controls(path.native());
}

}  // namespace vuq
