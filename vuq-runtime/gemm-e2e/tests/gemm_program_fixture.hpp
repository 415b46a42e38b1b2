#pragma once

// The end-to-end tests' fixture: starts the program as its own process with a
// controlled environment and JSON log lines, and collects its status, events
// and standard error.

#include <capnp/serialize.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "child_process.hpp"
#include "vuq/compiler/gemm.hpp"
#include "vuq/exchange/topology.hpp"
#include "vuq/package/cycle_profile.capnp.h"
#include "vuq/package/memory_profile.capnp.h"

namespace vuq::e2e {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testing::HasSubstr;

// A variable to set (a value) or to remove (nullopt).
using Settings = std::map<std::string, std::optional<std::string>>;

struct ProgramRun {
    int status = -1;  // exit status, or -1 when killed by a signal
    std::string out;
    std::string err;
    std::vector<json> events;  // every standard output line, parsed

    // The events with this message, in order.
    std::vector<json> with_message(std::string_view message) const {
        std::vector<json> found;
        for (const json& event : events) {
            if (event["fields"]["message"] == message)
                found.push_back(event);
        }
        return found;
    }
};

using testing_support::read_text;

// The test's own directory: the program's TMPDIR and the place of its files.
inline fs::path test_directory() {
    const fs::path directory = fs::path(VUQ_TEST_TMPDIR) / testing_support::current_test_name();
    return directory;
}

// Process limits of one run, each left as this process has it when unset.
struct RunOptions {
    std::optional<rlim_t> file_size_limit = std::nullopt;      // RLIMIT_FSIZE
    std::optional<rlim_t> address_space_limit = std::nullopt;  // RLIMIT_AS
    // A descriptor of the test's that the program gets as its standard
    // output, as a shell's redirection would hand it over; the run's `out`
    // and `events` stay empty then.
    std::optional<int> standard_output = std::nullopt;
    // The file the program reads as its standard input.
    fs::path standard_input = "/dev/null";
    // Standard descriptors that the program starts without; the run's `out`
    // and `events`, or its `err`, stay empty for those it has not.
    std::vector<int> closed = {};
    // Another build of the program to run.
    const char* program = VUQ_GEMM_E2E_PROGRAM;
    // The words of a command that starts the program, given to it as its
    // last argument: a shell (`/bin/sh -c "... exec \"$0\""`) that prepares
    // something and then becomes the program, with its process id.
    std::vector<std::string> started_by = {};
    // The program's working directory; the test's when unset.
    std::optional<fs::path> directory = std::nullopt;
};

class GemmProgram : public testing::Test {
  protected:
    void SetUp() override {
        directory_ = test_directory();
        fs::remove_all(directory_);
        fs::create_directories(directory_);
    }

    // Runs the program with the test environment changed by `settings` and
    // the process limits of `options`.
    ProgramRun run(const Settings& settings, const RunOptions& options = {}) {
        Settings environment = {
            {"QUIBEL_SDK_ENABLED", VUQ_TEST_SDK_ROOT},
            {"VUQ_CONFIG", VUQ_TEST_SIM_CONFIG},
            {"VUQ_DEVICE", "sim:vuq0"},
            {"TMPDIR", directory_.string()},
            {"VUQ_LOG_FORMAT", "json"},
            {"VUQ_GEMM_DIMENSION", "64"},
        };
        for (const auto& [name, value] : settings)
            environment[name] = value;

        std::vector<std::string> entries =
            testing_support::environment_without([](std::string_view name) {
                return name.starts_with("VUQ_") || name == "QUIBEL_SDK_ENABLED" ||
                       name == "TMPDIR" || name == "NO_COLOR";
            });
        for (const auto& [name, value] : environment) {
            if (value)
                entries.push_back(name + "=" + *value);
        }
        const std::vector<char*> envp = testing_support::word_pointers(entries);

        const fs::path out = directory_ / "stdout";
        const fs::path err = directory_ / "stderr";
        std::vector<std::string> words = options.started_by;
        words.emplace_back(options.program);
        ProgramRun result;
        const testing_support::ChildOptions child{
            .limits = {.file_size = options.file_size_limit,
                       .address_space = options.address_space_limit},
            .standard_output = options.standard_output,
            .directory = options.directory,
            .standard_input = options.standard_input,
            .closed = options.closed};
        result.status = testing_support::run_child(testing_support::word_pointers(words).data(),
                                                   envp.data(), out, err, child);
        if (!options.standard_output && child.given(STDOUT_FILENO))
            result.out = read_text(out);
        if (child.given(STDERR_FILENO))
            result.err = read_text(err);
        std::istringstream lines(result.out);
        for (std::string line; std::getline(lines, line);) {
            // Every line is one JSON object; a non-number would not parse.
            json event = json::parse(line, nullptr, false);
            EXPECT_FALSE(event.is_discarded()) << "not a JSON line: " << line;
            if (!event.is_discarded())
                result.events.push_back(std::move(event));
        }
        return result;
    }

    // The work directories the program left in its TMPDIR.
    std::vector<fs::path> work_directories() const {
        std::vector<fs::path> found;
        for (const auto& entry : fs::directory_iterator(directory_)) {
            if (entry.path().filename().string().starts_with("vuq-stack-gemm-"))
                found.push_back(entry.path());
        }
        return found;
    }

    fs::path directory_;
};

// The program passed: status 0, the final event, nothing on standard error
// and no work directory left.
inline void expect_passed(const ProgramRun& run, u64 runs) {
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    const auto iterations = run.with_message("blocked FP32 GEMM iteration passed");
    ASSERT_EQ(iterations.size(), runs) << run.out;
    for (u64 i = 0; i < runs; ++i) {
        EXPECT_EQ(iterations[i]["fields"]["completed"], i + 1);
        EXPECT_EQ(iterations[i]["fields"]["runs"], runs);
    }
    const auto passed = run.with_message("all blocked FP32 GEMM iterations passed");
    ASSERT_EQ(passed.size(), 1u) << run.out;
    EXPECT_EQ(passed[0]["fields"]["runs"], runs);
    EXPECT_EQ(passed[0]["level"], "INFO");
}

// Everything in `directory` whose name starts with a dot: temporary files.
inline std::vector<fs::path> hidden_files(const fs::path& directory) {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(directory)) {
        if (entry.path().filename().string().starts_with("."))
            found.push_back(entry.path());
    }
    return found;
}

}  // namespace vuq::e2e
