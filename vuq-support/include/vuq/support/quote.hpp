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

// Outside bytes as a line shows them where texts must be told apart: as
// `escape_controls` shows them, and besides a backslash escaped ("\\") and
// every bidirectional control ("\u{202e}"), so that no two texts show alike
// and none makes a terminal draw the rest of its line reordered. Unlike
// `escape_controls`, it does not keep its own output as it is: a text is
// shown once, where it joins the line.
std::string shown_text(std::string_view text);

// A word of the command line, or a file's name, as a message names it: as
// `shown_text` shows it, and quoted as a shell would need it when it is
// empty or holds a space or a quote (`'a b'`, `''`, `"''"`), so that no word
// reads as another, or as two.
std::string shown_word(std::string_view word);

// A name from a file or the command line as a table or a picture shows it:
// as `shown_text` shows it, and quoted as `shown_word` quotes when it is
// empty, begins or ends with a space or holds a quote, so that its ends can
// be seen where a column pads it and no two names show alike.
std::string shown_name(std::string_view name);

// A name as `shown_name` shows it, in a column where `taken`, a text of the
// table's own such as the label of a total row, is shown too: quoted besides
// when it would show as that text.
std::string shown_name(std::string_view name, std::string_view taken);

// A path as a message or a log line shows it: a path may hold any bytes,
// and a line is one line all the same, on which no two paths show alike.
inline std::string shown_path(const std::filesystem::path& path) {
    return shown_text(path.native());
}

}  // namespace vuq
