#pragma once

// How the GEMM program names a file and a failed file operation: the
// operation, the path and the system error, e.g. "open /tmp/x: No such file
// or directory (os error 2)".

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "vuq/driver/error.hpp"
#include "vuq/runtime/error.hpp"
#include "vuq/support/quote.hpp"

namespace vuq::runtime {

inline RuntimeError file_error(std::string_view operation, const std::filesystem::path& path,
                               int error) {
    return RuntimeError::message(
        fmt::format("{} {}: {}", operation, shown_path(path),
                    driver::system_error_text(std::error_code(error, std::generic_category()))));
}

}  // namespace vuq::runtime
