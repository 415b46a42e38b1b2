#pragma once

// How the GEMM program reads its environment. A setting is read either as
// text (it counts only when set and valid UTF-8; otherwise the default
// applies) or by presence (set at all, whatever its value: the raw bytes are
// a file path). Numbers are unsigned decimal with one optional leading '+';
// nothing is trimmed and no other base is accepted.

#include <concepts>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "vuq/runtime/error.hpp"
#include "vuq/support/parse_number.hpp"

namespace vuq::runtime {

// The value of `name` when it is set and valid UTF-8 (an empty value counts).
std::optional<std::string> environment_text(const char* name);

// The value of `name` as a path whenever it is set.
std::optional<std::filesystem::path> environment_path(const char* name);

// `text` as a decimal number of type T; a failure is "{failure}: " and what
// was wrong with the number.
template <std::unsigned_integral T>
Result<T> parse_setting(std::string_view text, std::string_view failure) {
    const auto number = parse_unsigned<T>(text, 10);
    if (!number)
        return std::unexpected(
            RuntimeError::message(fmt::format("{}: {}", failure, describe(number.error()))));
    return *number;
}

// The number in `name` read as text, or `fallback` when it is absent.
template <std::unsigned_integral T>
Result<T> environment_setting(const char* name, T fallback, std::string_view failure) {
    const std::optional<std::string> text = environment_text(name);
    if (!text)
        return fallback;
    return parse_setting<T>(*text, failure);
}

}  // namespace vuq::runtime
