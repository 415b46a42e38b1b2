#include "svg_text.hpp"

#include <utility>

#include "vuq/support/quote.hpp"
#include "vuq/support/types.hpp"

namespace vuq::profile {

std::string xml_shown(std::string_view shown) {
    std::string out;
    for (const char c : shown) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                out += c;
        }
    }
    // U+FFFE and U+FFFF are UTF-8 that XML refuses; they show as escapes,
    // apart from U+FFFD and from each other. A backslash of the text itself
    // shows as "\\", so an escape is never the text's own.
    const std::pair<std::string_view, std::string_view> refused[] = {{"\xEF\xBF\xBE", "\\u{fffe}"},
                                                                     {"\xEF\xBF\xBF", "\\u{ffff}"}};
    for (const auto& [bad, escape] : refused) {
        for (usize at; (at = out.find(bad)) != std::string::npos;)
            out.replace(at, bad.size(), escape);
    }
    return out;
}

std::string xml_text(std::string_view text) {
    return xml_shown(shown_name(text));
}

}  // namespace vuq::profile
