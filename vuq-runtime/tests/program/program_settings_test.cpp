#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "run_options_environment.hpp"
#include "vuq/runtime/program/cycle_figures.hpp"
#include "vuq/runtime/program/environment.hpp"
#include "vuq/runtime/program/gemm_data.hpp"
#include "vuq/runtime/program/gemm_program.hpp"
#include "vuq/runtime/program/work_directory.hpp"
#include "vuq/support/log.hpp"

namespace vuq::runtime {
namespace {

namespace fs = std::filesystem;

TEST(ProgramSetting, IsDecimalWithAnOptionalPlusAndNothingElse) {
    const struct {
        const char* text;
        std::optional<u16> value;
        const char* failure;
    } cases[] = {
        {"2048", 2048, nullptr},
        {"+512", 512, nullptr},
        {"65535", 65535, nullptr},
        {"", std::nullopt, "empty number"},
        {"65536", std::nullopt, "number too large"},
        {" 1", std::nullopt, "invalid digit"},
        {"1 ", std::nullopt, "invalid digit"},
        {"0x200", std::nullopt, "invalid digit"},
        {"-1", std::nullopt, "invalid digit"},
    };
    for (const auto& c : cases) {
        const auto value = parse_setting<u16>(c.text, "VUQ_GEMM_DIMENSION must be a u16");
        if (c.value) {
            ASSERT_TRUE(value) << c.text;
            EXPECT_EQ(*value, *c.value) << c.text;
        } else {
            ASSERT_FALSE(value) << c.text;
            EXPECT_EQ(value.error().display(),
                      std::string("VUQ_GEMM_DIMENSION must be a u16: ") + c.failure);
        }
    }
}

TEST(ProgramSetting, TextReadingTreatsNonUtf8AsUnsetWhilePresenceReadingDoesNot) {
    const ScopedEnvironment environment(
        {{"VUQ_TEST_SETTING", "\xff\xfe"}, {"VUQ_TEST_EMPTY", std::string()}});
    EXPECT_EQ(environment_text("VUQ_TEST_SETTING"), std::nullopt);
    EXPECT_EQ(environment_path("VUQ_TEST_SETTING"), fs::path("\xff\xfe"));
    EXPECT_EQ(environment_text("VUQ_TEST_EMPTY"), std::string());
    EXPECT_EQ(environment_path("VUQ_TEST_EMPTY"), fs::path());
    EXPECT_EQ(environment_text("VUQ_TEST_UNSET_SETTING"), std::nullopt);
    EXPECT_EQ(environment_path("VUQ_TEST_UNSET_SETTING"), std::nullopt);
    // A non-UTF-8 number is absent: the default applies.
    EXPECT_EQ(environment_setting<u64>("VUQ_TEST_SETTING", 7, "x"), 7u);
}

// A fresh directory under the build tree's temporary space for one test.
class WorkDirectory : public testing::Test {
  protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() /
                fmt::format("vuq-work-directory-test-{}-{}", ::getpid(),
                            testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        fs::create_directories(root_);
    }
    void TearDown() override { fs::remove_all(root_); }

    static mode_t mode_of(const fs::path& path) {
        struct stat status {};
        EXPECT_EQ(::lstat(path.c_str(), &status), 0);
        return status.st_mode & 07777;
    }

