/*
 * Tests how logging output is configured: tracing_output_from_environment takes its filter from
 * VUQ_LOG, falling back silently to "info" when the value is unusable, and chooses JSON lines only
 * for an exact "json" in VUQ_LOG_FORMAT, always writing to standard output. init_tracing can
 * install its output only once per process, so each of its tests runs in a death-test child.
 * There, log_one_line points file descriptor 1 at a temporary file, logs one event and matches
 * what was written against a regular expression.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <optional>
#include <regex>
#include <string>

#include <unistd.h>

#include "host/tracing_config.hpp"
#include "run_options_environment.hpp"
#include "vuq/runtime/host/tracing.hpp"
#include "vuq/support/log.hpp"

namespace vuq::runtime {
namespace {

using log::Level;
using Value = std::optional<std::string>;

// Each filter is probed three ways: vuq_runtime at debug, vuq_driver at trace and vuq_compiler at
// info. "warn,vuq_runtime=debug" shows a per-target directive raising one target above a default
// that hides info for the others.
TEST(TracingOutput, FilterComesFromVuqLogOrIsInfo) {
    const struct {
        Value filter;
        bool runtime_debug;
        bool driver_trace;
        bool compiler_info;
    } cases[] = {
        {std::nullopt, false, false, true},
        {"debug", true, false, true},
        {"info,vuq_driver=trace", false, true, true},
        {"warn,vuq_runtime=debug", true, false, false},
        // Unusable filters fall back to "info" without a word.
        {"\xff", false, false, true},
        {"vuq_driver=loud", false, false, true},
        {"=debug", false, false, true},
    };
    for (const auto& c : cases) {
        const ScopedEnvironment environment({{"VUQ_LOG", c.filter}});
        const log::Filter filter = tracing_output_from_environment().filter;
        const std::string name = c.filter.value_or("unset");
        EXPECT_EQ(filter.enabled(Level::Debug, "vuq_runtime"), c.runtime_debug) << name;
        EXPECT_EQ(filter.enabled(Level::Trace, "vuq_driver"), c.driver_trace) << name;
        EXPECT_EQ(filter.enabled(Level::Info, "vuq_compiler"), c.compiler_info) << name;
    }
}

// The match is exact and case-sensitive, so neither "JSON" nor "json " with a trailing space
// selects JSON.
TEST(TracingOutput, OnlyExactlyJsonSelectsJsonLines) {
    const struct {
        Value format;
        log::Format expected;
    } cases[] = {
        {std::nullopt, log::Format::Text}, {"json", log::Format::Json},
        {"JSON", log::Format::Text},       {"Json", log::Format::Text},
        {"json ", log::Format::Text},      {"", log::Format::Text},
        {"text", log::Format::Text},       {"js\xffon", log::Format::Text},
    };
    for (const auto& c : cases) {
        const ScopedEnvironment environment({{"VUQ_LOG_FORMAT", c.format}});
        const log::OutputConfig config = tracing_output_from_environment();
        EXPECT_EQ(config.format, c.expected) << c.format.value_or("unset");
        // The stream is standard output whatever the format.
        EXPECT_EQ(config.stream, stdout);
    }
}

// Runs in a child process, since the output can be installed only once per
// process: logs one event through `init_tracing` called as `set_up` says,
// with standard output sent to a file, and exits with status 0 when the
// file's only line matches `line`.
void log_one_line(const std::function<void()>& set_up, const std::string& line) {
    // dup2 makes descriptor 1 share the temporary file's open description, so anything written to
    // standard output lands in the file. Exit code 2 separates a setup failure from a mismatch,
    // which exits with 1.
    std::FILE* file = std::tmpfile();
    if (file == nullptr || ::dup2(::fileno(file), 1) < 0)
        std::_Exit(2);
    set_up();
    VUQ_INFO("vuq_runtime", "run finished", log::Field("runs", 3u), log::Field("path", "/tmp/a"),
             log::display("address", "0x4c010"));
    // Buffered standard output has to reach the file before the shared offset is rewound to 0 and
    // read back.
    std::fflush(stdout);
    std::rewind(file);
    std::string written;
    for (int c = std::fgetc(file); c != EOF; c = std::fgetc(file))
        written.push_back(static_cast<char>(c));
    // regex_match must cover the whole text, so appending "\n" demands exactly one line ending in
    // a newline.
    std::_Exit(std::regex_match(written, std::regex(line + "\n")) ? 0 : 1);
}

// A UTC timestamp with six digits of fractional seconds.
constexpr const char* timestamp = R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z)";

// The level is padded to five characters, giving two spaces before INFO. The target is left out,
// the string field is quoted and the display field is not.
TEST(InitTracing, WritesTextLinesWithoutTheTarget) {
    const std::string line =
        std::string(timestamp) + R"(  INFO run finished runs=3 path="/tmp/a" address=0x4c010)";
    EXPECT_EXIT(log_one_line(
                    [] {
                        ::setenv("NO_COLOR", "1", 1);
                        ::unsetenv("VUQ_LOG_FORMAT");
                        init_tracing();
                    },
                    line),
                testing::ExitedWithCode(0), "");
}

// An empty NO_COLOR counts as unset, so the timestamp comes out dimmed and the level green. The
// '[' of each escape sequence is escaped for the regex, and the coloured fields are matched
// loosely.
TEST(InitTracing, AnEmptyNoColorKeepsTheColours) {
    const std::string line = std::string("\x1b\\[2m") + timestamp +
                             "\x1b\\[0m \x1b\\[32m INFO\x1b\\[0m run finished .*runs.*=.*3.*";
    EXPECT_EXIT(log_one_line(
                    [] {
                        ::setenv("NO_COLOR", "", 1);
                        ::unsetenv("VUQ_LOG_FORMAT");
                        init_tracing();
                    },
                    line),
                testing::ExitedWithCode(0), "");
}

// The second call, which has VUQ_LOG=off and the format unset, changes nothing: the line is still
// JSON, and the INFO event still appears. The message goes first inside "fields", the number is
// unquoted and the display value is a string.
TEST(InitTracing, LeavesTheFirstSetUpInForce) {
    const std::string line =
        std::string(R"(\{"timestamp":")") + timestamp +
        R"(","level":"INFO","fields":\{"message":"run finished","runs":3,"path":"/tmp/a","address":"0x4c010"\}\})";
    EXPECT_EXIT(log_one_line(
                    [] {
                        ::setenv("VUQ_LOG_FORMAT", "json", 1);
                        init_tracing();
                        ::unsetenv("VUQ_LOG_FORMAT");
                        ::setenv("VUQ_LOG", "off", 1);
                        init_tracing();
                    },
                    line),
                testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vuq::runtime
