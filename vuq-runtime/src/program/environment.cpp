/*
 * Reads settings from the process environment. Text counts only when it is set and valid UTF-8, so
 * invalid text reads as unset; a path counts whenever it is set, whatever its bytes.
 */
#include "vuq/runtime/program/environment.hpp"

#include <cstdlib>

#include "vuq/support/utf8.hpp"

namespace vuq::runtime {

std::optional<std::string> environment_text(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || !is_valid_utf8(value))
        return std::nullopt;
    return std::string(value);
}

std::optional<std::filesystem::path> environment_path(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr)
        return std::nullopt;
    return std::filesystem::path(value);
}

}  // namespace vuq::runtime
