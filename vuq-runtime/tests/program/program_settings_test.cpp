/*
 * Tests how the GEMM program reads its settings and files. Numbers are parsed strictly from
 * environment text, and text that is not UTF-8 counts as unset. A WorkDirectory is made, checked
 * with check() before each use, asked with holds() whether a path resolves inside it, and emptied
 * with remove(); the tests take its name, plant links, swap directories in under a tracer and
 * mount file systems in it, comparing snapshots of the tree to show nothing else changed.
 * Whole-file reads keep to their size limits, a profile is written at a non-UTF-8 path, and cycle
 * figures come from per-tile samples.
 */
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "child_process.hpp"
#include "run_options_environment.hpp"
#include "system_call_filter.hpp"
#include "vuq/elf/toolchain.hpp"
#include "vuq/runtime/program/cycle_figures.hpp"
#include "vuq/runtime/program/environment.hpp"
#include "vuq/runtime/program/gemm_data.hpp"
#include "vuq/runtime/program/gemm_program.hpp"
#include "vuq/runtime/program/work_directory.hpp"
#include "vuq/support/log.hpp"

namespace vuq::runtime {
namespace {

namespace fs = std::filesystem;
using testing_support::read_text;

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
        // Only decimal digits with one optional leading plus are accepted; the failure text is the
        // given context, ": ", then the reason.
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
    // The bytes 0xFF 0xFE are not UTF-8, so text reading gives nothing, while path reading returns
    // them unchanged.
    EXPECT_EQ(environment_text("VUQ_TEST_SETTING"), std::nullopt);
    EXPECT_EQ(environment_path("VUQ_TEST_SETTING"), fs::path("\xff\xfe"));
    // An empty value is present, as empty text and as an empty path, unlike an unset variable,
    // which neither reading finds.
    EXPECT_EQ(environment_text("VUQ_TEST_EMPTY"), std::string());
    EXPECT_EQ(environment_path("VUQ_TEST_EMPTY"), fs::path());
    EXPECT_EQ(environment_text("VUQ_TEST_UNSET_SETTING"), std::nullopt);
    EXPECT_EQ(environment_path("VUQ_TEST_UNSET_SETTING"), std::nullopt);
    // A non-UTF-8 number is absent: the default applies.
    EXPECT_EQ(environment_setting<u64>("VUQ_TEST_SETTING", 7, "x"), 7u);
}

// A fresh directory under the build tree's temporary space for one test.
class ProgramFiles : public testing::Test {
  protected:
    // The name joins the process id and the test name, so runs and tests never share a directory;
    // anything left by an earlier run is removed first.
    void SetUp() override {
        root_ = fs::temp_directory_path() /
                fmt::format("vuq-work-directory-test-{}-{}", ::getpid(),
                            testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        fs::create_directories(root_);
    }
    void TearDown() override { fs::remove_all(root_); }

    // lstat describes a link itself, not what it leads to; the mask keeps the permission bits with
    // setuid, setgid and sticky.
    static mode_t mode_of(const fs::path& path) {
        struct stat status {};
        EXPECT_EQ(::lstat(path.c_str(), &status), 0);
        return status.st_mode & 07777;
    }

    // Every entry below the test's directory, links not followed: its kind,
    // owner and mode, and a file's bytes or a link's target.
    std::map<fs::path, std::string> tree() const {
        // The map is ordered by path, so two snapshots are equal only when the same entries have
        // the same kind, mode, owner and contents.
        std::map<fs::path, std::string> entries;
        for (const auto& entry : fs::recursive_directory_iterator(root_)) {
            struct stat status {};
            EXPECT_EQ(::lstat(entry.path().c_str(), &status), 0);
            std::string& described = entries[entry.path().lexically_relative(root_)];
            // st_mode in octal holds the file type as well as the permissions, so a file replaced
            // by a link or a directory shows as a change.
            described = fmt::format("{:o} {}", status.st_mode, status.st_uid);
            if (S_ISLNK(status.st_mode)) {
                described += " -> " + fs::read_symlink(entry.path()).string();
            } else if (S_ISREG(status.st_mode)) {
                std::ifstream in(entry.path(), std::ios::binary);
                described += " " + std::string(std::istreambuf_iterator<char>(in), {});
            }
        }
        return entries;
    }

    // Set anew by SetUp for each test and removed with everything below it by TearDown.
    fs::path root_;
};

TEST_F(ProgramFiles, UsualWorkDirectoryIsNamedAfterTheProcessInTmpdir) {
    // The usual name joins a fixed prefix and this process's id.
    const std::string name = fmt::format("vuq-stack-gemm-{}", ::getpid());
    {
        // A set TMPDIR puts the name under it, an empty one leaves the name relative, and an unset
        // one falls back to /tmp.
        const ScopedEnvironment environment({{"TMPDIR", root_.string()}});
        EXPECT_EQ(usual_work_directory_path(), root_ / name);
    }
    {
        const ScopedEnvironment environment({{"TMPDIR", std::string()}});
        EXPECT_EQ(usual_work_directory_path(), fs::path(name));
    }
    {
        const ScopedEnvironment environment({{"TMPDIR", std::optional<std::string>()}});
        EXPECT_EQ(usual_work_directory_path(), fs::path("/tmp") / name);
    }
}

TEST_F(ProgramFiles, AWorkDirectoryIsMadePrivateWithItsMissingParents) {
    // A zero umask means the 0700 checked below comes from make itself; the previous mask is
    // restored at once so later file creations are unaffected.
    const mode_t previous = ::umask(0);
    const fs::path path = root_ / "a" / "b" / "work";
    // make also creates the missing parents a and b.
    const auto made = WorkDirectory::make(path);
    ::umask(previous);
    ASSERT_TRUE(made) << made.error().display();
    EXPECT_EQ(made->path(), path);
    EXPECT_TRUE(fs::is_directory(path));
    EXPECT_EQ(mode_of(path), 0700u);
    // The check before each compile accepts it.
    EXPECT_TRUE(made->check());
}

// Whatever has the usual name may be another run's: it is never used, and
// the run makes a directory of its own beside it.
TEST_F(ProgramFiles, AWorkDirectoryWhoseNameIsTakenIsMadeBesideIt) {
    fs::create_directory(root_ / "elsewhere");
    // Each case holds the usual name in a different way: a private directory with a file in it,
    // one given to another owner, a regular file, a dangling link, and a link to an existing
    // directory.
    const struct {
        const char* name;
        void (*take)(const fs::path& name);
    } cases[] = {
        {"kept",
         [](const fs::path& name) {
             fs::create_directory(name);
             ::chmod(name.c_str(), 0700);
             std::ofstream(name / "gemm-runtime.o") << "kept by a failed run";
         }},
        {"another-users",
         [](const fs::path& name) {
             fs::create_directory(name);
             ::chmod(name.c_str(), 0700);
             // Only a privileged test can give it away; it is taken either way.
             [[maybe_unused]] const int given = ::chown(name.c_str(), 65534, 65534);
         }},
        {"file", [](const fs::path& name) { std::ofstream(name) << "planted"; }},
        {"dangling-link",
         [](const fs::path& name) { fs::create_symlink(name.parent_path() / "nowhere", name); }},
        {"link-to-a-directory",
         [](const fs::path& name) {
             fs::create_directory_symlink(name.parent_path() / "elsewhere", name);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path name = root_ / c.name;
        c.take(name);
        // Taken before make and compared after remove, showing the occupant untouched and the new
        // directory gone without trace.
        const auto before = tree();
        const mode_t previous = ::umask(0);
        // A zero umask here too, so the 0700 below is make's own mode.
        auto made = WorkDirectory::make(name);
        ::umask(previous);
        ASSERT_TRUE(made) << made.error().display();
        EXPECT_EQ(made->path().parent_path(), root_);
        const std::string made_name = made->path().filename().string();
        EXPECT_TRUE(made_name.starts_with(std::string(c.name) + "-")) << made_name;
        // The new name is the usual one plus "-" and six characters, 7 bytes longer.
        EXPECT_EQ(made_name.size(), name.filename().string().size() + 7) << made_name;
        // symlink_status ensures the directory made is itself a directory, not a link to one.
        EXPECT_TRUE(fs::is_directory(fs::symlink_status(made->path())));
        EXPECT_TRUE(fs::is_empty(made->path()));
        EXPECT_EQ(mode_of(made->path()), 0700u);
        EXPECT_TRUE(made->check());
        // remove() returns an error code, and an empty one means everything of the run's was
        // removed.
        EXPECT_FALSE(made->remove());
        EXPECT_EQ(tree(), before);
    }
}

TEST_F(ProgramFiles, AWorkDirectoryThatCannotBeMadeFailsNamingIt) {
    // A regular file where a parent directory should be, so making below it fails with ENOTDIR
    // naming the usual path.
    std::ofstream(root_ / "file") << "not a directory";
    // Taken, and with no room in the name for the suffix beside it.
    const fs::path long_name = root_ / std::string(250, 'w');
    fs::create_directory(long_name);
    // The first case fails on the usual path itself; the second, whose usual name is taken, fails
    // on the suffixed template of 250 + 7 characters, which the system refuses as too long.
    const struct {
        fs::path usual;
        std::string message;
    } cases[] = {
        {root_ / "file" / "work",
         fmt::format("create work directory {}: Not a directory (os error 20)",
                     (root_ / "file" / "work").string())},
        {long_name, fmt::format("create work directory {}-XXXXXX: File name too long (os error 36)",
                                long_name.string())},
    };
    for (const auto& c : cases) {
        const auto made = WorkDirectory::make(c.usual);
        ASSERT_FALSE(made) << c.usual;
        EXPECT_EQ(made.error().display(), c.message);
    }
}

// The name of the directory made may come to lead elsewhere while the run
// lasts: nothing is then compiled into, or removed from, what it leads to,
// nor from the directory made wherever it went.
TEST_F(ProgramFiles, ANameThatNoLongerLeadsToTheDirectoryMadeIsNeitherWrittenNorRemoved) {
    const elf::Toolchain toolchain = elf::Toolchain::from_sdk(VUQ_TEST_SDK_ROOT);
    // Each case renames the directory made away, then leaves the name empty or puts another
    // directory, a link back to the moved directory, or a file there; even a link to the very
    // directory made is refused.
    const struct {
        const char* name;
        void (*replace)(const fs::path& name, const fs::path& moved);
        const char* failure;  // with the work directory's path for {}
    } cases[] = {
        {"nothing", [](const fs::path&, const fs::path&) {},
         "inspect work directory {}: No such file or directory (os error 2)"},
        {"another-directory",
         [](const fs::path& name, const fs::path&) {
             fs::create_directory(name);
             ::chmod(name.c_str(), 0700);
             std::ofstream(name / "gemm-f32-64.o") << "theirs";
         },
         "work directory {} is no longer the directory this run made"},
        {"a-link-to-the-directory-made",
         [](const fs::path& name, const fs::path& moved) { fs::create_symlink(moved, name); },
         "work directory {} is no longer the directory this run made"},
        {"a-file", [](const fs::path& name, const fs::path&) { std::ofstream(name) << "theirs"; },
         "work directory {} is no longer the directory this run made"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path name = root_ / c.name;
        auto made = WorkDirectory::make(name);
        ASSERT_TRUE(made) << made.error().display();
        // A file of the run's own, which stays in the moved directory because removal refuses the
        // name.
        std::ofstream(name / "gemm-runtime.o") << "ours";
        const fs::path moved = root_ / (std::string(c.name) + ".moved");
        fs::rename(name, moved);
        c.replace(name, moved);
        const auto before = tree();
        // The failure text is not a compile-time format string, so fmt::runtime is needed.
        const std::string failure = fmt::format(fmt::runtime(c.failure), name.string());
        const auto checked = made->check();
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error().display(), failure);
        // Compiling checks the directory first and fails with the same message before writing
        // anything.
        const auto compiled = compile_gemm_kernel(toolchain, *made, 64, {12, 13});
        ASSERT_FALSE(compiled);
        EXPECT_EQ(compiled.error().display(), failure);
        EXPECT_FALSE(made->remove());
        // The moved directory with its file and whatever now holds the name are both unchanged.
        EXPECT_EQ(tree(), before);
    }
}

// Another process of the user, or root, may exchange a directory of its own
// into the name between the making and the opening, as if this one were held
// up there (here it is held by a tracer at the end of the system call that
// made it): one that holds anything is not taken, and neither is removed.
TEST_F(ProgramFiles, ADirectoryExchangedInJustAfterTheMakingIsNotTaken) {
    const fs::path name = root_ / "work";
    const fs::path theirs = root_ / "theirs";
    fs::create_directory(theirs);
    std::ofstream(theirs / "kept") << "theirs";
    const fs::path reported = root_ / "reported";
    // The child is traced so the parent can stop it at each system call; it exits 77 when tracing
    // is refused.
    const pid_t child = ::fork();
    if (child == 0) {
        if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0)
            ::_exit(77);
        ::raise(SIGSTOP);
        auto made = WorkDirectory::make(name);
        // The child reports through a file, which the parent reads after it ends, and removes only
        // what make succeeded in making.
        std::ofstream(reported) << (made ? "made" : made.error().display());
        if (made)
            made->remove();
        ::_exit(0);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSTOPPED(status)) << status;
    // TRACESYSGOOD marks system-call stops with SIGTRAP | 0x80, telling them apart from real
    // signals.
    ASSERT_EQ(::ptrace(PTRACE_SETOPTIONS, child, nullptr, PTRACE_O_TRACESYSGOOD), 0);
    // Stopped at each system call's entry and exit until the name appears:
    // the exit of the call that made it.
    bool exchanged = false;
    for (int signal = 0; !exchanged;) {
        ASSERT_EQ(::ptrace(PTRACE_SYSCALL, child, nullptr, signal), 0);
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSTOPPED(status)) << "ended before it made the directory: " << status;
        const bool system_call = WSTOPSIG(status) == (SIGTRAP | 0x80);
        // A real signal is passed on when the child is resumed; a system-call stop passes none.
        signal = system_call ? 0 : WSTOPSIG(status);
        if (system_call && fs::exists(fs::symlink_status(name))) {
            // RENAME_EXCHANGE swaps the two names in one step, so the name is never missing: it
            // now leads to theirs, and the directory made sits at "theirs".
            ASSERT_EQ(
                ::renameat2(AT_FDCWD, theirs.c_str(), AT_FDCWD, name.c_str(), RENAME_EXCHANGE), 0);
            exchanged = true;
        }
    }
    // Detaching lets the child run on to its end; its exit status tells whether tracing was
    // possible.
    ASSERT_EQ(::ptrace(PTRACE_DETACH, child, nullptr, 0), 0);
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    if (WEXITSTATUS(status) == 77)
        GTEST_SKIP() << "no tracing of a child here";
    // make notices the exchange and reports it instead of taking a directory that holds anything.
    EXPECT_EQ(
        read_text(reported),
        fmt::format("work directory {} is no longer the directory this run made", name.string()));
    EXPECT_EQ(read_text(name / "kept"), "theirs");
    // The directory made, at the other name now, is left too.
    EXPECT_TRUE(fs::is_directory(theirs) && fs::is_empty(theirs));
}

// Whether an output's file lies in the work directory, as the system resolves
// its path, whatever links and ".." it goes through.
TEST_F(ProgramFiles, TheWorkDirectoryToldWhereverAPathLeadsInIt) {
    auto made = WorkDirectory::make(root_ / "work");
    ASSERT_TRUE(made) << made.error().display();
    fs::create_directory(made->path() / "sub");
    // The link's target "work" is relative, so it resolves beside the link, to the work directory.
    fs::create_directory_symlink("work", root_ / "to-work");
    fs::create_directory(root_ / "beside");
    const struct {
        fs::path path;
        bool held;
    } cases[] = {
        {root_ / "work" / "gemm.pkg", true},
        {root_ / "work" / "sub" / "gemm.pkg", true},
        {root_ / "to-work" / "gemm.pkg", true},
        {root_ / "beside" / ".." / "work" / "gemm.pkg", true},
        {root_ / "to-work" / ".." / "gemm.pkg", false},
        {root_ / "beside" / "gemm.pkg", false},
        {root_ / "work", false},
        {root_ / "work" / ".", false},
        {root_ / "work" / "missing" / "gemm.pkg", false},
        {"gemm.pkg", false},
    };
    // "to-work/.." resolves through the link to root_, outside work; the directory itself,
    // "work/.", a missing subdirectory and a relative name all count as outside.
    for (const auto& c : cases)
        EXPECT_EQ(made->holds(c.path), c.held) << c.path;
    EXPECT_FALSE(made->remove());
}

// Links of any kind planted at the names that a compile writes are replaced,
// never written through: what they lead to keeps its bytes.
TEST_F(ProgramFiles, LinksPlantedInTheWorkDirectoryAreNeverWrittenThrough) {
    const elf::Toolchain toolchain = elf::Toolchain::from_sdk(VUQ_TEST_SDK_ROOT);
    auto plan = plan_gemm(64, 64, 64);
    ASSERT_TRUE(plan) << plan.error().display();
    // The output rows taken from the plan are passed to each compile.
    const auto rows = output_rows(plan->output);
    ASSERT_TRUE(rows) << rows.error().display();
    const fs::path target = root_ / "target";
    // Each round plants one link of one kind at one of the three names a compile writes, in a work
    // directory made afresh at the same path and removed at its end.
    for (const bool symbolic : {true, false}) {
        for (const char* name : {"gemm-f32-64.gp", "gemm-f32-64.o", "gemm-f32-64.json"}) {
            SCOPED_TRACE(fmt::format("{} link at {}", symbolic ? "a symbolic" : "a hard", name));
            // The target is rewritten each round, so a write through in an earlier round can't go
            // unseen.
            std::ofstream(target) << "theirs";
            auto made = WorkDirectory::make(root_ / "work");
            ASSERT_TRUE(made) << made.error().display();
            const fs::path planted = made->path() / name;
            if (symbolic)
                fs::create_symlink(target, planted);
            else
                fs::create_hard_link(target, planted);
            const auto compiled = compile_gemm_kernel(toolchain, *made, 64, *rows);
            ASSERT_TRUE(compiled) << compiled.error().display();
            EXPECT_EQ(read_text(target), "theirs");
            // A count of 1 shows the planted hard link no longer shares the target's file.
            EXPECT_EQ(fs::hard_link_count(target), 1u);
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(planted)));
            // The object the compile wrote is read back from the work directory and must parse as
            // an ELF object.
            const auto object = read_tile_object(*made, *compiled);
            ASSERT_TRUE(object) << object.error().display();
            EXPECT_TRUE(elf::inspect_object(*object));
            EXPECT_FALSE(made->remove());
        }
    }
}

