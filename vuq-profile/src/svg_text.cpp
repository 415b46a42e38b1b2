#include "svg_text.hpp"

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
    // U+FFFE and U+FFFF are UTF-8 that XML refuses.
    for (const std::string_view bad : {"\xEF\xBF\xBE", "\xEF\xBF\xBF"}) {
        for (usize at; (at = out.find(bad)) != std::string::npos;)
            out.replace(at, bad.size(), "\xEF\xBF\xBD");
    }
    return out;
}

std::string xml_text(std::string_view text) {
    return xml_shown(shown_text(text));
}

}  // namespace vuq::profile
