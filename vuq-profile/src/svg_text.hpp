#pragma once

// Text from a profile, written into an SVG document.

#include <string>
#include <string_view>

namespace vuq::profile {

// Outside text as XML character data: one line, control characters shown as
// escapes, the characters XML does not allow replaced.
std::string xml_text(std::string_view text);

}  // namespace vuq::profile
