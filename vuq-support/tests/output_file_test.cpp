#include "vuq/support/output_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

namespace vuq {
namespace {

namespace fs = std::filesystem;

std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_text(int fd, std::string_view text) {
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

class OutputFileTest : public testing::Test {
  protected:
    void SetUp() override {
        root_ = fs::temp_directory_path() /
                fmt::format("vuq-output-file-test-{}-{}", ::getpid(),
                            testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        fs::create_directories(root_);
    }
    void TearDown() override { fs::remove_all(root_); }

    // Everything in the directory but `keep`: temporary files left behind.
    std::vector<fs::path> others(const std::vector<fs::path>& keep) const {
        std::vector<fs::path> found;
        for (const auto& entry : fs::directory_iterator(root_)) {
            if (std::find(keep.begin(), keep.end(), entry.path()) == keep.end())
                found.push_back(entry.path());
        }
        return found;
    }

    fs::path root_;
};

TEST_F(OutputFileTest, ANewFileAppearsWholeOnlyAtCommitWithTheUsualMode) {
    const fs::path destination = root_ / "out.bin";
    const mode_t previous = ::umask(027);
    auto output = OutputFile::create(destination);
    ::umask(previous);
    ASSERT_TRUE(output) << output.error();
    EXPECT_FALSE(output->direct());
    EXPECT_EQ(output->path().parent_path(), root_);
    write_text(output->fd(), "whole");
    EXPECT_FALSE(fs::exists(destination));
    ASSERT_TRUE(output->commit());
    EXPECT_EQ(read_text(destination), "whole");
    struct stat status {};
    ASSERT_EQ(::lstat(destination.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0640u);
    EXPECT_TRUE(others({destination}).empty());
}

TEST_F(OutputFileTest, AnAbandonedFileLeavesThePreviousOneAndNoTemporary) {
    const fs::path destination = root_ / "out.bin";
    std::ofstream(destination) << "previous";
    {
        auto output = OutputFile::create(destination);
        ASSERT_TRUE(output);
        write_text(output->fd(), "half of the new");
        EXPECT_TRUE(fs::exists(output->path()));
    }
    EXPECT_EQ(read_text(destination), "previous");
    EXPECT_TRUE(others({destination}).empty());
}

TEST_F(OutputFileTest, ASymbolicLinkIsReplacedAndItsTargetLeftAlone) {
    const fs::path target = root_ / "target";
    std::ofstream(target) << "someone else's";
    const fs::path destination = root_ / "link";
    fs::create_symlink(target, destination);
    auto output = OutputFile::create(destination);
    ASSERT_TRUE(output);
    EXPECT_FALSE(output->direct());
    write_text(output->fd(), "ours");
    ASSERT_TRUE(output->commit());
    EXPECT_FALSE(fs::is_symlink(destination));
    EXPECT_EQ(read_text(destination), "ours");
    EXPECT_EQ(read_text(target), "someone else's");
}

TEST_F(OutputFileTest, AFifoIsWrittenDirectly) {
    const fs::path destination = root_ / "fifo";
    ASSERT_EQ(::mkfifo(destination.c_str(), 0600), 0);
    std::string received;
    std::thread reader([&] { received = read_text(destination); });
    auto output = OutputFile::create(destination);
    ASSERT_TRUE(output);
    EXPECT_TRUE(output->direct());
    write_text(output->fd(), "through the pipe");
    EXPECT_TRUE(output->commit());
    reader.join();
    EXPECT_EQ(received, "through the pipe");
    EXPECT_TRUE(others({destination}).empty());
}

TEST_F(OutputFileTest, FailuresGiveTheErrnoAndLeaveNothingBehind) {
    const fs::path directory = root_ / "directory";
    fs::create_directory(directory);
    auto output = OutputFile::create(directory);
    ASSERT_TRUE(output);
    write_text(output->fd(), "bytes");
    EXPECT_EQ(output->commit(), std::unexpected(EISDIR));
    EXPECT_TRUE(fs::is_directory(directory));
    EXPECT_TRUE(others({directory}).empty());

    EXPECT_EQ(OutputFile::create(root_ / "missing" / "out.bin").error(), ENOENT);
    EXPECT_EQ(OutputFile::create(root_ / "").error(), EISDIR);
}

}  // namespace
}  // namespace vuq
