// The program's output files from end to end: a package saved through one of
// the program's descriptors as the test redirected it, planted links that are
// replaced without anything reaching what they point to, and destinations
// that are refused. Every run only packages; the log is off, so standard
// output holds nothing but what a test sends there.

#include <sys/stat.h>

#include <thread>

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
    // A socket's path is short: the test's directory may be too deep for one.
    const fs::path socket_path =
        fs::temp_directory_path() / fmt::format("vuq-e2e-socket-{}", ::getpid());
    fs::remove(socket_path);
    const UniqueFd socket = testing_support::bind_unix_socket(socket_path);
    ASSERT_TRUE(socket);
    const struct {
        std::string destination;
        const char* error;
    } cases[] = {
        {"/dev/fd/1000", "Bad file descriptor (os error 9)"},
        {socket_path.string(), "Operation not supported (os error 95)"},
        {directory_.string(), "Is a directory (os error 21)"},
        {"", "No such file or directory (os error 2)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.destination);
        const ProgramRun failed = package({{"VUQ_GEMM_PACKAGE", c.destination}});
        EXPECT_EQ(failed.status, 101);
        EXPECT_EQ(failed.err, fmt::format("vuq-gemm-e2e: create {}: {}\n", c.destination, c.error));
    }
    EXPECT_TRUE(fs::is_socket(socket_path));
    fs::remove(socket_path);
    EXPECT_TRUE(hidden_files(directory_).empty());
}

}  // namespace
}  // namespace vuq
