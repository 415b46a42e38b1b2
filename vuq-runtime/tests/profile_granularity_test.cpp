/*
 * Tests for choosing the profiling granularity from two environment variables. Each case sets both
 * variables through a scoped guard, reads the granularity, and checks either the value chosen or
 * the exact error text.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "vuq/runtime/profile_steps.hpp"

namespace vuq::runtime {
namespace {

// Sets or clears both profiling variables for one test and restores them.
class ProfileEnvironment {
  public:
    // Saves both previous values before overwriting either, so the destructor can restore them.
    // Because the environment is shared by the whole process, tests using this guard must not run
    // concurrently.
    ProfileEnvironment(std::optional<std::string> aggregate, std::optional<std::string> granularity)
        : saved_aggregate_(get("VUQ_PROFILE_AGGREGATE")),
          saved_granularity_(get("VUQ_PROFILE_GRANULARITY")) {
        set("VUQ_PROFILE_AGGREGATE", aggregate);
        set("VUQ_PROFILE_GRANULARITY", granularity);
    }
    // Restores the saved values in the same way they were set: a variable that was absent before
    // is unset again rather than left empty.
    ~ProfileEnvironment() {
        set("VUQ_PROFILE_AGGREGATE", saved_aggregate_);
        set("VUQ_PROFILE_GRANULARITY", saved_granularity_);
    }
    // Copying is deleted so that only one object restores the saved values.
    ProfileEnvironment(const ProfileEnvironment&) = delete;
    ProfileEnvironment& operator=(const ProfileEnvironment&) = delete;

  private:
    static std::optional<std::string> get(const char* name) {
        const char* value = std::getenv(name);
        return value ? std::optional<std::string>(value) : std::nullopt;
    }
    // An empty optional unsets the variable. A present value, even an empty string, is written and
    // replaces any current value.
    static void set(const char* name, const std::optional<std::string>& value) {
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }

    std::optional<std::string> saved_aggregate_;
    std::optional<std::string> saved_granularity_;
};

// If the aggregate variable is set to anything, including an empty string or "0", the result is
// Graph and the granularity variable is ignored, even when that value is invalid. With neither
// variable set, the result is Phase.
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
    for (const auto& c : cases) {
        const ProfileEnvironment environment(c.aggregate, c.granularity);
        const auto granularity = ProfileGranularity::from_environment();
        ASSERT_TRUE(granularity) << granularity.error().display();
        EXPECT_EQ(*granularity, c.expected) << c.granularity.value_or("unset");
    }
}

// Granularity names must match exactly, so case, whitespace and an empty value are all errors. The
// message quotes the value with escapes: a real quote and newline appear as backslash sequences.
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
        const ProfileEnvironment environment(std::nullopt, c.value);
        const auto granularity = ProfileGranularity::from_environment();
        ASSERT_FALSE(granularity) << c.value;
        EXPECT_EQ(granularity.error().display(), c.message);
    }
}

}  // namespace
}  // namespace vuq::runtime
