/*
 * Exercises OutputFile, which opens a destination for writing and picks a Way for it: Replace (a
 * temporary file renamed over the destination at commit), InPlace (the existing file written
 * directly, with a logged warning), Direct (FIFOs and character devices) or Descriptor (paths that
 * name a descriptor already open). Each test builds its scene under a fresh per-test root from the
 * fixture, then calls create, writes through fd() and calls commit. It then checks the contents,
 * mode, owner and attributes, and that no temporary is left beside the destination. Scenes that
 * need another user, a mount namespace, directory flags or a system call filter run in a child
 * through in_child, whose exit status names the failing step, and the test is skipped when the
 * system refuses the setup. Warnings are checked through a log::Capture that is alive during the
 * save.
 */
#include "vuq/support/output_file.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <linux/capability.h>
#include <linux/fs.h>
#include <sched.h>
#include <seccomp.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "child_process.hpp"
#include "file_attributes.hpp"
#include "special_files.hpp"
#include "vuq/support/log.hpp"
#include "vuq/support/unique_fd.hpp"

namespace vuq {
namespace {

namespace fs = std::filesystem;
using Way = OutputFile::Way;
using testing_support::in_child;
using testing_support::read_available;

// The unprivileged user and group that some tests become in a child process.
constexpr uid_t nobody = 65534;

// Binary mode makes the bytes compare exactly. A file that cannot be opened gives an empty string,
// because inserting a stream buffer that yields nothing leaves the text empty.
std::string read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_text(int fd, std::string_view text) {
    // A short write is a fatal failure, but it returns only from this helper. The calling test
    // goes on unless it wraps the call in ASSERT_NO_FATAL_FAILURE.
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
}

// Everything in `directory` but `keep`: temporary files left behind.
std::vector<fs::path> entries_but(const fs::path& directory, const std::vector<fs::path>& keep) {
    // Paths match only when spelled exactly as directory / filename, which is how
    // directory_iterator builds them, so `keep` entries must be built the same way.
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(directory)) {
        if (std::find(keep.begin(), keep.end(), entry.path()) == keep.end())
            found.push_back(entry.path());
    }
    return found;
}

// `in_child`, with the child the unprivileged user before `body` runs.
int in_child_as_nobody(const std::function<int()>& body) {
    return in_child([&] {
        // The group is dropped first because, once the user is no longer root, setresgid would be
        // refused. If either call fails, the child ends with 10 instead of running `body` with
        // privilege.
        const bool nobody_now =
            ::setresgid(nobody, nobody, nobody) == 0 && ::setresuid(nobody, nobody, nobody) == 0;
        return nobody_now ? body() : 10;
    });
}

// The one event of the capture when it is the warning `message` of the
// output file's target for `destination` and `reason` (an errno); else null.
const log::Event* only_warning(const log::Capture& capture, std::string_view message,
                               const fs::path& destination, int reason) {
    // Exactly one event is required: any second event, even another warning, makes the match fail.
    if (capture.events().size() != 1)
        return nullptr;
    const log::Event& warning = capture.events()[0];
    const log::Value* path = warning.field("path");
    const log::Value* shown_reason = warning.field("reason");
    // Both fields compare as Display values: the path as the destination's string, the reason as
    // strerror's text for the errno.
    const bool named = warning.message == message && warning.level == log::Level::Warn &&
                       warning.target == "vuq_support" && path != nullptr &&
                       *path == log::Value(log::Display{destination.string()}) &&
                       shown_reason != nullptr &&
                       *shown_reason == log::Value(log::Display{std::strerror(reason)});
    return named ? &warning : nullptr;
}

// Whether the capture holds only the in-place warning for `destination` and
// `reason`, naming `left` as the temporary file left behind if there is one.
bool has_in_place_warning(const log::Capture& capture, const fs::path& destination, int reason,
                          const std::optional<fs::path>& left = std::nullopt) {
    const log::Event* warning = only_warning(
        capture, "writing the file in place: this write is not atomic", destination, reason);
    if (warning == nullptr)
        return false;
    const log::Value* temporary = warning->field("temporary");
    // When no temporary is expected, a "temporary" field in the warning is itself a mismatch.
    if (!left)
        return temporary == nullptr;
    return temporary != nullptr && *temporary == log::Value(log::Display{left->string()});
}

// Saves "ours" to the regular file `destination`, which `create` is to open
// the way `created` and which is to end up written in place, with the one
// warning, for `reason` (an errno): at once, or once `commit` finds the
// rename refused. Gives 0, or the step that failed (a child's status).
int save_in_place(const fs::path& destination, Way created, int reason) {
    // The capture exists before create, so warnings that create logs are caught as well as those
    // from commit.
    const log::Capture capture;
    auto output = OutputFile::create(destination);
    // Each step returns its own code (20 to 23), so a child's exit status tells which check
    // failed.
    if (!output || output->way() != created)
        return 20;
    // Warned by `create` itself, before a byte is written.
    if (created == Way::InPlace && !has_in_place_warning(capture, destination, reason))
        return 21;
    // Commit is expected to succeed even when the rename is refused, by falling back to writing in
    // place.
    if (::write(output->fd(), "ours", 4) != 4 || !output->commit())
        return 22;
    // Whatever way create chose, commit must end in place. Because the warning must be the only
    // event, a Replace start must not have logged anything of its own.
    if (output->way() != Way::InPlace || !has_in_place_warning(capture, destination, reason))
        return 23;
    return 0;
}

// Saves "ours" to `destination`, which is to be replaced: a temporary file
// renamed over it.
void save_replacing(const fs::path& destination) {
    // The ASSERTs here return only from this helper, which is why callers wrap it in
    // ASSERT_NO_FATAL_FAILURE.
    auto output = OutputFile::create(destination);
    ASSERT_TRUE(output) << output.error();
    EXPECT_EQ(output->way(), Way::Replace);
    write_text(output->fd(), "ours");
    ASSERT_TRUE(output->commit());
    EXPECT_EQ(output->way(), Way::Replace);
}

// Gives each test a root directory of its own, named from the process id and the test's name so
// concurrent runs and different tests never share one, and removes it afterwards.
class OutputFileTest : public testing::Test {
  protected:
    void SetUp() override {
        std::string name = testing::UnitTest::GetInstance()->current_test_info()->name();
        // Parameterised test names contain '/', which would otherwise make the root a nested path.
        std::replace(name.begin(), name.end(), '/', '_');
        root_ =
            fs::temp_directory_path() / fmt::format("vuq-output-file-test-{}-{}", ::getpid(), name);
        empty_root();
    }
    void TearDown() override { fs::remove_all(root_); }

