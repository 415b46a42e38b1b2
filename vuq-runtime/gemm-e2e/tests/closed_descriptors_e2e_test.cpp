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

// Each output's setting and the file in `directory` it names.
std::map<std::string, fs::path> outputs_in(const fs::path& directory) {
    return {{"VUQ_GEMM_PACKAGE", directory / "gemm.pkg"},
            {"VUQ_PROFILE_OUTPUT", directory / "profile.bin"},
            {"VUQ_MEMORY_PROFILE_OUTPUT", directory / "memory.bin"}};
}

Settings writing_every_output(const fs::path& directory) {
    Settings settings;
    for (const auto& [setting, path] : outputs_in(directory))
        settings[setting] = path.string();
    return settings;
}

// Where the run with all three open leaves its files for the cases of each
// closing. CTest runs the three kinds of case as one fixture (see
// CMakeLists.txt), afresh on every run of the tests: that run first, the
// closings side by side, and last the removal of what the first left.
fs::path reference_directory() {
    return fs::path(VUQ_TEST_TMPDIR) / "ClosedDescriptorsReference";
}

class ClosedDescriptorsReference : public GemmProgram {};

TEST_F(ClosedDescriptorsReference, WritesEveryFileWithAllThreeOpen) {
    fs::remove_all(reference_directory());
    fs::create_directories(reference_directory());
    expect_passed(run(writing_every_output(reference_directory())), 1);
}

TEST_F(ClosedDescriptorsReference, IsRemoved) {
    fs::remove_all(reference_directory());
}

class ClosedDescriptors : public GemmProgram {};

class EachClosing : public ClosedDescriptors,
                    public ::testing::WithParamInterface<testing_support::Closing> {};

TEST_P(EachClosing, EveryFileIsTheSameAsWithAllThreeOpen) {
    const testing_support::Closing& closing = GetParam();
    std::map<std::string, std::string> expected;
    for (const auto& [setting, path] : outputs_in(reference_directory())) {
        ASSERT_TRUE(fs::exists(path))
            << "no run with all three open in this run: " << path << " (CTest runs it first)";
        expected[setting] = read_text(path);
    }
    const ProgramRun closed = run(writing_every_output(directory_), {.closed = closing.closed});
    // The log lines, standard output's, reached none of the files.
    if (closing.closes(STDOUT_FILENO)) {
        EXPECT_EQ(closed.status, 0) << closed.err;
        EXPECT_EQ(closed.err, "");
    } else {
        expect_passed(closed, 1);
    }
    for (const auto& [setting, path] : outputs_in(directory_)) {
        const std::string bytes = read_text(path);
        EXPECT_TRUE(bytes == expected.at(setting))
            << setting << ": " << bytes.size() << " bytes, not " << expected.at(setting).size();
    }
    EXPECT_TRUE(work_directories().empty());
}

INSTANTIATE_TEST_SUITE_P(Closings, EachClosing, ::testing::ValuesIn(standard_closings),
                         [](const ::testing::TestParamInfo<testing_support::Closing>& info) {
                             std::string name = info.param.name;
                             std::ranges::replace(name, ' ', '_');
                             return name;
                         });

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
