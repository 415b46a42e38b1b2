#pragma once

#include <string>
#include <system_error>

namespace vuq {

// A system error as messages show it: its description, then its number, e.g.
// "No such file or directory (os error 2)".
std::string system_error_text(std::error_code error);

}  // namespace vuq
