#pragma once

// Text from a profile, written into an SVG document.

#include <string>
#include <string_view>

namespace vuq::profile {

// A name from a profile as XML character data: shown as the tables show it
// (`shown_name`: one line; control characters, bidirectional controls and
// backslashes as escapes; quoted when its ends are spaces), the characters
// XML does not allow as escapes.
std::string xml_text(std::string_view text);

// A text already shown as the tables show it (a file's name), as XML
// character data.
std::string xml_shown(std::string_view shown);

}  // namespace vuq::profile
