/*
 * Tests how the host write-jitter settings are read from the environment.
 * optional_environment_number turns an unset variable into an empty result and accepts decimal or
 * "0x" hexadecimal up to the full u64 range; anything else is refused, with a message that quotes
 * the value as read. HostRunOptions::from_environment builds jitter only when the maximum is set,
 * passes on either variable's error unchanged, and draws a seed when none is given.
 * ScopedEnvironment sets each case's variables, and nullopt leaves a variable unset.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "run_options_environment.hpp"
#include "vuq/runtime/host/run_options.hpp"

namespace vuq::runtime {
namespace {

// Both variables share the number syntax checked below, but only a set maximum makes
// from_environment read the seed.
constexpr const char* max_variable = "VUQ_HOST_WRITE_JITTER_MAX_US";
constexpr const char* seed_variable = "VUQ_HOST_WRITE_JITTER_SEED";

using Value = std::optional<std::string>;

// A '+' is accepted before decimal digits and again after the "0x" prefix ("0x+10" gives 16). Hex
// digits may be in either case, but the prefix must be a lower-case x. Both spellings of 2^64 - 1
// are the largest value accepted.
TEST(OptionalEnvironmentNumber, ReadsDecimalOrLowerCasePrefixedHexadecimal) {
    const struct {
        Value value;
        std::optional<u64> expected;
    } cases[] = {
        {std::nullopt, std::nullopt},
        {"0", 0},
        {"250", 250},
        {"+250", 250},
        {"0x1fF", 0x1FF},
        {"0xABCDEF", 0xABCDEF},
        {"0x+10", 0x10},
        {"0x0", 0},
        {"18446744073709551615", 0xFFFF'FFFF'FFFF'FFFF},
        {"0xffffffffffffffff", 0xFFFF'FFFF'FFFF'FFFF},
    };
    for (const auto& c : cases) {
        const ScopedEnvironment environment({{max_variable, c.value}});
        const auto number = optional_environment_number(max_variable);
        // An unset variable is a success that holds nullopt, so this assertion only checks that no
        // error came back; the inner optional is compared on the next line.
        ASSERT_TRUE(number) << number.error().display();
        EXPECT_EQ(*number, c.expected) << c.value.value_or("unset");
    }
}

// "0x" with nothing after it counts as an empty number, while a lone "+" or "0x+" is an invalid
// digit. A sign before the prefix ("+0x10") makes the x an invalid digit, and 2^64 in either base
// is too large. Quote, backslash, tab and newline appear escaped inside the quoted value. Bytes
// that are not UTF-8 get a message that does not quote the value at all.
TEST(OptionalEnvironmentNumber, RefusesAnythingElseQuotingTheValueAsRead) {
    const struct {
        std::string value;
        std::string message;
    } cases[] = {
        {"", R"(invalid VUQ_HOST_WRITE_JITTER_MAX_US value "": empty number)"},
        {"0x", R"(invalid VUQ_HOST_WRITE_JITTER_MAX_US value "0x": empty number)"},
        {"0X1f", R"(invalid VUQ_HOST_WRITE_JITTER_MAX_US value "0X1f": invalid digit)"},
        {"+", R"(invalid VUQ_HOST_WRITE_JITTER_MAX_US value "+": invalid digit)"},
        {"0x+", R"(invalid VUQ_HOST_WRITE_JITTER_MAX_US value "0x+": invalid digit)"},
        {"+0x10", R"(invalid VUQ_HOST_WRITE_JITTER_MAX_US value "+0x10": invalid digit)"},
        {"-5", R"(invalid VUQ_HOST_WRITE_JITTER_MAX_US value "-5": invalid digit)"},
        {" 5", R"(invalid VUQ_HOST_WRITE_JITTER_MAX_US value " 5": invalid digit)"},
        {"5 ", R"(invalid VUQ_HOST_WRITE_JITTER_MAX_US value "5 ": invalid digit)"},
        {"1,000", R"(invalid VUQ_HOST_WRITE_JITTER_MAX_US value "1,000": invalid digit)"},
        {"0x1g", R"(invalid VUQ_HOST_WRITE_JITTER_MAX_US value "0x1g": invalid digit)"},
        {"18446744073709551616",
         R"(invalid VUQ_HOST_WRITE_JITTER_MAX_US value "18446744073709551616": number too large)"},
        {"0x10000000000000000",
         R"(invalid VUQ_HOST_WRITE_JITTER_MAX_US value "0x10000000000000000": number too large)"},
        {"a\"b\\c\td\n",
         R"(invalid VUQ_HOST_WRITE_JITTER_MAX_US value "a\"b\\c\td\n": invalid digit)"},
        {"\xff", "VUQ_HOST_WRITE_JITTER_MAX_US is not valid UTF-8"},
    };
    for (const auto& c : cases) {
        const ScopedEnvironment environment({{max_variable, c.value}});
        const auto number = optional_environment_number(max_variable);
        ASSERT_FALSE(number) << c.value;
        EXPECT_EQ(number.error().display(), c.message);
    }
}

// A maximum of "0" still turns jitter on, with a zero delay, because only an unset maximum means
// no jitter. The seed takes the same number syntax as the maximum.
TEST(HostRunOptionsFromEnvironment, TakesTheMaximumAndTheSeed) {
    const struct {
        Value max;
        Value seed;
        std::optional<HostWriteJitter> expected;
    } cases[] = {
        {std::nullopt, std::nullopt, std::nullopt},
        // The seed is not even read without a maximum.
        {std::nullopt, "not a seed", std::nullopt},
        {std::nullopt, "\xff", std::nullopt},
        {"0", "7", HostWriteJitter{7, HostWriteDelay(0)}},
        {"0x10", "0xdeadbeef", HostWriteJitter{0xDEADBEEF, HostWriteDelay(16)}},
        {"18446744073709551615", "18446744073709551615",
         HostWriteJitter{0xFFFF'FFFF'FFFF'FFFF, HostWriteDelay(0xFFFF'FFFF'FFFF'FFFF)}},
    };
    for (const auto& c : cases) {
        const ScopedEnvironment environment({{max_variable, c.max}, {seed_variable, c.seed}});
        const auto options = HostRunOptions::from_environment();
        ASSERT_TRUE(options) << options.error().display();
        EXPECT_EQ(options->write_jitter, c.expected) << c.max.value_or("unset");
    }
}

// In these cases a seed error shows up only when the maximum parses; a bad maximum fails the
// reading even when the seed is valid or unset.
TEST(HostRunOptionsFromEnvironment, PassesOnTheErrorOfEitherVariable) {
    const struct {
        Value max;
        Value seed;
        std::string message;
    } cases[] = {
        {"", "1", R"(invalid VUQ_HOST_WRITE_JITTER_MAX_US value "": empty number)"},
        {"-1", std::nullopt, R"(invalid VUQ_HOST_WRITE_JITTER_MAX_US value "-1": invalid digit)"},
        {"\xff", "1", "VUQ_HOST_WRITE_JITTER_MAX_US is not valid UTF-8"},
        {"10", "0X2", R"(invalid VUQ_HOST_WRITE_JITTER_SEED value "0X2": invalid digit)"},
        {"10", "", R"(invalid VUQ_HOST_WRITE_JITTER_SEED value "": empty number)"},
        {"10", "\xfe", "VUQ_HOST_WRITE_JITTER_SEED is not valid UTF-8"},
    };
    for (const auto& c : cases) {
        const ScopedEnvironment environment({{max_variable, c.max}, {seed_variable, c.seed}});
        const auto options = HostRunOptions::from_environment();
        ASSERT_FALSE(options) << c.message;
        EXPECT_EQ(options.error().display(), c.message);
    }
}

TEST(HostRunOptionsFromEnvironment, DrawsASeedWhenNoneIsGiven) {
    const ScopedEnvironment environment({{max_variable, "100"}, {seed_variable, std::nullopt}});
    const auto first = HostRunOptions::from_environment();
    const auto second = HostRunOptions::from_environment();
    ASSERT_TRUE(first && first->write_jitter);
    ASSERT_TRUE(second && second->write_jitter);
    // The seed is unset here, so both readings get the given maximum with a seed drawn for them.
    EXPECT_EQ(first->write_jitter->max_delay, HostWriteDelay(100));
    // Each reading draws afresh; two equal 64-bit draws would be a broken
    // generator, not chance.
    EXPECT_NE(first->write_jitter->seed, second->write_jitter->seed);
}

// Writes the seed that a fresh reading draws to standard error and ends the
// process.
[[noreturn]] void print_drawn_seed() {
    // With the seed unset and the maximum set by the calling test, this reading must draw a seed.
    const auto options = HostRunOptions::from_environment();
    // Exit code 1 marks a failed or jitter-less reading, and ExitedWithCode(0) in the test then
    // fails.
    if (!options || !options->write_jitter)
        std::_Exit(1);
    std::fprintf(stderr, "seed %llu\n",
                 static_cast<unsigned long long>(options->write_jitter->seed));
    std::fflush(stderr);
    // std::_Exit leaves at once without running destructors or atexit handlers, after the explicit
    // flush has pushed the line out.
    std::_Exit(0);
}

// Each child prints "seed N" on standard error, and the two printed lines must differ.
TEST(HostRunOptionsFromEnvironmentDeathTest, DrawsADifferentSeedInEveryProcess) {
    // A forked child would carry on this process's generator; the threadsafe
    // style starts each child as a new process, as every run of the program
    // is. A generator with a fixed seed gives both children the same seed.
    const std::string style = GTEST_FLAG_GET(death_test_style);
    // The style is saved above and put back once both children have run, so later death tests keep
    // the style they were started with.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const ScopedEnvironment environment({{max_variable, "100"}, {seed_variable, std::nullopt}});
    std::vector<std::string> seeds;
    // gtest hands the child's standard-error text to this matcher, which keeps a copy and accepts
    // it only if it starts with "seed ".
    const auto keep = [&seeds](const std::string& printed) {
        seeds.push_back(printed);
        return printed.starts_with("seed ");
    };
    for (int child = 0; child < 2; ++child)
        EXPECT_EXIT(print_drawn_seed(), testing::ExitedWithCode(0), testing::Truly(keep));
    GTEST_FLAG_SET(death_test_style, style);
    // Exactly two captured lines confirm that each child's output reached the matcher once.
    ASSERT_EQ(seeds.size(), 2u);
    EXPECT_NE(seeds[0], seeds[1]);
}

}  // namespace
}  // namespace vuq::runtime
