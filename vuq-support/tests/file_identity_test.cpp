/*
 * Checks how file_identity, read_file_identity, open_file_identity and output_reaches tell whether
 * two paths or descriptors name one file. Each test gets a fresh scratch tree under the temp
 * directory: a real directory with a directory link to it, a file with a symbolic and a hard link,
 * another file with equal bytes, and a FIFO. Most tests walk a table of cases under SCOPED_TRACE
 * so a failure names its case. A path used as Written is judged with its final link replaced, one
 * used as Read follows it, and streams and the empty path have no identity.
 */
#include "vuq/support/file_identity.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "vuq/support/unique_fd.hpp"

namespace vuq {
namespace {

namespace fs = std::filesystem;
using enum FileUse;

class FileIdentityTest : public testing::Test {
  protected:
    void SetUp() override {
        // The process id keeps concurrent runs of this binary apart, and remove_all clears a tree
        // left by a run that died before TearDown.
        root_ = fs::temp_directory_path() / fmt::format("vuq-file-identity-test-{}", ::getpid());
        fs::remove_all(root_);
        fs::create_directories(root_ / "real");
        // The target is relative, so it resolves against root_ and "linked/file" reaches
        // "real/file".
        fs::create_directory_symlink("real", root_ / "linked");
        std::ofstream(root_ / "real" / "file") << "bytes";
        // Same bytes as real/file, so equal content alone must never make two paths one file.
        std::ofstream(root_ / "other") << "bytes";
        fs::create_symlink(root_ / "real" / "file", root_ / "link");
        // The hard link shares the file's inode, so it must count as the same file although no
        // link or directory joins the names.
        fs::create_hard_link(root_ / "real" / "file", root_ / "hard");
        ASSERT_EQ(::mkfifo((root_ / "fifo").c_str(), 0600), 0);
    }
    void TearDown() override { fs::remove_all(root_); }

    fs::path root_;
};

TEST_F(FileIdentityTest, TwoPathsAreOneFileWhateverWayTheirDirectoriesGo) {
    const fs::path real = root_ / "real";
    const struct {
        const char* name;
        fs::path first;
        FileUse first_use;
        fs::path second;
        FileUse second_use;
        bool same;
    } cases[] = {
        {"one path", real / "file", Written, real / "file", Written, true},
        {"through a linked directory", root_ / "linked" / "file", Written, real / "file", Written,
         true},
        {"with .. after a linked directory", root_ / "linked" / ".." / "real" / "file", Written,
         real / "file", Written, true},
        {"a hard link", root_ / "hard", Written, real / "file", Written, true},
        {"a missing file through a linked directory", root_ / "linked" / "new", Written,
         real / "new", Written, true},
        {"a missing file with .. in its path", real / ".." / "new", Written, root_ / "new", Written,
         true},
        {"a link read and its target", root_ / "link", Read, real / "file", Written, true},
        // A link that is written is replaced itself: its target keeps its bytes.
        {"a link written and its target", root_ / "link", Written, real / "file", Written, false},
        {"two files", root_ / "other", Written, real / "file", Written, false},
        {"two missing files", real / "new", Written, root_ / "new", Written, false},
    };
    // ASSERT_TRUE stops at the first case without an identity: every case, missing files included,
    // must get one, since a Written path that does not exist yet is still identified.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto first = file_identity(c.first, c.first_use);
        const auto second = file_identity(c.second, c.second_use);
        ASSERT_TRUE(first && second);
        EXPECT_EQ(*first == *second, c.same);
    }
}

TEST_F(FileIdentityTest, AStreamOrAnEmptyPathIsNoFile) {
    int ends[2];
    // Both ends stay open through the loop so the /proc/self/fd and /dev/fd paths of the write end
    // resolve to a live pipe.
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    const UniqueFd read_end(ends[0]);
    const UniqueFd write_end(ends[1]);
    for (const fs::path& path :
         {root_ / "fifo", fs::path("/dev/null"),
          fs::path(fmt::format("/proc/self/fd/{}", write_end.get())),
          fs::path(fmt::format("/dev/fd/{}", write_end.get())), fs::path()}) {
        SCOPED_TRACE(path);
        EXPECT_FALSE(file_identity(path, Read));
        EXPECT_FALSE(file_identity(path, Written));
    }
}

// "chain" links to "link", so a destination two links away from the file must still reach it by
// name. A path through a descriptor open on the file is Descriptor. A descriptor on another file,
// a missing name, the FIFO, descriptor 999 (expected not to be open) and the empty path are Apart.
TEST_F(FileIdentityTest, AnOutputReachesAFileByItsNameALinkOrADescriptorOpenOnIt) {
    const fs::path file = root_ / "real" / "file";
    const std::optional<FileIdentity> identity = read_file_identity(file);
    ASSERT_TRUE(identity);
    fs::create_symlink(root_ / "link", root_ / "chain");
    const UniqueFd on_file(::open(file.c_str(), O_RDWR | O_CLOEXEC));
    const UniqueFd on_other(::open((root_ / "other").c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(on_file && on_other);
    const struct {
        fs::path destination;
        OutputReach reach;
    } cases[] = {
        {file, OutputReach::ByName},
        {root_ / "linked" / ".." / "real" / "file", OutputReach::ByName},
        {root_ / "hard", OutputReach::ByName},
        {root_ / "link", OutputReach::ByName},
        {root_ / "chain", OutputReach::ByName},
        {fmt::format("/proc/self/fd/{}", on_file.get()), OutputReach::Descriptor},
        {fmt::format("/dev/fd/{}", on_file.get()), OutputReach::Descriptor},
        {fmt::format("/proc/self/fd/{}", on_other.get()), OutputReach::Apart},
        {root_ / "other", OutputReach::Apart},
        {root_ / "real" / "new", OutputReach::Apart},
        {root_ / "fifo", OutputReach::Apart},
        {"/proc/self/fd/999", OutputReach::Apart},
        {fs::path(), OutputReach::Apart},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.destination);
        EXPECT_EQ(output_reaches(c.destination, *identity), c.reach);
    }
}

// One regular file yields one identity whether reached by name, as a Written destination, through
// an open descriptor, through its /proc path or through a symbolic link read.
TEST_F(FileIdentityTest, ARegularFileIsTheSameReadByNameOrThroughADescriptor) {
    const fs::path file = root_ / "real" / "file";
    const std::optional<FileIdentity> identity = read_file_identity(file);
    ASSERT_TRUE(identity);
    EXPECT_EQ(identity, file_identity(file, Written));
    const UniqueFd on_file(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(on_file);
    EXPECT_EQ(open_file_identity(on_file.get()), identity);
    EXPECT_EQ(read_file_identity(fmt::format("/proc/self/fd/{}", on_file.get())), identity);
    EXPECT_EQ(read_file_identity(root_ / "link"), identity);
    EXPECT_NE(read_file_identity(root_ / "other"), identity);
    // Anything else is no regular file to tell.
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    const UniqueFd read_end(ends[0]);
    const UniqueFd write_end(ends[1]);
    // A pipe end and a descriptor that is not open give nothing, and so do a FIFO, a directory, a
    // missing file and a pipe's /proc path when read.
    EXPECT_FALSE(open_file_identity(read_end.get()));
    EXPECT_FALSE(open_file_identity(999));
    for (const fs::path& path : {root_ / "fifo", root_ / "real", root_ / "missing",
                                 fs::path(fmt::format("/proc/self/fd/{}", write_end.get()))})
        EXPECT_FALSE(read_file_identity(path)) << path;
}

}  // namespace
}  // namespace vuq