    // A fresh directory for the test or for one of its cases.
    void empty_root() const {
        // remove_all on a missing path is no error, so this serves both the first setup and the
        // reset between cases.
        fs::remove_all(root_);
        fs::create_directories(root_);
    }

    // The root's entries other than `keep`, used to find temporaries or anything else a save left
    // behind.
    std::vector<fs::path> others(const std::vector<fs::path>& keep) const {
        return entries_but(root_, keep);
    }

    fs::path root_;
};

TEST_F(OutputFileTest, ANewFileAppearsWholeOnlyAtCommitWithTheUsualMode) {
    const fs::path destination = root_ / "out.bin";
    // With umask 027, 0666 masked gives the 0640 checked below, the mode a plain creation would
    // give. The old mask is restored right after create so later steps are unaffected.
    const mode_t previous = ::umask(027);
    auto output = OutputFile::create(destination);
    ::umask(previous);
    ASSERT_TRUE(output) << output.error();
    EXPECT_EQ(output->way(), Way::Replace);
    write_text(output->fd(), "whole");
    // Before commit, the destination does not exist yet. The single other entry is the temporary,
    // named from '.', the destination's name and '.'.
    EXPECT_FALSE(fs::exists(destination));
    ASSERT_EQ(others({}).size(), 1u);
    EXPECT_TRUE(others({})[0].filename().string().starts_with(".out.bin."));
    ASSERT_TRUE(output->commit());
    EXPECT_EQ(read_text(destination), "whole");
    struct stat status {};
    ASSERT_EQ(::lstat(destination.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0640u);
    // Commit leaves no temporary behind.
    EXPECT_TRUE(others({destination}).empty());
}

TEST_F(OutputFileTest, AnAbandonedFileLeavesThePreviousOneAndNoTemporary) {
    const fs::path destination = root_ / "out.bin";
    std::ofstream(destination) << "previous";
    {
        auto output = OutputFile::create(destination);
        ASSERT_TRUE(output);
        write_text(output->fd(), "half of the new");
        EXPECT_EQ(others({destination}).size(), 1u);
    }
    EXPECT_EQ(read_text(destination), "previous");
    EXPECT_TRUE(others({destination}).empty());
}

// What stands at the destination before it is replaced by a new regular file.
enum class Planted {
    RegularFile,  // mode 0600, and owned by another user when this test may say so
    LinkToFile,
    LinkToFifo,
    LinkToCharacterDevice,
    LinkToDirectory,
    DanglingLink,
};

// Every planted thing must be replaced by a new regular file, without writing to, creating or
// removing anything a link points at.
TEST_F(OutputFileTest, ARegularFileOrAnyLinkIsReplacedAndNothingBehindTheLinkIsTouched) {
    const struct {
        const char* name;
        Planted planted;
    } cases[] = {
        {"regular file", Planted::RegularFile},
        {"link to a file", Planted::LinkToFile},
        {"link to a FIFO", Planted::LinkToFifo},
        {"link to a character device", Planted::LinkToCharacterDevice},
        {"link to a directory", Planted::LinkToDirectory},
        {"dangling link", Planted::DanglingLink},
    };
    // Ownership is planted and checked only as root, the only user here able to chown to another
    // user.
    const bool root = ::geteuid() == 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        empty_root();
        const fs::path destination = root_ / "out.bin";
        const fs::path target = root_ / "target";
        // Declared outside the switch, so the FIFO's reader stays open through the save and the
        // check after it.
        UniqueFd fifo_reader;
        switch (c.planted) {
            case Planted::RegularFile:
                std::ofstream(destination) << "previous";
                ASSERT_EQ(::chmod(destination.c_str(), 0600), 0);
                // The replacement must keep this owner and group, not take the saving user's.
                if (root) {
                    ASSERT_EQ(::chown(destination.c_str(), nobody, nobody), 0);
                }
                break;
            case Planted::LinkToFile:
                std::ofstream(target) << "someone else's";
                fs::create_symlink(target, destination);
                break;
            case Planted::LinkToFifo:
                ASSERT_EQ(::mkfifo(target.c_str(), 0600), 0);
                // Non-blocking: a writer that wrongly opens the FIFO neither
                // waits for this reader nor makes the test wait.
                fifo_reader.reset(::open(target.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
                ASSERT_TRUE(fifo_reader);
                fs::create_symlink(target, destination);
                break;
            case Planted::LinkToCharacterDevice:
                fs::create_symlink("/dev/null", destination);
                break;
            case Planted::LinkToDirectory:
                fs::create_directory(target);
                fs::create_symlink(target, destination);
                break;
            case Planted::DanglingLink:
                // The link's target is never created, and the save must not create it either.
                fs::create_symlink(root_ / "nothing", destination);
                break;
        }

        // save_replacing expects Way::Replace for each case, so a link is itself replaced rather
        // than followed.
        ASSERT_NO_FATAL_FAILURE(save_replacing(destination));

        struct stat status {};
        ASSERT_EQ(::lstat(destination.c_str(), &status), 0);
        EXPECT_TRUE(S_ISREG(status.st_mode));
        EXPECT_EQ(read_text(destination), "ours");
        // `target` is kept out of the list because some cases plant it.
        EXPECT_TRUE(others({destination, target}).empty());
        switch (c.planted) {
            case Planted::RegularFile:
                EXPECT_EQ(status.st_mode & 07777, 0600u);
                if (root) {
                    EXPECT_EQ(status.st_uid, nobody);
                    EXPECT_EQ(status.st_gid, nobody);
                }
                break;
            case Planted::LinkToFile:
                EXPECT_EQ(read_text(target), "someone else's");
                break;
            case Planted::LinkToFifo:
                // An empty read means no byte went into the FIFO behind the link.
                EXPECT_EQ(read_available(fifo_reader.get()), "");
                break;
            case Planted::LinkToCharacterDevice:
                EXPECT_TRUE(fs::is_character_file("/dev/null"));
                break;
            case Planted::LinkToDirectory:
                // Nothing was created inside the linked directory.
                EXPECT_TRUE(fs::is_empty(target));
                break;
            case Planted::DanglingLink:
                EXPECT_FALSE(fs::exists(root_ / "nothing"));
                break;
        }
    }
}

TEST_F(OutputFileTest, AFifoOrCharacterDeviceThatIsTheDestinationIsWrittenDirectly) {
    const fs::path fifo = root_ / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Opened first and non-blocking: the writer's open finds a reader, and a
    // writer that replaced the FIFO instead fails the test without a hang.
    const UniqueFd reader(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(reader);
    auto output = OutputFile::create(fifo);
    ASSERT_TRUE(output) << output.error();
    // Direct: the FIFO is written through, not replaced, and it is still a FIFO afterwards.
    EXPECT_EQ(output->way(), Way::Direct);
    write_text(output->fd(), "through the pipe");
    EXPECT_TRUE(output->commit());
    EXPECT_EQ(read_available(reader.get()), "through the pipe");
    EXPECT_TRUE(fs::is_fifo(fifo));
    EXPECT_TRUE(others({fifo}).empty());

    // /dev/null exercises a character device without planting one.
    auto null = OutputFile::create("/dev/null");
    ASSERT_TRUE(null) << null.error();
    EXPECT_EQ(null->way(), Way::Direct);
    write_text(null->fd(), "nothing");
    EXPECT_TRUE(null->commit());
    EXPECT_TRUE(fs::is_character_file("/dev/null"));
}

// A descriptor of the test's, set up as a shell would for `>`, `>>` or `|`.
enum class Redirected { ToFile, AppendedToFile, ToPipe };

TEST_F(OutputFileTest, ADescriptorNameIsWrittenThroughTheDescriptorAtItsPosition) {
    // The /proc path of one of the test's own descriptors.
    const auto own = [](int fd) { return fmt::format("/proc/self/fd/{}", fd); };
    const struct {
        const char* name;
        Redirected redirected;
        // Builds the destination from the descriptor number, and may plant links under the root
        // for the link cases.
        std::function<fs::path(int fd, const fs::path& root)> destination;
    } cases[] = {
        {"/proc/self/fd/N to a file", Redirected::ToFile,
         [&](int fd, const fs::path&) { return fs::path(own(fd)); }},
        {"/proc/self/fd/N appended to a file", Redirected::AppendedToFile,
         [&](int fd, const fs::path&) { return fs::path(own(fd)); }},
        {"/proc/self/fd/N to a pipe", Redirected::ToPipe,
         [&](int fd, const fs::path&) { return fs::path(own(fd)); }},
        {"/dev/fd/N", Redirected::AppendedToFile,
         [](int fd, const fs::path&) { return fs::path(fmt::format("/dev/fd/{}", fd)); }},
        {"/proc/{pid}/fd/N", Redirected::ToPipe,
         [](int fd, const fs::path&) {
             return fs::path(fmt::format("/proc/{}/fd/{}", ::getpid(), fd));
         }},
        {"/proc/thread-self/fd/N", Redirected::ToFile,
         [](int fd, const fs::path&) {
             return fs::path(fmt::format("/proc/thread-self/fd/{}", fd));
         }},
        {"link to /proc/self/fd/N", Redirected::AppendedToFile,
         [&](int fd, const fs::path& root) {
             fs::create_symlink(own(fd), root / "link");
             return root / "link";
         }},
        {"relative links to /proc/self/fd/N", Redirected::ToPipe,
         [&](int fd, const fs::path& root) {
             fs::create_symlink(own(fd), root / "second");
             // "second" is relative, so it resolves against the root, which holds the link to the
             // descriptor.
             fs::create_symlink("second", root / "link");
             return root / "link";
         }},
        {"unnormalised /proc/self/fd/N", Redirected::ToFile,
         [](int fd, const fs::path&) { return fs::path(fmt::format("/proc//self/./fd/{}", fd)); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        empty_root();
        const fs::path file = root_ / "redirected";
        std::ofstream(file) << "before\n";
        UniqueFd read_end;
        UniqueFd write_end;
        if (c.redirected == Redirected::ToPipe) {
            int ends[2];
            // Non-blocking, so read_available returns what is there instead of waiting.
            ASSERT_EQ(::pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
            read_end.reset(ends[0]);
            write_end.reset(ends[1]);
        } else {
            // Without O_APPEND the descriptor's offset matters. After the truncate and "earlier\n"
            // it is 8, so "ours\n" must land at 8, giving "earlier\nours\n". With O_APPEND the
            // write lands after "before\n".
            const int flags = c.redirected == Redirected::ToFile ? O_WRONLY : O_WRONLY | O_APPEND;
            write_end.reset(::open(file.c_str(), flags | O_CLOEXEC));
            ASSERT_TRUE(write_end);
            // `>` truncated the file long ago and wrote a line since: the
            // next bytes go after it.
            if (c.redirected == Redirected::ToFile) {
                ASSERT_EQ(::ftruncate(write_end.get(), 0), 0);
                write_text(write_end.get(), "earlier\n");
            }
        }
        const fs::path destination = c.destination(write_end.get(), root_);
        // Snapshot taken before create, so any entry created, replaced or removed shows up as a
        // difference.
        const auto before = others({});

        auto output = OutputFile::create(destination);
        ASSERT_TRUE(output) << output.error();
        EXPECT_EQ(output->way(), Way::Descriptor);
        write_text(output->fd(), "ours\n");
        ASSERT_TRUE(output->commit());

        if (c.redirected == Redirected::ToPipe)
            EXPECT_EQ(read_available(read_end.get()), "ours\n");
        else if (c.redirected == Redirected::ToFile)
            EXPECT_EQ(read_text(file), "earlier\nours\n");
        else
            EXPECT_EQ(read_text(file), "before\nours\n");
        // Nothing created, replaced or removed.
        EXPECT_EQ(others({}), before);
        // In the link cases, the link must still be a link, not replaced by a file.
        if (fs::exists(fs::symlink_status(root_ / "link"))) {
            EXPECT_TRUE(fs::is_symlink(root_ / "link"));
        }
        // F_GETFD succeeds only on an open descriptor: the save must not have closed the test's
        // descriptor.
        EXPECT_GE(::fcntl(write_end.get(), F_GETFD), 0);
    }
}

TEST_F(OutputFileTest, WhatIsNeitherReplacedNorWrittenIsRefusedAndLeftAsItWas) {
    const fs::path directory = root_ / "directory";
    fs::create_directory(directory);
    const fs::path socket_path = root_ / "socket";
    const UniqueFd socket = testing_support::bind_unix_socket(socket_path);
    ASSERT_TRUE(socket);
    const fs::path block_device = root_ / "block";
    // A loop device's numbers; nothing is ever opened through it.
    const bool made_block_device =
        ::mknod(block_device.c_str(), S_IFBLK | 0600, makedev(7, 0)) == 0;
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    // Both pipe ends are closed, so `closed` holds a descriptor number that was just freed.
    const int closed = ends[0];
    ::close(ends[0]);
    ::close(ends[1]);
    const fs::path link_to_closed = root_ / "link";
    fs::create_symlink(fmt::format("/dev/fd/{}", closed), link_to_closed);
    // An O_PATH descriptor is open, but nothing can be written through it.
    const UniqueFd path_only(::open(directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(path_only);
    const fs::path devices = root_ / "devices";
    // A link to /dev, used to try creating a file in /dev by a path that does not start with /dev.
    fs::create_directory_symlink("/dev", devices);
    const fs::path regular = root_ / "regular";
    std::ofstream(regular) << "previous";
    const fs::path link_to_regular = root_ / "link-to-regular";
    fs::create_symlink(regular, link_to_regular);
    // Unique per process, so a file left in /dev or /proc by a failing case is recognisably this
    // test's.
    const std::string name = fmt::format("vuq-output-file-test-{}", ::getpid());

    const struct {
        const char* name;
        fs::path destination;
        int error;
    } cases[] = {
        {"directory", directory, EISDIR},
        {"directory with a slash", directory.string() + "/", EISDIR},
        {"missing file with a slash", (root_ / "missing").string() + "/", EISDIR},
        {"regular file with a slash", regular.string() + "/", ENOTDIR},
        {"link to a file with a slash", link_to_regular.string() + "/", ENOTDIR},
        {"socket", socket_path, EOPNOTSUPP},
        {"block device", block_device, EOPNOTSUPP},
        {"empty", "", ENOENT},
        {"missing directory", root_ / "missing" / "out.bin", ENOENT},
        // A descriptor that is not open.
        {"closed descriptor", fmt::format("/proc/self/fd/{}", closed), EBADF},
        {"link to a closed descriptor", link_to_closed, EBADF},
        {"descriptor beyond any number", "/dev/fd/99999999999", EBADF},
        // Open, but as a path only, as the placeholder of a closed standard
        // descriptor is: nothing can be written through it.
        {"descriptor of a path only", fmt::format("/proc/self/fd/{}", path_only.get()), EBADF},
        // Nothing is created in /dev or /proc.
        {"new file in /dev", fs::path("/dev") / name, EACCES},
        {"new file in /dev through a link", devices / name, EACCES},
        {"new file in /proc", fs::path("/proc/self") / name, EACCES},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // mknod of a block device needs privilege, so this case runs only when it was made.
        if (c.destination == block_device && !made_block_device)
            continue;
        const auto output = OutputFile::create(c.destination);
        ASSERT_FALSE(output);
        EXPECT_EQ(output.error(), c.error);
        // Checked after each case, so the first case that creates something in /dev is the one
        // reported.
        EXPECT_FALSE(fs::exists(fs::path("/dev") / name));
    }
    // Every planted object is left as it was, and nothing new appears at the root.
    EXPECT_TRUE(fs::is_empty(directory));
    EXPECT_TRUE(fs::is_socket(socket_path));
    if (made_block_device) {
        EXPECT_TRUE(fs::is_block_file(block_device));
    }
    EXPECT_TRUE(fs::is_symlink(link_to_closed));
    EXPECT_EQ(read_text(regular), "previous");
    EXPECT_TRUE(others({directory, socket_path, block_device, link_to_closed, devices, regular,
                        link_to_regular})
                    .empty());
}

TEST_F(OutputFileTest, PathsAtTheLimitsAreReplaced) {
    // Whole paths of PATH_MAX - 1 bytes, with the shortest and the longest name.
    for (const std::size_t name_bytes : {std::size_t{1}, std::size_t{NAME_MAX}}) {
        SCOPED_TRACE(name_bytes);
        // PATH_MAX - 1 bytes leaves room for the terminating NUL that a system call path needs.
        const std::size_t path_bytes = PATH_MAX - 1;
        fs::path directory = root_;
        for (;;) {
            // The last directory's name length that makes the whole path fit.
            const std::size_t last = path_bytes - directory.native().size() - 2 - name_bytes;
            if (last <= 200) {
                directory /= std::string(last, 'd');
                break;
            }
            // 100-byte components keep each name well under NAME_MAX while the path grows toward
            // the limit.
            directory /= std::string(100, 'd');
        }
        fs::create_directories(directory);
        const fs::path destination = directory / std::string(name_bytes, 'n');
        ASSERT_EQ(destination.native().size(), path_bytes);
        std::ofstream(destination) << "previous";

        ASSERT_NO_FATAL_FAILURE(save_replacing(destination));
        EXPECT_EQ(read_text(destination), "ours");
        EXPECT_TRUE(entries_but(directory, {destination}).empty());
        // Removes the deep tree through its first component, so the next name length rebuilds it
        // from the root.
        fs::remove_all(root_ / std::string(100, 'd'));
    }
}

TEST_F(OutputFileTest, AFileInADirectoryThatRefusesNewEntriesIsWrittenInPlaceWithAWarning) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to make a directory that another user cannot write";
    // Owned by root and not writable by others; the files in it by nobody.
    ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
    const fs::path destination = root_ / "out.bin";
    std::ofstream(destination) << "the previous, longer content";
    ASSERT_EQ(::chown(destination.c_str(), nobody, nobody), 0);
    const fs::path link = root_ / "link";
    // A link to the destination in the same refusing directory: it cannot be replaced, and it is
    // not followed.
    fs::create_symlink(destination, link);

    const int status = in_child_as_nobody([&] {
        // A link is never written through, so it cannot be written at all.
        const auto through_link = OutputFile::create(link);
        // The link cannot be replaced and is not written through, so create must refuse it with
        // EACCES.
        if (through_link || through_link.error() != EACCES)
            return 11;
        // Since no temporary can be made, create itself must choose InPlace and warn with EACCES.
        return save_in_place(destination, Way::InPlace, EACCES);
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(read_text(destination), "ours");
    EXPECT_TRUE(others({destination, link}).empty());
}

TEST_F(OutputFileTest, AFileThatIsAMountPointIsWrittenInPlaceWithAWarning) {
    const struct {
        const char* name;
        // Case one: the directory is writable, so create replaces, and commit's rename over the
        // mount point fails with EBUSY. Case two: the read-only directory makes create fall back
        // at once with EROFS.
        bool read_only_directory;  // as a container's file bound into its read-only tree
        Way created;
        int reason;
    } cases[] = {
        {"in a writable directory", false, Way::Replace, EBUSY},
        {"in a read-only directory", true, Way::InPlace, EROFS},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        empty_root();
        fs::create_directory(root_ / "directory");
        const fs::path destination = root_ / "directory" / "out.bin";
        const fs::path mounted = root_ / "mounted";
        std::ofstream(destination) << "previous";
        std::ofstream(mounted) << "the file bound over the destination";
        const int status = in_child([&] {
            // A mount namespace of the child's own, so the mounts go with it.
            if (::unshare(CLONE_NEWNS) != 0)
                return 77;
            // Private propagation keeps the child's mounts from appearing in the parent's
            // namespace.
            if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
                return 10;
            const fs::path directory = destination.parent_path();
            // A bind mount can only be made read-only by remounting the bind, so the directory is
            // first bound onto itself.
            if (c.read_only_directory &&
                (::mount(directory.c_str(), directory.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
                 ::mount(nullptr, directory.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY,
                         nullptr) != 0))
                return 10;
            // After this bind, writes to the destination reach `mounted`.
            if (::mount(mounted.c_str(), destination.c_str(), nullptr, MS_BIND, nullptr) != 0)
                return 10;
            return save_in_place(destination, c.created, c.reason);
        });
        if (status == 77)
            GTEST_SKIP() << "no permission to make a mount namespace";
        EXPECT_EQ(status, 0);
        // These reads run in the parent, outside the child's namespace, where the destination
        // still shows its previous content and the written bytes appear in `mounted`.
        EXPECT_EQ(read_text(mounted), "ours");
        EXPECT_EQ(read_text(destination), "previous");
        EXPECT_TRUE(entries_but(destination.parent_path(), {destination}).empty());
    }
}

TEST_F(OutputFileTest, AReplacedFileKeepsExactlyItsExtendedAttributesAndItsAcl) {
    // Planted before the directory's default ACL, which lets in the user that
    // the first file's own ACL shuts out: a replacing file made there inherits
    // it, and must not keep it.
    const fs::path denied = root_ / "denied";
    const fs::path plain = root_ / "plain";
    // Both start as 0644. Only `denied` then gets the user attribute and an ACL that shuts nobody
    // out.
    for (const fs::path& path : {denied, plain}) {
        std::ofstream(path) << "previous";
        ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    }
    // set_acl with true sets the root's default ACL, which files made there after this point
    // inherit, a temporary included.
    if (::lsetxattr(denied.c_str(), "user.origin", "kept", 4, 0) != 0 ||
        !testing_support::set_acl(denied, "u:nobody:---") ||
        !testing_support::set_acl(root_, "u:nobody:rw-", true))
        GTEST_SKIP() << "no user attributes, ACLs or setfacl here";
    const char* const names[] = {"user.origin", "system.posix_acl_access"};
    for (const fs::path& destination : {denied, plain}) {
        SCOPED_TRACE(destination.filename());
        // nullopt stands for an attribute that is absent, so "still absent" is compared too.
        std::vector<std::optional<std::string>> before;
        for (const char* name : names)
            before.push_back(testing_support::attribute(destination, name));
        ASSERT_NO_FATAL_FAILURE(save_replacing(destination));
        EXPECT_EQ(read_text(destination), "ours");
        for (std::size_t i = 0; i < std::size(names); ++i)
            EXPECT_EQ(testing_support::attribute(destination, names[i]), before[i]) << names[i];
        EXPECT_EQ(fs::status(destination).permissions(), fs::perms(0644));
    }
    // Spelled out after the loop: `denied` still has an access ACL and `plain` has none.
    EXPECT_TRUE(testing_support::attribute(denied, "system.posix_acl_access"));
    EXPECT_FALSE(testing_support::attribute(plain, "system.posix_acl_access"));
    if (::geteuid() == 0) {
        // The user the ACL shuts out still cannot read the new bytes.
        const int status = in_child_as_nobody([&] {
            // 0 only when nobody's open fails with EACCES, that is, when the kept ACL still
            // applies to the new bytes.
            return ::open(denied.c_str(), O_RDONLY | O_CLOEXEC) < 0 && errno == EACCES ? 0 : 11;
        });
        EXPECT_EQ(status, 0);
    }
    EXPECT_TRUE(others({denied, plain}).empty());
}

TEST_F(OutputFileTest, AFileWhoseAttributesCannotBeKeptIsWrittenInPlaceWithAWarning) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to give a file capabilities that its owner cannot set";
    // The directory belongs to nobody, so the temporary and the rename are both allowed. Only
    // copying the attribute stands in the way.
    ASSERT_EQ(::chown(root_.c_str(), nobody, nobody), 0);
    const fs::path destination = root_ / "out.bin";
    std::ofstream(destination) << "the previous, longer content";
    ASSERT_EQ(::chown(destination.c_str(), nobody, nobody), 0);
    // A file capability: its owner may read it, only a privileged process set it.
    vfs_cap_data capabilities{};
    capabilities.magic_etc = VFS_CAP_REVISION_2;
    capabilities.data[0].permitted = 1u << CAP_NET_BIND_SERVICE;
    if (::setxattr(destination.c_str(), "security.capability", &capabilities, XATTR_CAPS_SZ_2, 0) !=
        0)
        GTEST_SKIP() << "no file capabilities here";
    const int status =
        in_child_as_nobody([&] { return save_in_place(destination, Way::InPlace, EPERM); });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(read_text(destination), "ours");
    EXPECT_TRUE(others({destination}).empty());
}

TEST_F(OutputFileTest, AnotherUsersFileInAStickyDirectoryIsWrittenInPlaceWithAWarning) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to write as another user";
    // Like /tmp: anyone may add a file, only its owner rename one over it.
    ASSERT_EQ(::chmod(root_.c_str(), 01777), 0);
    const fs::path destination = root_ / "out.bin";
    std::ofstream(destination) << "the previous, longer content";
    // 0666 lets nobody write the root-owned file in place, although the sticky bit forbids
    // renaming over it.
    ASSERT_EQ(::chmod(destination.c_str(), 0666), 0);
    // Replaced until the rename is refused.
    const int status =
        in_child_as_nobody([&] { return save_in_place(destination, Way::Replace, EPERM); });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(read_text(destination), "ours");
    struct stat status_after {};
    ASSERT_EQ(::stat(destination.c_str(), &status_after), 0);
    // Still owned by root: the file was written in place, not replaced by a file of nobody's.
    EXPECT_EQ(status_after.st_uid, 0u);
    EXPECT_TRUE(others({destination}).empty());
}

TEST_F(OutputFileTest, AnAppendOnlyOrImmutableDirectoryGetsNoTemporaryAndItsFileWrittenInPlace) {
    const struct {
        const char* name;
        int flag;
    } cases[] = {{"append-only", FS_APPEND_FL}, {"immutable", FS_IMMUTABLE_FL}};
    const fs::path directory = root_ / "directory";
    const fs::path destination = directory / "out.bin";
    const fs::path missing = directory / "new.bin";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::create_directories(directory);
        std::ofstream(destination) << "the previous, longer content";
        // held() is false when the flag could not be set, and the test is then skipped.
        testing_support::DirectoryFlag flag(directory, c.flag);
        if (!flag.held())
            GTEST_SKIP() << "no permission or file system for directory flags here";

        // With the flag set, no temporary can be added, so create goes straight to InPlace with
        // EPERM.
        EXPECT_EQ(save_in_place(destination, Way::InPlace, EPERM), 0);
        // A new file cannot be written in place, nor replaced.
        const auto refused = OutputFile::create(missing);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), EPERM);

        // Released before the checks and the removal, which the flag would otherwise refuse.
        flag.release();
        EXPECT_EQ(read_text(destination), "ours");
        EXPECT_TRUE(entries_but(directory, {destination}).empty());
        fs::remove_all(directory);
    }
}

TEST_F(OutputFileTest, ATemporaryThatCannotBeRemovedIsNamedInTheWarning) {
    const fs::path directory = root_ / "directory";
    fs::create_directories(directory);
    const fs::path destination = directory / "out.bin";
    std::ofstream(destination) << "the previous, longer content";
    auto output = OutputFile::create(destination);
    ASSERT_TRUE(output) << output.error();
    ASSERT_EQ(output->way(), Way::Replace);
    write_text(output->fd(), "ours");
    // Made append-only once the temporary file exists: it can be neither
    // renamed over the destination nor removed.
    testing_support::DirectoryFlag flag(directory, FS_APPEND_FL);
    if (!flag.held())
        GTEST_SKIP() << "no permission or file system for directory flags here";
    const std::vector<fs::path> temporaries = entries_but(directory, {destination});
    ASSERT_EQ(temporaries.size(), 1u);
    const log::Capture capture;
    // Commit still succeeds by writing in place, and the warning names the temporary it could not
    // remove.
    EXPECT_TRUE(output->commit());
    EXPECT_EQ(output->way(), Way::InPlace);
    EXPECT_TRUE(has_in_place_warning(capture, destination, EPERM, temporaries[0]));
    flag.release();
    EXPECT_EQ(read_text(destination), "ours");
}

TEST_F(OutputFileTest, AFailedDirectoryFlushAfterTheRenameIsAWarning) {
    const fs::path destination = root_ / "out.bin";
    std::ofstream(destination) << "previous";
    const int status = in_child([&] {
        // The directory is the first descriptor the save opens: the lowest
        // free one, which the filter makes fail to flush.
        const int directory = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        ::close(directory);
        // Compares fsync's first argument, the descriptor, with that number, so only the
        // directory's flush fails with EIO and all other calls pass.
        const scmp_arg_cmp on_directory{.arg = 0,
                                        .op = SCMP_CMP_EQ,
                                        .datum_a = static_cast<scmp_datum_t>(directory),
                                        .datum_b = 0};
        scmp_filter_ctx filter = ::seccomp_init(SCMP_ACT_ALLOW);
        if (filter == nullptr ||
            ::seccomp_rule_add(filter, SCMP_ACT_ERRNO(EIO), SCMP_SYS(fsync), 1, on_directory) !=
                0 ||
            ::seccomp_load(filter) != 0)
            return 77;
        ::seccomp_release(filter);
        const log::Capture capture;
        auto output = OutputFile::create(destination);
        if (!output || ::write(output->fd(), "ours", 4) != 4)
            return 10;
        // The rename has already happened, so a failed directory flush must neither fail the
        // commit nor change the way.
        if (!output->commit() || output->way() != Way::Replace)
            return 11;
        if (only_warning(
                capture,
                "the directory was not flushed: the file's new name may not survive a power loss",
                destination, EIO) == nullptr)
            return 12;
        return 0;
    });
    if (status == 77)
        GTEST_SKIP() << "no system call filter here";
    EXPECT_EQ(status, 0);
    EXPECT_EQ(read_text(destination), "ours");
    EXPECT_TRUE(others({destination}).empty());
}

TEST_F(OutputFileTest, ADotDotAfterALinkedDirectoryGoesUpFromItsTarget) {
    const fs::path named = root_ / "dev" / "stdout";
    // The path normalises lexically to /dev/stdout, but resolving it through the linked directory
    // leads to root_/dev/stdout. A save that normalised the path lexically would write to the real
    // /dev/stdout instead.
    const fs::path destination = testing_support::climb_to_named_stdout(root_);
    ASSERT_EQ(destination.lexically_normal(), "/dev/stdout");
    std::ofstream(named) << "previous";
    ASSERT_NO_FATAL_FAILURE(save_replacing(destination));
    // The bytes went to the file the kernel resolves the path to.
    EXPECT_EQ(read_text(named), "ours");
}

// A child that starts a save, reports that it is under way and waits for the
// word to finish it; it ends with status 0 once the save is committed.
int save_awaiting_word(const fs::path& destination, int ready, int word) {
    auto output = OutputFile::create(destination);
    if (!output || ::write(output->fd(), "half of the new", 15) != 15)
        return 10;
    // The byte on `ready` tells the parent that the temporary exists and holds partial content.
    if (::write(ready, "r", 1) != 1)
        return 11;
    char go = 0;
    // Blocks until the parent writes. A read of 0 bytes, when the parent closed its end, gives
    // status 12.
    if (::read(word, &go, 1) != 1)
        return 12;
    if (!output->commit())
        return 13;
    return 0;
}

// volatile sig_atomic_t, so the handler's store is seen by the code that checks it after the save.
volatile sig_atomic_t handled = 0;

TEST_F(OutputFileTest, ATerminatingSignalDuringASaveRemovesTheTemporaryAndEndsTheProcess) {
    // Default: the signal kills the child mid-save. Ignored or Handled: the child lives on and
    // commits.
    enum class Action { Default, Ignored, Handled };
    const struct {
        int signal;
        Action action = Action::Default;
        bool core = false;  // whether the signal's default action dumps core
    } cases[] = {
        {SIGHUP},
        {SIGINT},
        {SIGQUIT, Action::Default, true},
        {SIGTERM},
        {SIGPIPE},
        {SIGALRM},
        {SIGUSR1},
        {SIGUSR2},
        {SIGXCPU, Action::Default, true},
        {SIGXFSZ, Action::Default, true},
        {SIGVTALRM},
        {SIGPROF},
        {SIGPOLL},
        {SIGTERM, Action::Ignored},
        {SIGPIPE, Action::Ignored},
        {SIGINT, Action::Handled},
        {SIGUSR1, Action::Handled},
    };
    // A core dump lands in the child's working directory under this
    // machine's usual pattern; it is a core dump wherever it lands.
    const fs::path cores = root_ / "cores";
    fs::create_directory(cores);
    struct rlimit core_limit {};
    ASSERT_EQ(::getrlimit(RLIMIT_CORE, &core_limit), 0);
    // Core dumps are checked only when the hard limit is unlimited, since the child raises its
    // soft limit only to the hard limit.
    const bool core_limit_allows_dumps = core_limit.rlim_max == RLIM_INFINITY;
    const fs::path destination = root_ / "save" / "out.bin";
    fs::create_directory(destination.parent_path());
    // The destination is rewritten to "previous" for each case, and the cores directory is emptied
    // afterwards.
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("SIG{}{}", sigabbrev_np(c.signal),
                                 c.action == Action::Ignored   ? " ignored"
                                 : c.action == Action::Handled ? " handled"
                                                               : ""));
        std::ofstream(destination) << "previous";
        int ready[2];
        int word[2];
        ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
        ASSERT_EQ(::pipe2(word, O_CLOEXEC), 0);
        const pid_t pid = ::fork();
        if (pid == 0) {
            // The sanitizers turn core dumps off at start; the hard limit
            // still allows them.
            struct rlimit core {};
            ::getrlimit(RLIMIT_CORE, &core);
            core.rlim_cur = core.rlim_max;
            if (::setrlimit(RLIMIT_CORE, &core) != 0 || ::chdir(cores.c_str()) != 0)
                ::_exit(30);
            if (c.action == Action::Ignored)
                std::signal(c.signal, SIG_IGN);
            if (c.action == Action::Handled)
                std::signal(c.signal, [](int) { handled = 1; });
            const int saved = save_awaiting_word(destination, ready[1], word[0]);
            ::_exit(saved != 0 ? saved : c.action == Action::Handled && handled != 1 ? 20 : 0);
        }
        ::close(ready[1]);
        ::close(word[0]);
        char got = 0;
        // Once the byte arrives, the save is under way with its temporary in place, so the signal
        // lands mid-save.
        ASSERT_EQ(::read(ready[0], &got, 1), 1);
        EXPECT_EQ(entries_but(destination.parent_path(), {destination}).size(), 1u);
        ASSERT_EQ(::kill(pid, c.signal), 0);
        // A signal to a process is acted on before it next runs its own code,
        // so a child that lives on has handled or dropped it before it reads
        // the word.
        if (c.action != Action::Default) {
            // Only children expected to survive get the word. The others die while blocked on the
            // read.
            EXPECT_EQ(::write(word[1], "g", 1), 1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ::close(ready[0]);
        ::close(word[1]);
        // The child must end by the signal itself, and with the signal's usual core dump, so its
        // parent sees the same status as without a save. The temporary must be gone either way.
        if (c.action == Action::Default) {
            ASSERT_TRUE(WIFSIGNALED(status)) << status;
            EXPECT_EQ(WTERMSIG(status), c.signal);
            if (core_limit_allows_dumps)
                EXPECT_EQ(WCOREDUMP(status) != 0, c.core);
            EXPECT_EQ(read_text(destination), "previous");
        } else {
            ASSERT_TRUE(WIFEXITED(status)) << status;
            EXPECT_EQ(WEXITSTATUS(status), 0);
            // A surviving child commits the partial content it wrote before waiting.
            EXPECT_EQ(read_text(destination), "half of the new");
        }
        EXPECT_TRUE(entries_but(destination.parent_path(), {destination}).empty());
        // Emptied so a core from one case is not mistaken for another's.
        fs::remove_all(cores);
        fs::create_directory(cores);
    }
}

TEST_F(OutputFileTest, TheSignalActionsAreTheProgramsOwnAgainOnceNoSaveIsUnderWay) {
    struct sigaction before {};
    ASSERT_EQ(::sigaction(SIGTERM, nullptr, &before), 0);
    // The restored action is compared with SIG_DFL, so the test needs that starting point.
    if (before.sa_handler != SIG_DFL)
        GTEST_SKIP() << "SIGTERM does not have its default action here";
    {
        auto first = OutputFile::create(root_ / "first");
        auto second = OutputFile::create(root_ / "second");
        ASSERT_TRUE(first && second);
        struct sigaction during {};
        ASSERT_EQ(::sigaction(SIGTERM, nullptr, &during), 0);
        // While saves are under way, SIGTERM has a handler of the save machinery's.
        EXPECT_NE(during.sa_handler, SIG_DFL);
        // After the first commit, the second save is still under way, so the handler must stay.
        EXPECT_TRUE(first->commit());
        ASSERT_EQ(::sigaction(SIGTERM, nullptr, &during), 0);
        EXPECT_NE(during.sa_handler, SIG_DFL);
    }
    struct sigaction after {};
    ASSERT_EQ(::sigaction(SIGTERM, nullptr, &after), 0);
    // With both outputs destroyed, the program's own default action is back.
    EXPECT_EQ(after.sa_handler, SIG_DFL);
}

}  // namespace
}  // namespace vuq
