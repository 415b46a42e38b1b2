#include "vuq/runtime/host/run_options.hpp"

#include <cstdlib>
#include <random>
#include <string>

#include <fmt/format.h>

#include "vuq/support/parse_number.hpp"
#include "vuq/support/quote.hpp"
#include "vuq/support/try.hpp"
#include "vuq/support/utf8.hpp"

namespace vuq::runtime {

namespace {

// One generator for the process, seeded once from the system's entropy with
// more state than a single 32-bit draw would give it.
u64 draw_seed() {
    static std::mt19937_64 generator = [] {
        std::random_device entropy;
        std::seed_seq seeds{entropy(), entropy(), entropy(), entropy(),
                            entropy(), entropy(), entropy(), entropy()};
        return std::mt19937_64(seeds);
    }();
    return generator();
}

}  // namespace

Result<std::optional<u64>> optional_environment_number(std::string_view name) {
    const std::string variable(name);
    const char* set = std::getenv(variable.c_str());
    if (set == nullptr)
        return std::nullopt;
    const std::string_view value = set;
    if (!is_valid_utf8(value))
        return std::unexpected(RuntimeError::message(fmt::format("{} is not valid UTF-8", name)));

    // Only a lower-case prefix selects hexadecimal: "0X1f" is read, and
    // refused, as a decimal number.
    const bool hexadecimal = value.starts_with("0x");
    const auto number =
        hexadecimal ? parse_unsigned<u64>(value.substr(2), 16) : parse_unsigned<u64>(value, 10);
    if (!number)
        return std::unexpected(RuntimeError::message(fmt::format(
            "invalid {} value {}: {}", name, quoted_text(value), describe(number.error()))));
    return *number;
}

Result<HostRunOptions> HostRunOptions::from_environment() {
    VUQ_TRY_ASSIGN(const std::optional<u64> max_micros,
                   optional_environment_number("VUQ_HOST_WRITE_JITTER_MAX_US"));
    // Without a maximum the seed is never looked at, so a stale or malformed
    // seed cannot fail a run that asked for no jitter.
    if (!max_micros)
        return HostRunOptions{};
    VUQ_TRY_ASSIGN(const std::optional<u64> seed,
                   optional_environment_number("VUQ_HOST_WRITE_JITTER_SEED"));
    return HostRunOptions{HostWriteJitter{
        .seed = seed ? *seed : draw_seed(),
        .max_delay = HostWriteDelay(*max_micros),
    }};
}

}  // namespace vuq::runtime
