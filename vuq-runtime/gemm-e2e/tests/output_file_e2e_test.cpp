// The program's output files from end to end: a package saved through one of
// the program's descriptors as the test redirected it, planted links that are
// replaced without anything reaching what they point to, destinations that
// are refused, one file named by two settings, the attributes a replaced file
// keeps, and files written in place where their directory refuses a rename.
// Every run only packages; unless a test reads the warnings, the log is off,
// so standard output holds nothing but what a test sends there.

#include <linux/fs.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <thread>

#include "file_attributes.hpp"
#include "gemm_program_fixture.hpp"
#include "special_files.hpp"
#include "vuq/support/unique_fd.hpp"

namespace vuq {
namespace {

using namespace e2e;
using testing_support::read_available;

// Everything read from `fd` until its last writer closes it, on a thread of
// its own so that a writer never waits for the test.
class Drain {
  public:
    explicit Drain(UniqueFd fd)
        : fd_(std::move(fd)), reader_([this] { text_ = read_available(fd_.get()); }) {}
    ~Drain() {
        if (reader_.joinable())
            reader_.join();
    }
    std::string text() {
        reader_.join();
        return text_;
    }

  private:
    UniqueFd fd_;
    std::string text_;
    std::thread reader_;
};

class OutputFiles : public GemmProgram {
  protected:
    // Runs the program that only packages, with these outputs.
    ProgramRun package(Settings outputs, const RunOptions& options = {}) {
        outputs["VUQ_GEMM_PACKAGE_ONLY"] = "";
        outputs["VUQ_LOG"] = "off";
        return run(outputs, options);
    }

    // The package as the program saves it to a new regular file.
    std::string reference_package() {
        const fs::path path = directory_ / "reference.vuqpkg";
        const ProgramRun saved = package({{"VUQ_GEMM_PACKAGE", path.string()}});
        EXPECT_EQ(saved.status, 0) << saved.err;
        std::string bytes = read_text(path);
        fs::remove(path);
        return bytes;
    }
};

// How the test hands over the program's standard output, as a shell would
// for `>`, `>>` and `|`.
enum class Redirection { Truncate, Append, Pipe };

TEST_F(OutputFiles, ADescriptorNameSavesThePackageThroughTheRedirectedStandardOutput) {
    const std::string reference = reference_package();
    ASSERT_FALSE(reference.empty());
    // Links of the test's own: the machine's /dev/stdout is never the
    // destination itself.
    const fs::path to_stdout = directory_ / "to-stdout";
    fs::create_symlink("/dev/stdout", to_stdout);
    const fs::path to_link = directory_ / "to-link";
    fs::create_symlink(to_stdout.filename(), to_link);
    const fs::path to_descriptor = directory_ / "to-descriptor";
    fs::create_symlink("/proc/self/fd/1", to_descriptor);
    const struct {
        const char* name;
        fs::path destination;
        Redirection redirection;
    } cases[] = {
        {"/proc/self/fd/1 >", "/proc/self/fd/1", Redirection::Truncate},
        {"/proc/self/fd/1 >>", "/proc/self/fd/1", Redirection::Append},
        {"/proc/self/fd/1 |", "/proc/self/fd/1", Redirection::Pipe},
        {"/dev/fd/1 >>", "/dev/fd/1", Redirection::Append},
        {"link to /proc/self/fd/1 >", to_descriptor, Redirection::Truncate},
        {"link to /proc/self/fd/1 |", to_descriptor, Redirection::Pipe},
        {"link to a link to /dev/stdout >>", to_link, Redirection::Append},
    };
    const fs::path redirected = directory_ / "redirected";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream(redirected) << "earlier output\n";
        ProgramRun saved;
        std::string received;
        if (c.redirection == Redirection::Pipe) {
            int ends[2];
            ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
            Drain drain{UniqueFd(ends[0])};
            UniqueFd write_end(ends[1]);
            saved = package({{"VUQ_GEMM_PACKAGE", c.destination.string()}},
                            {.standard_output = write_end.get()});
            write_end.reset();
            received = drain.text();
        } else {
            const int flags = c.redirection == Redirection::Append ? O_APPEND : O_TRUNC;
            const UniqueFd file(::open(redirected.c_str(), O_WRONLY | O_CLOEXEC | flags));
            ASSERT_TRUE(file);
            saved = package({{"VUQ_GEMM_PACKAGE", c.destination.string()}},
                            {.standard_output = file.get()});
            received = read_text(redirected);
        }
        EXPECT_EQ(saved.status, 0) << saved.err;
        EXPECT_EQ(saved.err, "");
        const std::string expected =
            c.redirection == Redirection::Append ? "earlier output\n" + reference : reference;
        EXPECT_TRUE(received == expected) << received.size() << " bytes, not " << expected.size();
        EXPECT_TRUE(fs::is_symlink(to_stdout) && fs::is_symlink(to_link) &&
                    fs::is_symlink(to_descriptor));
        EXPECT_TRUE(hidden_files(directory_).empty());
    }
    EXPECT_TRUE(fs::is_symlink("/dev/stdout"));
}

TEST_F(OutputFiles, PlantedLinksAreReplacedAndNothingReachesWhatTheyPointTo) {
    const std::string reference = reference_package();
    const fs::path fifo = directory_ / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // Non-blocking: a program that wrongly writes to the FIFO does not wait
    // for this reader, and the test does not wait for the program.
    const UniqueFd reader(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(reader);
    const fs::path saved = directory_ / "gemm.vuqpkg";
    fs::create_symlink(fifo, saved);
    const fs::path memory = directory_ / "memory.profile";
    fs::create_symlink("/dev/null", memory);

    const ProgramRun replaced = package(
        {{"VUQ_GEMM_PACKAGE", saved.string()}, {"VUQ_MEMORY_PROFILE_OUTPUT", memory.string()}});
    EXPECT_EQ(replaced.status, 0) << replaced.err;
    EXPECT_EQ(read_available(reader.get()), "");
    EXPECT_TRUE(fs::is_fifo(fifo));
    for (const fs::path& path : {saved, memory}) {
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(path))) << path;
        EXPECT_GT(fs::file_size(path), 0u) << path;
    }
    EXPECT_TRUE(read_text(saved) == reference);