    fs::path root_;
};

TEST_F(WorkDirectory, PathIsNamedAfterTheProcessInTmpdir) {
    const std::string name = fmt::format("vuq-stack-gemm-{}", ::getpid());
    {
        const ScopedEnvironment environment({{"TMPDIR", root_.string()}});
        EXPECT_EQ(work_directory_path(), root_ / name);
    }
    {
        const ScopedEnvironment environment({{"TMPDIR", std::string()}});
        EXPECT_EQ(work_directory_path(), fs::path(name));
    }
    {
        const ScopedEnvironment environment({{"TMPDIR", std::optional<std::string>()}});
        EXPECT_EQ(work_directory_path(), fs::path("/tmp") / name);
    }
}

TEST_F(WorkDirectory, IsCreatedPrivateWithItsMissingParents) {
    const mode_t previous = ::umask(0);
    const fs::path path = root_ / "a" / "b" / "work";
    const auto prepared = prepare_work_directory(path);
    ::umask(previous);
    ASSERT_TRUE(prepared) << prepared.error().display();
    EXPECT_TRUE(fs::is_directory(path));
    EXPECT_EQ(mode_of(path), 0700u);
    // A second preparation (the second compile) accepts it.
    EXPECT_TRUE(prepare_work_directory(path));
}

TEST_F(WorkDirectory, RefusesAnythingButAPrivateDirectoryOfThisUser) {
    const fs::path target = root_ / "elsewhere";
    fs::create_directory(target);
    ::chmod(target.c_str(), 0700);
    const fs::path link = root_ / "link";
    fs::create_directory_symlink(target, link);
    const fs::path open = root_ / "open";
    fs::create_directory(open);
    ::chmod(open.c_str(), 0755);
    const fs::path file = root_ / "file";
    std::ofstream(file) << "planted";

    const struct {
        fs::path path;
        const char* why;
    } cases[] = {
        {link, "it is a symbolic link"},
        {open, "other users have access to it"},
        {file, "it exists and is not a directory"},
    };
    for (const auto& c : cases) {
        const auto prepared = prepare_work_directory(c.path);
        ASSERT_FALSE(prepared) << c.path;
        EXPECT_EQ(prepared.error().display(),
                  fmt::format("refusing work directory {}: {}", c.path.string(), c.why));
    }
    EXPECT_TRUE(prepare_work_directory(target));
}

TEST_F(WorkDirectory, RemovalTakesEverythingAndIgnoresAMissingDirectory) {
    const fs::path path = root_ / "work";
    ASSERT_TRUE(prepare_work_directory(path));
    std::ofstream(path / "gemm-runtime.o") << "object";
    // More entries than one read of the directory returns, and nested ones.
    for (int i = 0; i < 300; ++i)
        std::ofstream(path / fmt::format("{:0>60}", i)) << i;
    fs::create_directories(path / "a" / "b");
    std::ofstream(path / "a" / "b" / "c") << "nested";
    // Links are removed, never followed.
    const fs::path outside = root_ / "outside";
    fs::create_directory(outside);
    std::ofstream(outside / "kept") << "kept";
    fs::create_directory_symlink(outside, path / "a" / "to-outside");
    fs::create_symlink(outside / "kept", path / "to-kept");
    EXPECT_FALSE(remove_work_directory(path));
    EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
    EXPECT_TRUE(fs::exists(outside / "kept"));
    EXPECT_FALSE(remove_work_directory(path));
}

TEST_F(WorkDirectory, RemovalSaysWhyWhatItCouldNotRemoveIsLeft) {
    // A directory deeper than the tools ever make is left, with the
    // directories above it.
    const fs::path path = root_ / "work";
    fs::path deep = path;
    for (int i = 0; i < 20; ++i)
        deep /= "d";
    fs::create_directories(deep);
    std::ofstream(path / "gemm-runtime.o") << "object";
    EXPECT_EQ(remove_work_directory(path), std::errc::directory_not_empty);
    EXPECT_TRUE(fs::exists(deep));
    EXPECT_FALSE(fs::exists(path / "gemm-runtime.o"));
}

TEST_F(WorkDirectory, AProfilePathThatIsNotUtf8IsWrittenAndLoggedAsText) {
    auto plan = plan_gemm(64, 64, 64);
    ASSERT_TRUE(plan) << plan.error().display();
    const auto [graph, input] = gemm_graph_and_input(64, *std::move(plan));
    const fs::path path = root_ / "memory-\xff.profile";
    const log::Capture capture;
    const auto written = write_memory_profile(graph, path);
    ASSERT_TRUE(written) << written.error().display();
    EXPECT_TRUE(fs::is_regular_file(path));
    const auto events = capture.with_message("wrote allocator memory profile");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(*events[0].field("path"),
              log::Value(log::Display{(root_ / "memory-\\xff.profile").string()}));
}

TEST_F(WorkDirectory, WholeFileReadsStopAtTheirLimit) {
    for (const FileLimit limit : {configuration_image_limit, bootloader_limit, tile_object_limit}) {
        // Exactly the limit is read; one byte more, or an endless device, is not.
        const fs::path full = root_ / "full";
        std::ofstream(full).close();
        fs::resize_file(full, limit.bytes);
        const auto read = read_whole_file(full, limit);
        ASSERT_TRUE(read) << read.error().display();
        EXPECT_EQ(read->size(), limit.bytes);
        fs::resize_file(full, limit.bytes + 1);
        for (const fs::path& path : {full, fs::path("/dev/zero")}) {
            const auto refused = read_whole_file(path, limit);
            ASSERT_FALSE(refused) << path;
            EXPECT_EQ(refused.error().display(),
                      fmt::format("read {}: more than the {} bytes allowed for {}", path.string(),
                                  limit.bytes, limit.what));
        }
    }
    for (const FileLimit limit : {configuration_image_limit, bootloader_limit, tile_object_limit})
        EXPECT_EQ(limit.bytes, 64u << 20) << limit.what;
}

package::CycleSample sample(u32 start, u32 end) {
    return package::CycleSample{.step = {}, .start_cycle = start, .end_cycle = end};
}

TEST(CycleFigures, TakeTheLongestTileSpanWithWrapping) {
    package::ProfileReport report{.clock_hz = 1'000'000'000, .tiles = {}};
    report.tiles.push_back({.physical_tile = 0, .samples = {sample(100, 150), sample(160, 1100)}});
    report.tiles.push_back({.physical_tile = 1, .samples = {}});
    // Wrapped: 0xFFFF'FF00 .. 0x100 spans 0x200 cycles.
    report.tiles.push_back(
        {.physical_tile = 2, .samples = {sample(0xFFFF'FF00, 0x10), sample(0, 0x100)}});
    const CycleFigures figures = cycle_figures(report, 1000);
    EXPECT_EQ(figures.graph_cycles, 1000u);
    EXPECT_DOUBLE_EQ(figures.graph_ms, 1e-3);
    ASSERT_TRUE(figures.tflops);
    EXPECT_DOUBLE_EQ(*figures.tflops, 2e9 / 1e-6 / 1e12);
}

TEST(CycleFigures, ZeroSpanHasNoRate) {
    package::ProfileReport report{.clock_hz = 1'500'000'000, .tiles = {}};
    report.tiles.push_back({.physical_tile = 0, .samples = {sample(7, 7)}});
    const CycleFigures figures = cycle_figures(report, 64);
    EXPECT_EQ(figures.graph_cycles, 0u);
    EXPECT_EQ(figures.graph_ms, 0.0);
    EXPECT_FALSE(figures.tflops);
}

TEST(CycleFigures, ZeroClockGivesInfiniteOrUndefinedTime) {
    package::ProfileReport report{.clock_hz = 0, .tiles = {}};
    report.tiles.push_back({.physical_tile = 0, .samples = {sample(0, 10)}});
    CycleFigures figures = cycle_figures(report, 64);
    EXPECT_TRUE(std::isinf(figures.graph_ms));
    ASSERT_TRUE(figures.tflops);
    EXPECT_EQ(*figures.tflops, 0.0);

    report.tiles[0].samples = {sample(5, 5)};
    figures = cycle_figures(report, 64);
    EXPECT_TRUE(std::isnan(figures.graph_ms));
    ASSERT_TRUE(figures.tflops);
    EXPECT_TRUE(std::isnan(*figures.tflops));
}

}  // namespace
}  // namespace vuq::runtime
