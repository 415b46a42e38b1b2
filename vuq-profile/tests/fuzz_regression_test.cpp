#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "command_inputs.hpp"
#include "profile_test_support.hpp"
#include "vuq/support/utf8.hpp"

namespace vuq::profile {
namespace {

namespace fs = std::filesystem;

using package::testing::MemoryFile;
using Problem = std::optional<std::string>;

// Where UTF-8 `text` holds a control character (C0, DEL or C1) but for the
// white space that `allowed` takes.
template <typename Allowed>
Problem control_problem(std::string_view text, Allowed allowed) {
    for (usize at = 0; at < text.size(); ++at) {
        const auto byte = static_cast<unsigned char>(text[at]);
        const bool c1 = byte == 0xc2 && static_cast<unsigned char>(text[at + 1]) < 0xa0;
        if (((byte < 0x20 && !allowed(text[at])) || byte == 0x7f || c1))
            return fmt::format("control character {:#04x} at byte {}",
                               c1 ? static_cast<unsigned char>(text[at + 1]) : byte, at);
    }
    return std::nullopt;
}

// Where `text` holds a bidirectional control (U+202A to U+202E, U+2066 to
// U+2069), which makes a terminal or a browser draw what follows reordered.
Problem bidi_problem(std::string_view text) {
    for (usize at = text.find("\xe2"); at != std::string_view::npos;
         at = text.find("\xe2", at + 1)) {
        const std::string_view next = text.substr(at + 1, 2);
        if ((next >= "\x80\xaa" && next <= "\x80\xae") ||
            (next >= "\x81\xa6" && next <= "\x81\xa9"))
            return fmt::format("bidirectional control at byte {}", at);
    }
    return std::nullopt;
}

// Whether `text` is lines for a terminal: UTF-8 without control characters
// but the line ends, each line ended.
Problem text_problem(std::string_view text) {
    if (!is_valid_utf8(text))
        return "not UTF-8";
    if (Problem control = control_problem(text, [](char c) { return c == '\n'; }))
        return control;
    if (!text.ends_with('\n'))
        return "no line end last";
    return std::nullopt;
}

// Whether a character reference (`&amp;`, `&#60;`, ...) starts at `at`.
bool reference_at(std::string_view xml, usize at) {
    const usize end = xml.find(';', at);
    if (end == std::string_view::npos)
        return false;
    const std::string_view name = xml.substr(at + 1, end - at - 1);
    if (name == "amp" || name == "lt" || name == "gt" || name == "quot" || name == "apos")
        return true;
    const bool hex = name.starts_with("#x");
    const std::string_view digits = name.substr(hex ? 2 : 1);
    return name.starts_with('#') && !digits.empty() &&
           digits.find_first_not_of(hex ? "0123456789abcdefABCDEF" : "0123456789") ==
               std::string_view::npos;
}

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// What keeps `xml` from being one well-formed XML element named `root` and a
// line end, with what the pictures use of XML: elements, attributes in double
// quotes, text and character references. None when nothing does.
Problem xml_problem(std::string_view xml, std::string_view root) {
    if (!is_valid_utf8(xml))
        return "not UTF-8";
    if (Problem control = control_problem(xml, is_space))
        return control;
    if (Problem bidi = bidi_problem(xml))
        return bidi;
    std::vector<std::string_view> open;
    bool root_closed = false;
    usize at = 0;
    const auto name_at = [&] {
        const usize end = std::min(xml.find_first_of(" \t\r\n/>=\"", at), xml.size());
        const std::string_view name = xml.substr(at, end - at);
        at = end;
        return name;
    };
    const auto skip_space = [&] {
        while (at < xml.size() && is_space(xml[at]))
            ++at;
    };
    while (at < xml.size()) {
        const char c = xml[at];
        if (c != '<') {
            if (c == '&' && !reference_at(xml, at))
                return fmt::format("a bare & at byte {}", at);
            if (open.empty() && !is_space(c))
                return fmt::format("text outside the root element at byte {}", at);
            ++at;
            continue;
        }
        if (root_closed)
            return fmt::format("a second root element at byte {}", at);
        const usize tag = at++;
        const bool closing = at < xml.size() && xml[at] == '/';
        at += closing ? 1 : 0;
        const std::string_view name = name_at();
        if (name.empty())
            return fmt::format("a tag without a name at byte {}", tag);
        if (closing) {
            if (open.empty() || open.back() != name)
                return fmt::format("</{}> at byte {} closes no open element", name, tag);
            open.pop_back();
            skip_space();
            if (at >= xml.size() || xml[at] != '>')
                return fmt::format("an unended closing tag at byte {}", tag);
            ++at;
            root_closed = open.empty();
            continue;
        }
        if (open.empty() && name != root)
            return fmt::format("the root element is <{}>, not <{}>", name, root);
        for (skip_space(); at < xml.size() && xml[at] != '>' && xml[at] != '/'; skip_space()) {
            if (name_at().empty() || at + 1 >= xml.size() || xml[at] != '=' || xml[at + 1] != '"')
                return fmt::format("an attribute not in double quotes in the tag at byte {}", tag);
            const usize value = at + 2;
            at = xml.find('"', value);
            if (at == std::string_view::npos)
                return fmt::format("an unended attribute in the tag at byte {}", tag);
            for (usize v = value; v < at; ++v) {
                if (xml[v] == '<' || (xml[v] == '&' && !reference_at(xml, v)))
                    return fmt::format("a bare {} in an attribute at byte {}", xml[v], v);
            }
            ++at;
        }
        const bool empty = at < xml.size() && xml[at] == '/';
        at += empty ? 1 : 0;
        if (at >= xml.size() || xml[at] != '>')
            return fmt::format("an unended tag at byte {}", tag);
        ++at;
        if (!empty)
            open.push_back(name);
        root_closed = open.empty();
    }
    if (!root_closed)
        return open.empty() ? "no root element" : fmt::format("<{}> is never closed", open.back());
    if (!xml.ends_with('\n'))
        return "no line end last";
    return std::nullopt;
}

Problem trace_problem(const std::string& text) {
    if (Problem problem = text_problem(text))
        return problem;
    if (!nlohmann::json::accept(text))
        return "not JSON";
    const nlohmann::json trace = nlohmann::json::parse(text);
    if (!trace.is_object() || !trace.contains("traceEvents") || !trace["traceEvents"].is_array())
        return "no list of trace events";
    for (const nlohmann::json& event : trace["traceEvents"]) {
        if (!event.is_object() || !event.contains("ph"))
            return "an event without its type: " + event.dump();
    }
    return std::nullopt;
}

// A table, unlike the trace's JSON, shows every text in the order of its
// bytes.
Problem table_problem(const std::string& text, std::string_view kind) {
    if (!text.starts_with(fmt::format("{} {}: ", kind, fuzz::shown_name)))
        return fmt::format("the first line does not name the {}", kind);
    if (Problem bidi = bidi_problem(text))
        return bidi;
    return text_problem(text);
}

// By the regression inputs' names, the reader of their kind refuses them.
bool named_refused(std::string_view name) {
    for (const std::string_view refused : {"invalid-", "capnp-", "utf8-", "unknown-"}) {
        if (name.starts_with(refused))
            return true;
    }
    return false;
}

// The profile fuzzers' regression inputs, and the file that once made the
// timeline walk a narrow start-up in the whole run's tick step, run through
// every command as the command fuzzer runs them, each read as a cycle profile
// and as a memory profile: each comes to an answer, the reader's refusal or
// output that is well formed. The reader of an input's own kind refuses it
// exactly when its name says so, so the outputs of every accepted input are
// checked.
TEST(CommandFuzzing, EveryRegressionInputComesToAnAnswer) {
    usize checked = 0;
    for (const std::string_view kind : {"cycle-profile", "memory-profile"}) {
        for (const auto& entry :
             fs::directory_iterator(fs::path(VUQ_PROFILE_FUZZ_REGRESSIONS) / kind)) {
            const std::string name = entry.path().filename().string();
            SCOPED_TRACE(entry.path().string());
            std::ifstream in(entry.path(), std::ios::binary);
            const std::vector<u8> bytes(std::istreambuf_iterator<char>(in), {});
            const MemoryFile summary, trace, timeline, to_scale, memory_table, memory_svg;
            const fuzz::CommandOutputs out{.summary = summary.fd(),
                                           .trace = trace.fd(),
                                           .timeline = timeline.fd(),
                                           .timeline_to_scale = to_scale.fd(),
                                           .memory_table = memory_table.fd(),
                                           .memory_svg = memory_svg.fd()};
            const auto cycle = fuzz::run_cycle_commands(bytes, out);
            const auto memory = fuzz::run_memory_commands(bytes, out);
            EXPECT_EQ((kind == "cycle-profile" ? cycle : memory).has_value(), !named_refused(name));
            if (cycle) {
                EXPECT_EQ(table_problem(summary.text(), "cycle profile"), std::nullopt);
                EXPECT_EQ(trace_problem(trace.text()), std::nullopt);
                EXPECT_EQ(xml_problem(timeline.text(), "svg"), std::nullopt);
                EXPECT_EQ(xml_problem(to_scale.text(), "svg"), std::nullopt);
            }
            if (memory) {
                EXPECT_EQ(table_problem(memory_table.text(), "memory profile"), std::nullopt);
                EXPECT_EQ(xml_problem(memory_svg.text(), "svg"), std::nullopt);
            }
            ++checked;
        }
    }
    EXPECT_GT(checked, 0u);
}

}  // namespace
}  // namespace vuq::profile
