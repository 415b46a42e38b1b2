/*
 * Chooses the profile granularity from the environment. VUQ_PROFILE_AGGREGATE being set wins
 * outright, otherwise VUQ_PROFILE_GRANULARITY must name one of three levels, and the default is
 * phase.
 */
#include <cstdlib>
#include <string_view>

#include <fmt/format.h>

#include "vuq/runtime/profiling/profile_steps.hpp"
#include "vuq/support/quote.hpp"
#include "vuq/support/utf8.hpp"

namespace vuq::runtime {

Result<ProfileGranularity> ProfileGranularity::from_environment() {
    // Presence alone asks for the aggregate profile, whatever the value.
    if (std::getenv("VUQ_PROFILE_AGGREGATE") != nullptr)
        return Graph;

    std::string_view value = "phase";
    // A value that is not valid UTF-8 is treated as unset, so it falls back to "phase" instead of
    // raising an error.
    if (const char* set = std::getenv("VUQ_PROFILE_GRANULARITY");
        set != nullptr && is_valid_utf8(set))
        value = set;

    if (value == "graph")
        return Graph;
    if (value == "phase")
        return Phase;
    if (value == "step")
        return Step;
    // Matching is exact and case-sensitive, so any other text, including an empty value, is an
    // error.
    return std::unexpected(RuntimeError::message(fmt::format(
        "VUQ_PROFILE_GRANULARITY must be graph, phase, or step; got {}", quoted_text(value))));
}

}  // namespace vuq::runtime