// A mount made in the work directory while the run works there, a bind
// mount of the same file system too, is never entered by the removal.
TEST_F(ProgramFiles, RemovalNeverEntersAMountInTheWorkDirectory) {
    const fs::path outside = root_ / "outside";
    fs::create_directory(outside);
    std::ofstream(outside / "kept") << "kept";
    const fs::path reported = root_ / "reported";
    // in_child runs the lambda in a child process and returns its exit status; 77 means no
    // namespace or mount here, and the test is skipped.
    const int status = testing_support::in_child([&] {
        // A private mount namespace keeps the bind mount from reaching the rest of the system.
        if (::unshare(CLONE_NEWNS) != 0 ||
            ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return 77;
        auto made = WorkDirectory::make(root_ / "work");
        if (!made)
            return 10;
        const fs::path mounted = made->path() / "mounted";
        fs::create_directory(mounted);
        std::ofstream(made->path() / "gemm-runtime.o") << "ours";
        if (::mount(outside.c_str(), mounted.c_str(), nullptr, MS_BIND, nullptr) != 0)
            return 77;
        // Removal can't take the mount point, so it reports EBUSY, yet it still removes the run's
        // file beside it.
        const std::error_code left = made->remove();
        std::ofstream(reported) << left.message() << "\n"
                                << fs::exists(made->path() / "gemm-runtime.o");
        ::umount(mounted.c_str());
        return 0;
    });
    if (status == 77)
        GTEST_SKIP() << "no mount namespace or bind mount here";
    ASSERT_EQ(status, 0);
    // "0" is how the stream writes false, so the run's file is gone, and the bound directory keeps
    // its file.
    EXPECT_EQ(read_text(reported),
              std::error_code(EBUSY, std::generic_category()).message() + "\n0");
    EXPECT_EQ(read_text(outside / "kept"), "kept");
}

// Where the mount cannot be asked (statx refused, as a system-call filter
// older than the call refuses it), the removal goes by the device alone: it
// still takes everything of the run's, and still never enters another file
// system mounted in the work directory.
TEST_F(ProgramFiles, RemovalWhereStatxIsRefusedGoesByTheDevice) {
    const fs::path reported = root_ / "reported";
    const int status = testing_support::in_child([&] {
        // Own mounts are optional: without them no tmpfs is mounted and the plain case is checked.
        const bool own_mounts = ::unshare(CLONE_NEWNS) == 0 &&
                                ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
        // From here on statx fails with EPERM in this child; a nonzero result from setting the
        // filter becomes the exit status, 77 skipping.
        if (const int filtered = testing_support::fail_system_call(SCMP_SYS(statx), EPERM))
            return filtered;
        auto made = WorkDirectory::make(root_ / "work");
        if (!made)
            return 10;
        const fs::path path = made->path();
        std::ofstream(path / "gemm-runtime.o") << "ours";
        fs::create_directories(path / "a" / "b");
        std::ofstream(path / "a" / "b" / "c") << "nested";
        const fs::path mounted = path / "a" / "mounted";
        fs::create_directory(mounted);
        // tmpfs is a different device from the work directory, so removal going by device must not
        // enter it.
        const bool mounted_other =
            own_mounts && ::mount("tmpfs", mounted.c_str(), "tmpfs", 0, nullptr) == 0;
        if (mounted_other)
            std::ofstream(mounted / "kept") << "kept";
        const std::error_code left = made->remove();
        // The two bools after the error code are written with nothing between them, giving "00"
        // when both the run's file and a/b are gone.
        std::ofstream(reported) << mounted_other << " " << left.value() << " "
                                << fs::exists(path / "gemm-runtime.o")
                                << fs::exists(path / "a" / "b") << " "
                                << (mounted_other && fs::exists(mounted / "kept"));
        if (mounted_other)
            ::umount(mounted.c_str());
        return 0;
    });
    if (status == 77)
        GTEST_SKIP() << "no system call filter here";
    ASSERT_EQ(status, 0);
    const std::string text = read_text(reported);
    // The text begins with "1" exactly when the tmpfs was mounted.
    if (text.starts_with("1")) {
        // Only the mount point, which the system will not remove, is left.
        EXPECT_EQ(text, fmt::format("1 {} 00 1", EBUSY));
    } else {
        // Without the mount nothing is left: error 0, the files gone and the work directory itself
        // removed.
        EXPECT_EQ(text, "0 0 00 0");
        EXPECT_FALSE(fs::exists(root_ / "work"));
    }
}

TEST_F(ProgramFiles, RemovalTakesEverythingAndIgnoresAMissingDirectory) {
    auto made = WorkDirectory::make(root_ / "work");
    ASSERT_TRUE(made) << made.error().display();
    const fs::path path = made->path();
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
    // No error is reported, the directory is gone, and what the links led to is untouched.
    EXPECT_FALSE(made->remove());
    EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
    EXPECT_TRUE(fs::exists(outside / "kept"));
    // A second removal, with the directory already gone, still reports no error.
    EXPECT_FALSE(made->remove());
}

TEST_F(ProgramFiles, RemovalSaysWhyWhatItCouldNotRemoveIsLeft) {
    // A directory deeper than the tools ever make is left, with the
    // directories above it.
    auto made = WorkDirectory::make(root_ / "work");
    ASSERT_TRUE(made) << made.error().display();
    const fs::path path = made->path();
    fs::path deep = path;
    for (int i = 0; i < 20; ++i)
        deep /= "d";
    fs::create_directories(deep);
    std::ofstream(path / "gemm-runtime.o") << "object";
    // The error comes from the directories left above the deep one, while the file at the top is
    // still removed.
    EXPECT_EQ(made->remove(), std::errc::directory_not_empty);
    EXPECT_TRUE(fs::exists(deep));
    EXPECT_FALSE(fs::exists(path / "gemm-runtime.o"));
}

TEST_F(ProgramFiles, AProfilePathThatIsNotUtf8IsWrittenAndLoggedAsText) {
    auto plan = plan_gemm(64, 64, 64);
    ASSERT_TRUE(plan) << plan.error().display();
    const auto [graph, input] = gemm_graph_and_input(64, *std::move(plan));
    // The path holds a byte that is not UTF-8, and the file is created at the raw bytes.
    const fs::path path = root_ / "memory-\xff.profile";
    const log::Capture capture;
    const auto written = write_memory_profile(graph, path);
    ASSERT_TRUE(written) << written.error().display();
    EXPECT_TRUE(fs::is_regular_file(path));
    const auto events = capture.with_message("wrote allocator memory profile");
    ASSERT_EQ(events.size(), 1u);
    // The logged path shows that byte as the escaped text "\xff", a display value rather than a
    // raw string.
    EXPECT_EQ(*events[0].field("path"),
              log::Value(log::Display{(root_ / "memory-\\xff.profile").string()}));
}

TEST_F(ProgramFiles, WholeFileReadsStopAtTheirLimit) {
    for (const FileLimit limit : {configuration_image_limit, bootloader_limit, tile_object_limit}) {
        // Exactly the limit is read; one byte more, or an endless device, is not.
        const fs::path full = root_ / "full";
        // Creates an empty file, then extends it to exactly limit.bytes without writing them.
        std::ofstream(full).close();
        fs::resize_file(full, limit.bytes);
        const auto read = read_whole_file(full, limit);
        ASSERT_TRUE(read) << read.error().display();
        EXPECT_EQ(read->size(), limit.bytes);
        fs::resize_file(full, limit.bytes + 1);
        // /dev/zero never ends, so the read must stop by counting bytes; the error names the path,
        // the limit and what the limit is for.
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
    // A sample with an empty step; only its start and end cycles matter here.
    return package::CycleSample{.step = {}, .start_cycle = start, .end_cycle = end};
}

TEST(CycleFigures, TakeTheLongestTileSpanWithWrapping) {
    package::ProfileReport report{.clock_hz = 1'000'000'000, .tiles = {}};
    // Tile 0 spans from its first start to its last end, 1100 - 100 = 1000 cycles; tile 1 has no
    // samples.
    report.tiles.push_back({.physical_tile = 0, .samples = {sample(100, 150), sample(160, 1100)}});
    report.tiles.push_back({.physical_tile = 1, .samples = {}});
    // Wrapped: 0xFFFF'FF00 .. 0x100 spans 0x200 cycles.
    report.tiles.push_back(
        {.physical_tile = 2, .samples = {sample(0xFFFF'FF00, 0x10), sample(0, 0x100)}});
    // The longest span, 1000 cycles at 1 GHz, is 1e-6 s or 1e-3 ms; with dimension 1000 the work
    // is 2 x 1000^3 = 2e9 operations, giving 2e9 / 1e-6 / 1e12 = 2000 TFLOPS.
    const CycleFigures figures = cycle_figures(report, 1000);
    EXPECT_EQ(figures.graph_cycles, 1000u);
    EXPECT_DOUBLE_EQ(figures.graph_ms, 1e-3);
    ASSERT_TRUE(figures.tflops);
    EXPECT_DOUBLE_EQ(*figures.tflops, 2e9 / 1e-6 / 1e12);
}

TEST(CycleFigures, ZeroSpanHasNoRate) {
    package::ProfileReport report{.clock_hz = 1'500'000'000, .tiles = {}};
    report.tiles.push_back({.physical_tile = 0, .samples = {sample(7, 7)}});
    // A zero span gives 0 cycles and 0 ms, and no rate at all rather than a division by zero.
    const CycleFigures figures = cycle_figures(report, 64);
    EXPECT_EQ(figures.graph_cycles, 0u);
    EXPECT_EQ(figures.graph_ms, 0.0);
    EXPECT_FALSE(figures.tflops);
}

TEST(CycleFigures, ZeroClockGivesInfiniteOrUndefinedTime) {
    package::ProfileReport report{.clock_hz = 0, .tiles = {}};
    report.tiles.push_back({.physical_tile = 0, .samples = {sample(0, 10)}});
    // 10 cycles at 0 Hz give infinite milliseconds, and the rate falls to 0.
    CycleFigures figures = cycle_figures(report, 64);
    EXPECT_TRUE(std::isinf(figures.graph_ms));
    ASSERT_TRUE(figures.tflops);
    EXPECT_EQ(*figures.tflops, 0.0);

    report.tiles[0].samples = {sample(5, 5)};
    // A zero span at 0 Hz is 0 / 0, so the time is NaN, and the rate, still present, is NaN too.
    figures = cycle_figures(report, 64);
    EXPECT_TRUE(std::isnan(figures.graph_ms));
    ASSERT_TRUE(figures.tflops);
    EXPECT_TRUE(std::isnan(*figures.tflops));
}

}  // namespace
}  // namespace vuq::runtime
