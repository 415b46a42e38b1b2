// The program started without standard input, output or error: every file a
// command writes is the one it writes with all three, byte for byte, and its
// status tells the outcome; a command whose work goes to a closed standard
// output fails as one that cannot write there, and writes no file.

#include <linux/fs.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "file_attributes.hpp"
#include "profile_test_support.hpp"
#include "program_inputs.hpp"
#include "special_files.hpp"
#include "system_call_filter.hpp"

namespace vuq::profile {
namespace {

using testing::ProgramRun;
using testing::read_text;
using testing::RunOptions;
using testing::fs::path;
using testing_support::standard_closings;

class ClosedDescriptors : public ::testing::Test {
  protected:
    void SetUp() override { directory_ = testing::directory_with_profiles(); }

    ProgramRun run(const std::vector<std::string>& arguments, const RunOptions& options = {}) {
        return testing::run_program(VUQ_PROFILE_PROGRAM, arguments, directory_, options);
    }

    // What each of `files` holds; the files are removed.
    std::vector<std::string> take(const std::vector<std::string>& files) const {
        std::vector<std::string> written;
        for (const std::string& file : files) {
            written.push_back(read_text(directory_ / file));
            testing::fs::remove(directory_ / file);
        }
        return written;
    }

    path directory_;
};

TEST_F(ClosedDescriptors, EveryCommandWritesTheSameWithAnyStandardDescriptorClosed) {
    const struct {
        std::vector<std::string> arguments;
        std::vector<std::string> files;  // what it writes besides standard output
        bool to_standard_output;         // whether its work needs standard output
    } commands[] = {
        {{"trace", "profile.bin", "-o", "trace.json"}, {"trace.json"}, false},
        {{"trace", "profile.bin"}, {}, true},
        {{"summary", "profile.bin"}, {}, true},
        {{"memory", "memory.bin"}, {}, true},
        // The picture stays only with its table.
        {{"memory", "memory.bin", "--svg", "memory.svg"}, {"memory.svg"}, true},
        {{"timeline", "profile.bin", "--svg", "timeline.svg"}, {"timeline.svg"}, false},
        {{"timeline", "profile.bin", "--svg", "-"}, {}, true},
    };
    for (const auto& command : commands) {
        SCOPED_TRACE(fmt::format("{}", fmt::join(command.arguments, " ")));
        const ProgramRun normal = run(command.arguments);
        ASSERT_EQ(normal.status, 0) << normal.err;
        const std::vector<std::string> expected = take(command.files);
        for (const auto& closing : standard_closings) {
            SCOPED_TRACE(closing.name);
            const ProgramRun closed = run(command.arguments, {.closed = closing.closed});
            if (closing.closes(STDOUT_FILENO) && command.to_standard_output) {
                EXPECT_EQ(closed.status, 1);
                if (!closing.closes(STDERR_FILENO))
                    EXPECT_EQ(closed.err,
                              "vuq-profile: standard output: cannot write: Bad file "
                              "descriptor (os error 9)\n");
                EXPECT_EQ(testing::outputs_in(directory_), std::vector<std::string>{});
                continue;
            }
            EXPECT_EQ(closed.status, 0) << closed.err;
            EXPECT_EQ(closed.err, "");
            if (!closing.closes(STDOUT_FILENO))
                EXPECT_TRUE(closed.out == normal.out);
            EXPECT_TRUE(take(command.files) == expected);
            EXPECT_EQ(testing::outputs_in(directory_), std::vector<std::string>{});
        }
    }
}

TEST_F(ClosedDescriptors, AFileWrittenInPlaceGetsNothingOfItsWarning) {
    // An append-only directory keeps its file from being replaced.
    const path fixed = directory_ / "fixed";
    testing::fs::create_directory(fixed);
    // With standard input closed too, the directory takes its place, and the
    // file standard error's.
    std::vector<testing_support::Closing> closings(std::begin(standard_closings),
                                                   std::end(standard_closings));
    closings.push_back({"standard input and error closed", {STDIN_FILENO, STDERR_FILENO}});
    for (const char* command : {"trace", "timeline"}) {
        SCOPED_TRACE(command);
        const std::string option = command == std::string_view("trace") ? "-o" : "--svg";
        const ProgramRun normal = run({command, "profile.bin", option, "expected"});
        ASSERT_EQ(normal.status, 0) << normal.err;
        const std::string expected = read_text(directory_ / "expected");
        for (const auto& closing : closings) {
            SCOPED_TRACE(closing.name);
            std::ofstream(fixed / "out") << "previous";
            testing_support::DirectoryFlag held(fixed, FS_APPEND_FL);
            if (!held.held())
                GTEST_SKIP() << "no permission or file system for directory flags here";
            const ProgramRun written =
                run({command, "profile.bin", option, "fixed/out"}, {.closed = closing.closed});
            held.release();
            EXPECT_EQ(written.status, 0) << written.err;
            // The warning goes to standard error, where there is one.
            if (!closing.closes(STDERR_FILENO))
                EXPECT_THAT(
                    written.err,
                    ::testing::HasSubstr("writing the file in place: this write is not atomic"));
            EXPECT_TRUE(read_text(fixed / "out") == expected);
        }
    }
}

TEST_F(ClosedDescriptors, WhatNeedsAClosedDescriptorFailsWithItsMessage) {
    const struct {
        std::vector<std::string> arguments;
        std::vector<int> closed;
        // How the child that starts the program is set up: a /dev of its
        // own, for descriptor names, or no placeholder to be made.
        int (*set_up)();
        std::string line;
    } cases[] = {
        {{"trace", "profile.bin", "-o", "/dev/stdout"},
         {STDOUT_FILENO},
         testing_support::own_dev,
         "vuq-profile: /dev/stdout: cannot create: Bad file descriptor (os error 9)"},
        {{"summary", "/dev/stdin"},
         {STDIN_FILENO},
         testing_support::own_dev,
         "vuq-profile: /dev/stdin: No such device or address (os error 6)"},
        {{"--version"},
         {STDIN_FILENO},
         testing_support::fail_placeholders,
         "vuq-profile: cannot fill a closed standard descriptor: Too many open files (os error "
         "24)"},
    };
    const path reported = directory_ / "reported.txt";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // The child reports the run's standard error in a file, its status
        // by its own.
        const int status = testing_support::in_child([&] {
            const int ready = c.set_up();
            if (ready != 0)
                return ready;
            const ProgramRun failed = run(c.arguments, {.closed = c.closed});
            std::ofstream(reported) << failed.err;
            return failed.status;
        });
        if (status == 77)
            GTEST_SKIP() << "no mount namespace or system call filter here";
        EXPECT_EQ(status, 1);
        EXPECT_EQ(read_text(reported), c.line + "\n");
        testing::fs::remove(reported);
        EXPECT_EQ(testing::outputs_in(directory_), std::vector<std::string>{});
    }
}

}  // namespace
}  // namespace vuq::profile
