/*
 * Checks ProfileGranularity::from_environment against VUQ_PROFILE_AGGREGATE and
 * VUQ_PROFILE_GRANULARITY, which ScopedEnvironment sets or unsets for each case. Each aggregate
 * value tried here, including empty and 0, selects Graph whatever the granularity says. Otherwise
 * the lowercase names graph, phase and step select their variant, and an unset granularity gives
 * Phase.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "run_options_environment.hpp"
#include "vuq/runtime/profiling/profile_steps.hpp"

namespace vuq::runtime {
namespace {

constexpr const char* aggregate_variable = "VUQ_PROFILE_AGGREGATE";
constexpr const char* granularity_variable = "VUQ_PROFILE_GRANULARITY";

TEST(ProfileGranularityFromEnvironment, ReadsTheGranularityOrTheAggregateSwitch) {
    const struct {
        std::optional<std::string> aggregate;
        std::optional<std::string> granularity;
        ProfileGranularity expected;
    } cases[] = {
        {std::nullopt, std::nullopt, ProfileGranularity::Phase},
        {std::nullopt, "graph", ProfileGranularity::Graph},
        {std::nullopt, "phase", ProfileGranularity::Phase},
        {std::nullopt, "step", ProfileGranularity::Step},
        {std::nullopt, "st\xffp", ProfileGranularity::Phase},
        {"", "bogus", ProfileGranularity::Graph},
        {"\xff", "step", ProfileGranularity::Graph},
        {"0", std::nullopt, ProfileGranularity::Graph},
    };
    // The granularity value with an escaped byte falls back to Phase instead of being refused like
    // the values in the next test.
    for (const auto& c : cases) {
        const ScopedEnvironment environment(
            {{aggregate_variable, c.aggregate}, {granularity_variable, c.granularity}});
        const auto granularity = ProfileGranularity::from_environment();
        ASSERT_TRUE(granularity) << granularity.error().display();
        EXPECT_EQ(*granularity, c.expected) << c.granularity.value_or("unset");
    }
}

// Matching is exact, so a capitalised name, a leading space or an empty value is refused. The
// message quotes the value with its quote and newline escaped.
TEST(ProfileGranularityFromEnvironment, RefusesAnyOtherGranularity) {
    const struct {
        std::string value;
        std::string message;
    } cases[] = {
        {"Phase", R"(VUQ_PROFILE_GRANULARITY must be graph, phase, or step; got "Phase")"},
        {" phase", R"(VUQ_PROFILE_GRANULARITY must be graph, phase, or step; got " phase")"},
        {"", R"(VUQ_PROFILE_GRANULARITY must be graph, phase, or step; got "")"},
        {"a\"b\n", R"(VUQ_PROFILE_GRANULARITY must be graph, phase, or step; got "a\"b\n")"},
    };
    for (const auto& c : cases) {
        const ScopedEnvironment environment(
            {{aggregate_variable, std::nullopt}, {granularity_variable, c.value}});
        const auto granularity = ProfileGranularity::from_environment();
        ASSERT_FALSE(granularity) << c.value;
        EXPECT_EQ(granularity.error().display(), c.message);
    }
}

}  // namespace
}  // namespace vuq::runtime
