/*
 * Turns a text table of register writes into records, and packs records into a binary image.
 * parse_config_table reads the text line by line, drops '#' comments and blank lines, and expects
 * exactly an offset and a value on each remaining line. It checks that the offset is word-aligned
 * and inside the window. It stops at the first bad line and returns that line's 1-based number
 * with a message. config_image writes an 8-byte magic header, a little-endian record count, and
 * then each record's offset and value as little-endian words.
 */
#include "vuq/sim/config_image.hpp"

#include <fmt/format.h>

#include <limits>

#include "hex_or_decimal.hpp"
#include "vuq/support/le.hpp"
#include "vuq/support/parse_number.hpp"

namespace vuq::sim {
namespace {

// The highest offset accepted; together with the alignment check, offsets run from 0 to 0x7FFFC in
// steps of 4.
constexpr u32 kLastRegister = 0x7FFFC;

// Strips spaces, tabs and carriage returns from both ends, so "\r\n" line endings are handled;
// text that is all blanks becomes empty.
std::string_view trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string_view::npos)
        return {};
    const auto last = text.find_last_not_of(" \t\r");
    return text.substr(first, last - first + 1);
}

std::expected<u32, std::string> parse_word(std::string_view text, std::string_view what) {
    auto value = parse_hex_or_decimal(text, std::numeric_limits<u32>::max());
    if (!value)
        return std::unexpected(fmt::format("{} '{}': {}", what, text, describe(value.error())));
    return static_cast<u32>(*value);
}

}  // namespace

std::expected<std::vector<ConfigRecord>, ConfigTableError> parse_config_table(
    std::string_view text) {
    std::vector<ConfigRecord> records;
    usize line_number = 0;
    // line_number also counts blank and comment lines, so an error names the line as it appears in
    // the source text; a last line with no newline is still parsed.
    while (!text.empty()) {
        ++line_number;
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (const auto hash = line.find('#'); hash != std::string_view::npos)
            line = line.substr(0, hash);
        line = trim(line);
        if (line.empty())
            continue;
        // The first blank ends the offset; the value is trimmed, so several blanks in between are
        // fine, but a blank left inside the value means a third token.
        const auto gap = line.find_first_of(" \t");
        if (gap == std::string_view::npos)
            return std::unexpected(ConfigTableError{line_number, "expected an offset and a value"});
        const std::string_view offset_text = line.substr(0, gap);
        const std::string_view value_text = trim(line.substr(gap));
        if (value_text.find_first_of(" \t") != std::string_view::npos)
            return std::unexpected(ConfigTableError{line_number, "extra text after the value"});
        auto offset = parse_word(offset_text, "offset");
        if (!offset)
            return std::unexpected(ConfigTableError{line_number, offset.error()});
        // Example: 0x1002 fails the alignment check and 0x80000 is past the last register.
        if (*offset % 4 != 0 || *offset > kLastRegister)
            return std::unexpected(ConfigTableError{
                line_number,
                fmt::format("offset 0x{:x} is not a register of the window", *offset)});
        auto value = parse_word(value_text, "value");
        if (!value)
            return std::unexpected(ConfigTableError{line_number, value.error()});
        // Duplicate offsets are kept, in table order.
        records.push_back({*offset, *value});
    }
    return records;
}

std::vector<u8> config_image(const std::vector<ConfigRecord>& records) {
    // Example: two records make 8 + 4 + 2 × 8 = 28 bytes.
    std::vector<u8> image{'V', 'U', 'Q', 'C', 'F', 'G', '1', '\0'};
    append_le32(image, static_cast<u32>(records.size()));
    for (const ConfigRecord& record : records) {
        append_le32(image, record.offset);
        append_le32(image, record.value);
    }
    return image;
}

}  // namespace vuq::sim
