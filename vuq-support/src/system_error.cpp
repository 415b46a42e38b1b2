/*
 * Formats an error code as its message followed by "(os error N)".
 */
#include "vuq/support/system_error.hpp"

#include <fmt/format.h>

namespace vuq {

std::string system_error_text(std::error_code error) {
    return fmt::format("{} (os error {})", error.message(), error.value());
}

}  // namespace vuq
