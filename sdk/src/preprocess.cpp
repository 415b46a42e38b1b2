/*
 * Runs a C-style preprocessor over assembly source one line at a time. Each input line yields
 * exactly one output line, and that line is blank for directives and for lines in skipped regions,
 * so output line N always comes from source line N. Conditionals are kept on a stack of
 * Conditional records. #if text has its defines replaced and is then evaluated by
 * evaluate_constant. Ordinary lines have their comments removed and their defined names replaced
 * by substitute.
 */
#include <cctype>
#include <cstdlib>

#include "assembler.hpp"
#include "expression.hpp"
#include "util.hpp"

namespace qub {

namespace {

bool ident_start(char c) {
    return std::isalpha(static_cast<unsigned char>(c)) || c == '_';
}
bool ident_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

// Replaces defined identifiers, again in the replacement, to a fixed depth so
// that a define that names itself cannot loop.
std::string substitute(std::string_view line, const Defines& defines, int depth = 0) {
    std::string out;
    for (std::size_t i = 0; i < line.size();) {
        // Only whole names are replaced: not the tail of ".x" or "$x".
        if (ident_start(line[i]) && (i == 0 || !is_name_char(line[i - 1]))) {
            std::size_t j = i;
            while (j < line.size() && ident_char(line[j]))
                ++j;
            // Names are read with ident_char, so '.' or '$' ends a name: in 'x.y' only x can be
            // replaced.
            const std::string name(line.substr(i, j - i));
            auto found = defines.find(name);
            if (found != defines.end() && depth < 16) {
                out += substitute(found->second, defines, depth + 1);
            } else {
                out += name;
            }
            i = j;
        } else {
            out += line[i++];
        }
    }
    return out;
}

// Removes a trailing comment (";" or "//").
std::string_view strip_comment(std::string_view line) {
    // A ';' or '//' anywhere ends the line, even inside quotes.
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] == ';')
            return line.substr(0, i);
        if (line[i] == '/' && i + 1 < line.size() && line[i + 1] == '/')
            return line.substr(0, i);
    }
    return line;
}

struct Conditional {
    // parent_active lets #else turn a branch on only when the enclosing region is active.
    bool parent_active;
    bool taken;   // some branch of this #if was already active
    bool active;  // the current branch is active
    bool seen_else;
};

}  // namespace

std::expected<std::string, Diagnostic> preprocess(std::string_view source, Defines defines) {
    std::string out;
    std::vector<Conditional> stack;
    std::size_t line_number = 0;
    // The top record already includes its parents through parent_active, so checking it alone is
    // enough.
    auto active = [&] { return stack.empty() || stack.back().active; };
    auto fail = [&](const std::string& message) -> std::unexpected<Diagnostic> {
        return std::unexpected("line " + std::to_string(line_number) + ": " + message);
    };
    while (!source.empty()) {
        ++line_number;
        const auto end = source.find('\n');
        std::string_view line = source.substr(0, end);
        // A last line without '\n' is still processed, and a trailing '\n' does not add an empty
        // line.
        source = end == std::string_view::npos ? std::string_view{} : source.substr(end + 1);
        line = strip_comment(line);
        const std::string text = trim(line);
        if (!text.starts_with('#')) {
            if (active())
                out += substitute(line, defines);
            out += '\n';
            continue;
        }
        out += '\n';
        const std::string body = trim(std::string_view(text).substr(1));
        const auto space = body.find_first_of(" \t");
        const std::string directive = body.substr(0, space);
        const std::string rest = space == std::string::npos ? "" : trim(body.substr(space));
        if (directive == "ifdef" || directive == "ifndef") {
            const bool defined = defines.contains(rest);
            const bool cond = directive == "ifdef" ? defined : !defined;
            // taken follows cond even when the parent is inactive. Its #else still stays off there
            // because that branch also needs parent_active.
            stack.push_back({active(), cond, active() && cond, false});
        } else if (directive == "if") {
            bool cond = false;
            // Inside an inactive region #if is not evaluated, so its errors go unreported and cond
            // stays false.
            if (active()) {
                auto value = evaluate_constant(substitute(rest, defines));
                if (!value)
                    return fail(value.error());
                cond = *value != 0;
            }
            stack.push_back({active(), cond, active() && cond, false});
        } else if (directive == "else") {
            if (stack.empty() || stack.back().seen_else)
                return fail("#else without #if");
            Conditional& c = stack.back();
            c.seen_else = true;
            // After '#if 0', taken is false, so the else branch becomes active. A second #else is
            // refused through seen_else.
            c.active = c.parent_active && !c.taken;
            c.taken = true;
        } else if (directive == "endif") {
            if (stack.empty())
                return fail("#endif without #if");
            stack.pop_back();
        } else if (!active()) {
            continue;
        } else if (directive == "define") {
            const auto split = rest.find_first_of(" \t");
            const std::string name = rest.substr(0, split);
            if (name.empty() || !ident_start(name[0]))
                return fail("#define needs a name");
            // '#define X' gives X the value 1, and a later #define of the same name replaces it.
            // These changes stay within this call because defines was passed by value.
            defines[name] = split == std::string::npos ? "1" : trim(rest.substr(split));
        } else if (directive == "undef") {
            defines.erase(rest);
        } else if (directive == "error") {
            return fail("#error " + rest);
        } else {
            return fail("unknown directive #" + directive);
        }
    }
    if (!stack.empty())
        return fail("missing #endif");
    return out;
}

}  // namespace qub