    // Replaced again, each keeps the mode it was given.
    ASSERT_EQ(::chmod(saved.c_str(), 0600), 0);
    ASSERT_EQ(::chmod(memory.c_str(), 0640), 0);
    const ProgramRun again = package(
        {{"VUQ_GEMM_PACKAGE", saved.string()}, {"VUQ_MEMORY_PROFILE_OUTPUT", memory.string()}});
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(fs::status(saved).permissions(), fs::perms(0600));
    EXPECT_EQ(fs::status(memory).permissions(), fs::perms(0640));
    EXPECT_TRUE(hidden_files(directory_).empty());
}

TEST_F(OutputFiles, AFifoThatIsTheDestinationReceivesThePackage) {
    const std::string reference = reference_package();
    const fs::path fifo = directory_ / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // A reader that does not wait for a writer to open, then a writer of the
    // test's own, so that the reader sees the end of the package only once
    // both the program and the test have closed the FIFO.
    UniqueFd reader(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(reader);
    UniqueFd writer(::open(fifo.c_str(), O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(writer);
    ASSERT_EQ(::fcntl(reader.get(), F_SETFL, 0), 0);
    Drain drain{std::move(reader)};
    const ProgramRun saved = package({{"VUQ_GEMM_PACKAGE", fifo.string()}});
    EXPECT_EQ(saved.status, 0) << saved.err;
    EXPECT_TRUE(fs::is_fifo(fifo));
    writer.reset();
    EXPECT_TRUE(drain.text() == reference);
}

TEST_F(OutputFiles, ADestinationThatCannotBeWrittenFailsNamingIt) {
    const fs::path socket_path = directory_ / "socket";
    const UniqueFd socket = testing_support::bind_unix_socket(socket_path);
    ASSERT_TRUE(socket);
    const fs::path regular = directory_ / "t1";
    std::ofstream(regular) << "previous";
    const struct {
        std::string destination;
        const char* error;
        // As the message shows the destination, when not as it is.
        std::optional<std::string> shown = std::nullopt;
    } cases[] = {
        {"/dev/fd/1000", "Bad file descriptor (os error 9)"},
        {socket_path.string(), "Operation not supported (os error 95)"},
        {directory_.string(), "Is a directory (os error 21)"},
        {"", "No such file or directory (os error 2)"},
        {regular.string() + "/", "Not a directory (os error 20)"},
        // One line, which a path cannot split into a second, forged one.
        {"nodir\nFAKE LINE/x", "No such file or directory (os error 2)", "nodir\\nFAKE LINE/x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.destination);
        const ProgramRun failed = package({{"VUQ_GEMM_PACKAGE", c.destination}});
        EXPECT_EQ(failed.status, 101);
        EXPECT_EQ(failed.err, fmt::format("vuq-gemm-e2e: create {}: {}\n",
                                          c.shown.value_or(c.destination), c.error));
    }
    EXPECT_TRUE(fs::is_socket(socket_path));
    fs::remove(socket_path);
    EXPECT_EQ(read_text(regular), "previous");
    EXPECT_TRUE(hidden_files(directory_).empty());
}

TEST_F(OutputFiles, OneFileNamedByTwoSettingsIsRefusedBeforeAnyWork) {
    const std::string reference = reference_package();
    const fs::path saved = directory_ / "saved.vuqpkg";
    std::ofstream(saved, std::ios::binary) << reference;
    const fs::path link = directory_ / "link";
    fs::create_symlink(saved, link);
    const fs::path hard = directory_ / "hard";
    fs::create_hard_link(saved, hard);
    fs::create_directory(directory_ / "real");
    fs::create_directory_symlink("real", directory_ / "linked");
    const std::string x = (directory_ / "x").string();
    const std::string through_link = (directory_ / "linked" / "new").string();
    const std::string real_new = (directory_ / "real" / "new").string();
    const struct {
        Settings settings;
        std::string first;
        std::string second;
    } cases[] = {
        // The profile would replace the package before it is read.
        {{{"VUQ_GEMM_LOAD_PACKAGE", saved.string()}, {"VUQ_MEMORY_PROFILE_OUTPUT", saved.string()}},
         "VUQ_GEMM_LOAD_PACKAGE (" + saved.string() + ")",
         "VUQ_MEMORY_PROFILE_OUTPUT (" + saved.string() + ")"},
        {{{"VUQ_GEMM_LOAD_PACKAGE", link.string()}, {"VUQ_PROFILE_OUTPUT", saved.string()}},
         "VUQ_GEMM_LOAD_PACKAGE (" + link.string() + ")",
         "VUQ_PROFILE_OUTPUT (" + saved.string() + ")"},
        // Only the last of two outputs would survive.
        {{{"VUQ_GEMM_PACKAGE", x}, {"VUQ_MEMORY_PROFILE_OUTPUT", x}},
         "VUQ_GEMM_PACKAGE (" + x + ")",
         "VUQ_MEMORY_PROFILE_OUTPUT (" + x + ")"},
        {{{"VUQ_GEMM_PACKAGE", through_link}, {"VUQ_PROFILE_OUTPUT", real_new}},
         "VUQ_GEMM_PACKAGE (" + through_link + ")",
         "VUQ_PROFILE_OUTPUT (" + real_new + ")"},
        {{{"VUQ_PROFILE_OUTPUT", hard.string()}, {"VUQ_MEMORY_PROFILE_OUTPUT", saved.string()}},
         "VUQ_PROFILE_OUTPUT (" + hard.string() + ")",
         "VUQ_MEMORY_PROFILE_OUTPUT (" + saved.string() + ")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first + " " + c.second);
        const ProgramRun refused = package(c.settings);
        EXPECT_EQ(refused.status, 101);
        EXPECT_EQ(refused.err,
                  fmt::format("vuq-gemm-e2e: {} and {} name the same file\n", c.first, c.second));
        EXPECT_TRUE(read_text(saved) == reference);
        EXPECT_TRUE(work_directories().empty());
        EXPECT_FALSE(fs::exists(x) || fs::exists(real_new));
        EXPECT_TRUE(hidden_files(directory_).empty());
    }
}

// An output reaches a file the program reads through a descriptor open on it
// as well, as after `1<>saved.vuqpkg`: a name of the descriptor, or standard
// output itself while the log writes there; and an input read through a
// descriptor is the file it is open on. Every file the program reads counts.
TEST_F(OutputFiles, AnOutputThatReachesAnInputThroughADescriptorIsRefused) {
    const std::string reference = reference_package();
    const fs::path saved = directory_ / "saved.vuqpkg";
    const fs::path configuration = directory_ / "vuq-sim.cfg";
    fs::copy_file(VUQ_TEST_SIM_CONFIG, configuration);
    const fs::path bootloader = directory_ / "bootloader.elf";
    fs::copy_file(fs::path(VUQ_TEST_SDK_ROOT) / "bin/vuq/tile_bootloader_vuq2.elf", bootloader);
    const auto named = [](const char* setting, const fs::path& path) {
        return fmt::format("{} ({})", setting, path.string());
    };
    const std::string loaded = named("VUQ_GEMM_LOAD_PACKAGE", saved);
    enum class Through { Output, Input };
    const struct {
        const char* name;
        Settings settings;
        fs::path file;  // the file the descriptor is open on
        Through through;
        std::string first;
        std::string second;
    } cases[] = {
        {"a profile to standard output",
         {{"VUQ_GEMM_LOAD_PACKAGE", saved.string()},
          {"VUQ_MEMORY_PROFILE_OUTPUT", "/proc/self/fd/1"}},
         saved,
         Through::Output,
         loaded,
         named("VUQ_MEMORY_PROFILE_OUTPUT", "/proc/self/fd/1")},
        // Written from where the descriptor stands, the package saved over
        // itself could be changed.
        {"the package saved to standard output",
         {{"VUQ_GEMM_LOAD_PACKAGE", saved.string()}, {"VUQ_GEMM_PACKAGE", "/proc/self/fd/1"}},
         saved,
         Through::Output,
         loaded,
         named("VUQ_GEMM_PACKAGE", "/proc/self/fd/1")},
        {"the log",
         {{"VUQ_GEMM_LOAD_PACKAGE", saved.string()}, {"VUQ_LOG", "warn"}},
         saved,
         Through::Output,
         loaded,
         "the log's standard output"},
        {"the package read from standard input",
         {{"VUQ_GEMM_LOAD_PACKAGE", "/proc/self/fd/0"},
          {"VUQ_MEMORY_PROFILE_OUTPUT", saved.string()}},
         saved,
         Through::Input,
         named("VUQ_GEMM_LOAD_PACKAGE", "/proc/self/fd/0"),
         named("VUQ_MEMORY_PROFILE_OUTPUT", saved)},
        {"the configuration image",
         {{"VUQ_CONFIG", configuration.string()}, {"VUQ_GEMM_PACKAGE", "/proc/self/fd/1"}},
         configuration,
         Through::Output,
         named("VUQ_CONFIG", configuration),
         named("VUQ_GEMM_PACKAGE", "/proc/self/fd/1")},
        {"the bootloader by name",
         {{"VUQ_BOOTLOADER", bootloader.string()}, {"VUQ_PROFILE_OUTPUT", bootloader.string()}},
         bootloader,
         Through::Output,
         named("VUQ_BOOTLOADER", bootloader),
         named("VUQ_PROFILE_OUTPUT", bootloader)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream(saved, std::ios::binary) << reference;
        const std::string before = read_text(c.file);
        const UniqueFd open_on_file(::open(c.file.c_str(), O_RDWR | O_CLOEXEC));
        ASSERT_TRUE(open_on_file);
        Settings settings = c.settings;
        settings["VUQ_GEMM_PACKAGE_ONLY"] = "";
        settings.try_emplace("VUQ_LOG", "off");
        RunOptions options;
        if (c.through == Through::Input)
            options.standard_input = c.file;
        else
            options.standard_output = open_on_file.get();
        const ProgramRun refused = run(settings, options);
        EXPECT_EQ(refused.status, 101);
        EXPECT_EQ(refused.err,
                  fmt::format("vuq-gemm-e2e: {} and {} name the same file\n", c.first, c.second));
        EXPECT_TRUE(read_text(c.file) == before);
        EXPECT_TRUE(work_directories().empty());
        EXPECT_TRUE(hidden_files(directory_).empty());
    }

    // With the log off, nothing is written to standard output.
    std::ofstream(saved, std::ios::binary) << reference;
    const UniqueFd open_on_saved(::open(saved.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(open_on_saved);
    const ProgramRun quiet = package({{"VUQ_GEMM_LOAD_PACKAGE", saved.string()}},
                                     {.standard_output = open_on_saved.get()});
    EXPECT_EQ(quiet.status, 0) << quiet.err;
    EXPECT_TRUE(read_text(saved) == reference);
}

TEST_F(OutputFiles, TheLoadedPackageSavedOverItselfAndTwoOutputsToOneStreamAreAllowed) {
    const std::string reference = reference_package();
    const fs::path saved = directory_ / "saved.vuqpkg";
    std::ofstream(saved, std::ios::binary) << reference;
    const ProgramRun saved_back =
        package({{"VUQ_GEMM_LOAD_PACKAGE", saved.string()}, {"VUQ_GEMM_PACKAGE", saved.string()}});
    EXPECT_EQ(saved_back.status, 0) << saved_back.err;
    EXPECT_TRUE(read_text(saved) == reference);

    // The memory profile, then the package, one after the other.
    const fs::path redirected = directory_ / "redirected";
    const UniqueFd file(::open(redirected.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    ASSERT_TRUE(file);
    const ProgramRun streamed = package(
        {{"VUQ_GEMM_PACKAGE", "/proc/self/fd/1"}, {"VUQ_MEMORY_PROFILE_OUTPUT", "/dev/fd/1"}},
        {.standard_output = file.get()});
    EXPECT_EQ(streamed.status, 0) << streamed.err;
    const std::string received = read_text(redirected);
    EXPECT_GT(received.size(), reference.size());
    EXPECT_TRUE(received.ends_with(reference));
    EXPECT_TRUE(hidden_files(directory_).empty());
}

TEST_F(OutputFiles, AReplacedPackageKeepsItsAclAndAttributes) {
    const fs::path saved = directory_ / "saved.vuqpkg";
    std::ofstream(saved) << "previous";
    ASSERT_EQ(::chmod(saved.c_str(), 0644), 0);
    if (::lsetxattr(saved.c_str(), "user.origin", "kept", 4, 0) != 0 ||
        !testing_support::set_acl(saved, "u:nobody:---"))
        GTEST_SKIP() << "no user attributes, ACLs or setfacl here";
    const auto acl = testing_support::attribute(saved, "system.posix_acl_access");
    const ProgramRun replaced = package({{"VUQ_GEMM_PACKAGE", saved.string()}});
    EXPECT_EQ(replaced.status, 0) << replaced.err;
    EXPECT_GT(fs::file_size(saved), 8u);
    EXPECT_EQ(testing_support::attribute(saved, "system.posix_acl_access"), acl);
    EXPECT_EQ(testing_support::attribute(saved, "user.origin"), "kept");
    EXPECT_EQ(fs::status(saved).permissions(), fs::perms(0644));
    EXPECT_TRUE(hidden_files(directory_).empty());
}

// The in-place warnings of a run with its log on.
std::vector<json> in_place_warnings(const ProgramRun& run) {
    return run.with_message("writing the file in place: this write is not atomic");
}

TEST_F(OutputFiles, ADirectoryThatKeepsItsEntriesGetsThePackageInPlaceWithTheRealReason) {
    const std::string reference = reference_package();
    const fs::path fixed = directory_ / "fixed";
    const fs::path saved = fixed / "saved.vuqpkg";
    for (const int flag : {FS_APPEND_FL, FS_IMMUTABLE_FL}) {
        SCOPED_TRACE(flag);
        fs::create_directory(fixed);
        std::ofstream(saved) << "previous";
        testing_support::DirectoryFlag held(fixed, flag);
        if (!held.held())
            GTEST_SKIP() << "no permission or file system for directory flags here";
        const ProgramRun written =
            run({{"VUQ_GEMM_PACKAGE", saved.string()}, {"VUQ_GEMM_PACKAGE_ONLY", ""}});
        held.release();
        EXPECT_EQ(written.status, 0) << written.err;
        const auto warnings = in_place_warnings(written);
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_EQ(warnings[0]["fields"]["path"], saved.string());
        EXPECT_EQ(warnings[0]["fields"]["reason"], "Operation not permitted");
        EXPECT_TRUE(read_text(saved) == reference);
        EXPECT_TRUE(hidden_files(fixed).empty());
        fs::remove_all(fixed);
    }
}

TEST_F(OutputFiles, AFileBoundIntoAReadOnlyDirectoryGetsThePackageInPlace) {
    const std::string reference = reference_package();
    const fs::path read_only = directory_ / "read-only";
    fs::create_directory(read_only);
    const fs::path saved = read_only / "saved.vuqpkg";
    std::ofstream(saved) << "previous";
    const fs::path bound = directory_ / "bound";
    std::ofstream(bound) << "the file bound over it";
    // The mounts, and the program that sees them, in a child of the test's
    // with a mount namespace of its own; it reports through its status.
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::unshare(CLONE_NEWNS) != 0)
            ::_exit(77);
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount(read_only.c_str(), read_only.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
            ::mount(nullptr, read_only.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY,
                    nullptr) != 0 ||
            ::mount(bound.c_str(), saved.c_str(), nullptr, MS_BIND, nullptr) != 0)
            ::_exit(10);
        const ProgramRun written =
            run({{"VUQ_GEMM_PACKAGE", saved.string()}, {"VUQ_GEMM_PACKAGE_ONLY", ""}});
        const auto warnings = in_place_warnings(written);
        const bool read_only_reason = warnings.size() == 1 &&
                                      warnings[0]["fields"]["path"] == saved.string() &&
                                      warnings[0]["fields"]["reason"] == "Read-only file system";
        ::_exit(written.status == 0 && read_only_reason ? 0 : 11);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77)
        GTEST_SKIP() << "no permission to make a mount namespace";
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(read_text(bound) == reference);
    EXPECT_EQ(read_text(saved), "previous");
    EXPECT_TRUE(hidden_files(read_only).empty());
}

TEST_F(OutputFiles, ADotDotAfterALinkedDirectoryNamesTheFileThereNotStandardOutput) {
    const std::string reference = reference_package();
    const fs::path named = directory_ / "dev" / "stdout";
    const fs::path destination = testing_support::climb_to_named_stdout(directory_);
    ASSERT_EQ(destination.lexically_normal(), "/dev/stdout");
    std::ofstream(named) << "previous";

    const fs::path redirected = directory_ / "redirected";
    const UniqueFd file(::open(redirected.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    ASSERT_TRUE(file);
    const ProgramRun saved =
        package({{"VUQ_GEMM_PACKAGE", destination.string()}}, {.standard_output = file.get()});
    EXPECT_EQ(saved.status, 0) << saved.err;
    EXPECT_EQ(read_text(redirected), "");
    EXPECT_TRUE(read_text(named) == reference);
}

}  // namespace
}  // namespace vuq
