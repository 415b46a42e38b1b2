// The program started without standard input, output or error: every file it
// writes is the one that a run with all three writes, byte for byte, and its
// status tells the outcome; what it must write to, or read from, a closed
// one fails with its message.

#include <linux/fs.h>

#include "file_attributes.hpp"
#include "gemm_program_fixture.hpp"
#include "special_files.hpp"
#include "system_call_filter.hpp"

namespace vuq {
namespace {

using namespace e2e;
using testing_support::standard_closings;

class ClosedDescriptors : public GemmProgram {
  protected:
    // Each output's setting and the file in the test's directory it names.
    std::map<std::string, fs::path> outputs() const {
        return {{"VUQ_GEMM_PACKAGE", directory_ / "gemm.pkg"},
                {"VUQ_PROFILE_OUTPUT", directory_ / "profile.bin"},
                {"VUQ_MEMORY_PROFILE_OUTPUT", directory_ / "memory.bin"}};
    }

    // What each output holds, by its setting; the files are removed.
    std::map<std::string, std::string> take_outputs() const {
        std::map<std::string, std::string> written;
        for (const auto& [setting, path] : outputs()) {
            written[setting] = read_text(path);
            fs::remove(path);
        }
        return written;
    }
};

TEST_F(ClosedDescriptors, EveryFileIsTheSameWithAnyStandardDescriptorClosed) {
    Settings settings;
    for (const auto& [setting, path] : outputs())
        settings[setting] = path.string();
    const ProgramRun normal = run(settings);
    expect_passed(normal, 1);
    const auto expected = take_outputs();
    for (const auto& closing : standard_closings) {
        SCOPED_TRACE(closing.name);
        const ProgramRun closed = run(settings, {.closed = closing.closed});
        // The log lines, standard output's, reached none of the files.
        if (closing.closes(STDOUT_FILENO)) {
            EXPECT_EQ(closed.status, 0) << closed.err;
            EXPECT_EQ(closed.err, "");
        } else {
            expect_passed(closed, 1);
        }
        for (const auto& [setting, bytes] : take_outputs())
            EXPECT_TRUE(bytes == expected.at(setting))
                << setting << ": " << bytes.size() << " bytes, not " << expected.at(setting).size();
        EXPECT_TRUE(work_directories().empty());
    }
}

TEST_F(ClosedDescriptors, AFileWrittenInPlaceGetsNothingOfItsWarning) {
    const Settings package_only = {{"VUQ_GEMM_PACKAGE_ONLY", ""}};
    Settings reference_settings = package_only;
    reference_settings["VUQ_GEMM_PACKAGE"] = (directory_ / "reference.pkg").string();
    ASSERT_EQ(run(reference_settings).status, 0);
    const std::string reference = read_text(directory_ / "reference.pkg");
    // An append-only directory keeps its file from being replaced.
    const fs::path fixed = directory_ / "fixed";
    fs::create_directory(fixed);
    Settings settings = package_only;
    settings["VUQ_GEMM_PACKAGE"] = (fixed / "gemm.pkg").string();
    for (const auto& closing : standard_closings) {
        SCOPED_TRACE(closing.name);
        std::ofstream(fixed / "gemm.pkg") << "previous";
        testing_support::DirectoryFlag held(fixed, FS_APPEND_FL);
        if (!held.held())
            GTEST_SKIP() << "no permission or file system for directory flags here";
        const ProgramRun written = run(settings, {.closed = closing.closed});
        held.release();
        EXPECT_EQ(written.status, 0) << written.err;
        // The warning is a log line: on standard output, where there is one.
        if (!closing.closes(STDOUT_FILENO))
            EXPECT_EQ(
                written.with_message("writing the file in place: this write is not atomic").size(),
                1u);
        EXPECT_TRUE(read_text(fixed / "gemm.pkg") == reference);
    }
}

TEST_F(ClosedDescriptors, WhatNeedsAClosedDescriptorFailsWithItsMessage) {
    const struct {
        const char* name;
        Settings settings;
        std::vector<int> closed;
        // How the child that starts the program is set up: a /dev of its
        // own, for descriptor names, or no placeholder to be made.
        int (*set_up)();
        std::string message;
    } cases[] = {
        {"the package to standard output",
         {{"VUQ_GEMM_PACKAGE", "/dev/stdout"}, {"VUQ_GEMM_PACKAGE_ONLY", ""}},
         {STDOUT_FILENO},
         testing_support::own_dev,
         "create /dev/stdout: Bad file descriptor (os error 9)"},
        {"the package from standard input",
         {{"VUQ_GEMM_LOAD_PACKAGE", "/dev/stdin"}},
         {STDIN_FILENO},
         testing_support::own_dev,
         "open /dev/stdin: No such device or address (os error 6)"},
        {"no placeholder",
         {{"VUQ_GEMM_PACKAGE_ONLY", ""}},
         {STDIN_FILENO},
         testing_support::fail_placeholders,
         "cannot fill a closed standard descriptor: Too many open files (os error 24)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int status = testing_support::in_child([&] {
            const int ready = c.set_up();
            return ready != 0 ? ready : run(c.settings, {.closed = c.closed}).status;
        });
        if (status == 77)
            GTEST_SKIP() << "no mount namespace or system call filter here";
        EXPECT_EQ(status, 101);
        EXPECT_EQ(read_text(directory_ / "stderr"), "vuq-gemm-e2e: " + c.message + "\n");
    }
}

}  // namespace
}  // namespace vuq
