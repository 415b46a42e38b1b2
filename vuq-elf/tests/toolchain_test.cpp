/*
 * Tests Toolchain::compile and KernelArtifact::inspect. compile runs the SDK's qubc to turn an
 * assembly source into a .gp container, then runs qub-objdump twice to extract the object and its
 * JSON metadata. It writes three files named after the kernel, and inspect reads and checks that
 * object. Most tests use FakeSdk, a temporary SDK root whose tools are shell scripts that record
 * arguments, working directory or signal state into files the test reads back. TempDir gives each
 * case a fresh directory. The last two tests need the real SDK under VUQ_TEST_SDK_ROOT and compare
 * linked words with the exchange encoders.
 */
#include "vuq/elf/toolchain.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "elf_builder.hpp"
#include "vuq/elf/link.hpp"
#include "vuq/exchange/instructions.hpp"
#include "vuq/support/le.hpp"
#include "vuq/support/log.hpp"

namespace vuq::elf {
namespace {

namespace fs = std::filesystem;
using testing::ElfBuilder;
using testing::words;

// A fresh directory, removed with its owner.
class TempDir {
  public:
    // The pid and a process-wide counter keep names distinct across concurrent test processes and
    // within one; remove_all clears leftovers from an earlier process with the same pid.
    TempDir() {
        static int counter = 0;
        path_ = fs::temp_directory_path() /
                ("vuq-elf-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
        fs::remove_all(path_);
        fs::create_directories(path_);
    }
    // The error_code overload keeps a failed removal from throwing out of a destructor.
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

void write_file(const fs::path& path, std::string_view text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// owner_all grants the execute bit, and the #!/bin/sh line lets the kernel run the text as a
// script.
void write_script(const fs::path& path, std::string_view body) {
    fs::create_directories(path.parent_path());
    write_file(path, "#!/bin/sh\n" + std::string(body));
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

// An SDK root whose tools are small scripts: qubc records its arguments and
// copies a prepared object into the container, qub-objdump extracts it.
// `tool_start` is the first command of both.
class FakeSdk {
  public:
    // qubc_extra runs after the arguments are recorded and before the copy, so it can make qubc
    // fail. metadata_extra runs between the two halves of the JSON, so it can make metadata fail.
    explicit FakeSdk(std::string_view qubc_extra = "", std::string_view metadata_extra = "",
                     std::string_view tool_start = "") {
        ElfBuilder b;
        const u32 text = b.add_section({.name = ".text", .data = words({0x43A0'0000})});
        b.add_symbol({.name = "vuq_stack_static_start", .shndx = static_cast<u16>(text)});
        const auto object = b.build();
        // A valid one-section object defining vuq_stack_static_start, which compile should end up
        // extracting.
        std::ofstream(root() / "object.o", std::ios::binary)
            .write(reinterpret_cast<const char*>(object.data()),
                   static_cast<std::streamsize>(object.size()));
        // The loop scans every argument but the last for -o and takes the one after it, the .gp
        // path, as the copy's destination.
        write_script(root() / "bin" / "qubc",
                     std::string(tool_start) +
                         "root=$(dirname \"$0\")/..\n"
                         "printf '%s\\n' \"$@\" > \"$root/qubc.args\"\n" +
                         std::string(qubc_extra) +
                         "while [ $# -gt 1 ]; do [ \"$1\" = -o ] && out=$2; shift; done\n"
                         "cp \"$root/object.o\" \"$out\"\n");
        // extract prints its third argument, the .gp path, to stdout, which compile saves as the
        // .o. metadata prints {"partial": 1} unless metadata_extra intervenes, and any other
        // subcommand exits 9.
        write_script(root() / "bin" / "qub-objdump", std::string(tool_start) +
                                                         "case \"$1\" in\n"
                                                         "extract) cat \"$3\" ;;\n"
                                                         "metadata) printf '{\"partial\": '; " +
                                                         std::string(metadata_extra) +
                                                         " echo '1}' ;;\n"
                                                         "*) exit 9 ;;\n"
                                                         "esac\n");
    }
    const fs::path& root() const { return dir_.path(); }
    Toolchain toolchain() const { return Toolchain::from_sdk(root()); }
    std::string qubc_arguments() const { return read_file(root() / "qubc.args"); }

  private:
    TempDir dir_;
};

TEST(Toolchain, NamesTheToolsUnderTheSdkRoot) {
    const Toolchain t = Toolchain::from_sdk("/opt/sdk");
    EXPECT_EQ(t.qubc, fs::path("/opt/sdk/bin/qubc"));
    EXPECT_EQ(t.qub_objdump, fs::path("/opt/sdk/bin/qub-objdump"));
    EXPECT_EQ(t.target, "vuq21");
}

// -O2 is added before the caller's flags unless a flag itself begins with -O. A -O inside a
// define's value and a lowercase -o0 do not count; a bare -O does.
TEST(Toolchain, PassesFlagsAndAddsO2UnlessOneIsGiven) {
    struct Case {
        std::vector<std::string> flags;
        std::string middle;  // the arguments between the target and the source
    };
    const Case cases[] = {
        {{}, "-O2\n"},
        {{"-O3", "-DX=1"}, "-O3\n-DX=1\n"},
        {{"-DGEMM_SMALL_ROWS=-O1"}, "-O2\n-DGEMM_SMALL_ROWS=-O1\n"},
        {{"-DA=1", "-O"}, "-DA=1\n-O\n"},
        {{"-o0"}, "-O2\n-o0\n"},
    };
    for (const Case& c : cases) {
        const FakeSdk sdk;
        TempDir work;
        auto artifact = sdk.toolchain().compile("src.S", work.path(), "k", c.flags);
        ASSERT_TRUE(artifact.has_value()) << artifact.error().display();
        const std::string gp = (work.path() / "k.gp").string();
        // qubc receives --target, the target, the optimization and caller flags in order, the
        // source, then -o and the .gp path.
        EXPECT_EQ(sdk.qubc_arguments(), "--target\nvuq21\n" + c.middle + "src.S\n-o\n" + gp + "\n");
    }
}

TEST(Toolchain, RunsEveryToolInTheCallersDirectoryWithThePathsAsGiven) {
    // Each tool first appends its working directory and arguments, a line
    // each, and an empty line to "runs" in the SDK root.
    const FakeSdk sdk("", "", "printf '%s\\n' \"$(pwd -P)\" \"$@\" '' >> \"${0%/bin/*}/runs\"\n");
    TempDir work;
    const fs::path here = fs::current_path();
    // The output directory absolute and relative to the caller's directory,
    // which is where a relative one lies for the tools too.
    for (const fs::path& out : {work.path() / "abs", fs::relative(work.path(), here) / "rel"}) {
        SCOPED_TRACE(out.string());
        fs::remove(sdk.root() / "runs");
        auto artifact = sdk.toolchain().compile("dir/src.S", out, "k", {"-DX=1"});
        ASSERT_TRUE(artifact.has_value()) << artifact.error().display();
        const std::string gp = (out / "k.gp").string();
        // Three runs follow: qubc, then extract, then metadata. All run in the caller's directory
        // with the source and output paths unchanged, relative ones included.
        EXPECT_EQ(read_file(sdk.root() / "runs"),
                  fmt::format("{0}\n--target\nvuq21\n-O2\n-DX=1\ndir/src.S\n-o\n{1}\n\n"
                              "{0}\nextract\nvuq21\n{1}\n\n"
                              "{0}\nmetadata\nvuq21\n{1}\n\n",
                              here.string(), gp));
        EXPECT_EQ(read_file(out / "k.o"), read_file(sdk.root() / "object.o"));
    }
}

// compile logs one start event and one creation event under target vuq_elf. Paths are logged as
// Display values; the name and target are logged as strings.
TEST(Toolchain, WritesTheThreeFilesNamedAfterTheKernel) {
    const FakeSdk sdk;
    TempDir work;
    // Neither a nor b exists yet; compile creates both.
    const fs::path out = work.path() / "a" / "b";
    log::Capture capture;
    auto artifact = sdk.toolchain().compile("src.S", out, "gemm-runtime", {});
    ASSERT_TRUE(artifact.has_value()) << artifact.error().display();
    EXPECT_EQ(artifact->gp, out / "gemm-runtime.gp");
    EXPECT_EQ(artifact->object, out / "gemm-runtime.o");
    EXPECT_EQ(artifact->metadata, out / "gemm-runtime.json");
    EXPECT_EQ(read_file(artifact->object), read_file(sdk.root() / "object.o"));
    EXPECT_EQ(read_file(artifact->metadata), "{\"partial\": 1}\n");

    const auto started = capture.with_message("compiling kernel");
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].target, "vuq_elf");
    EXPECT_EQ(*started[0].field("source"), log::Value(log::Display{"src.S"}));
    EXPECT_EQ(*started[0].field("name"), log::Value(std::string("gemm-runtime")));
    EXPECT_EQ(*started[0].field("target"), log::Value(std::string("vuq21")));
    const auto created = capture.with_message("kernel artifact created");
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(*created[0].field("object"), log::Value(log::Display{artifact->object.string()}));
    EXPECT_EQ(*created[0].field("metadata"), log::Value(log::Display{artifact->metadata.string()}));
}

// from_sdk does not look at the disk, so a missing SDK shows up only when qubc cannot start, after
// the output directory was already made.
TEST(Toolchain, AMissingSdkIsAnIoErrorNamingTheToolAfterTheDirectoryIsMade) {
    TempDir work;
    const fs::path out = work.path() / "out";
    auto r = Toolchain::from_sdk(work.path() / "no-sdk").compile("src.S", out, "k", {});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ElfError::Kind::Io);
    EXPECT_EQ(r.error().io_error(), std::errc::no_such_file_or_directory);
    EXPECT_EQ(r.error().display(), "I/O error: start qubc: No such file or directory (os error 2)");
    EXPECT_TRUE(fs::is_directory(out));
}

// A regular file as parent makes directory creation fail with ENOTDIR, reported with the path
// compile tried.
TEST(Toolchain, AFileOrDirectoryThatCannotBeMadeIsAnIoErrorNamingIt) {
    const FakeSdk sdk;
    TempDir work;
    write_file(work.path() / "file", "x");
    const fs::path sub = work.path() / "file" / "sub";
    auto r = sdk.toolchain().compile("src.S", sub, "k", {});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ElfError::Kind::Io);
    EXPECT_EQ(
        r.error().display(),
        fmt::format("I/O error: create directory {}: Not a directory (os error 20)", sub.string()));

    // The extracted object's name is taken by a directory.
    fs::create_directories(work.path() / "out" / "k.o");
    // The same SDK succeeds elsewhere, so this failure comes from creating the .o over a
    // directory.
    r = sdk.toolchain().compile("src.S", work.path() / "out", "k", {});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), fmt::format("I/O error: create {}: Is a directory (os error 21)",
                                               (work.path() / "out" / "k.o").string()));
}

// With RLIMIT_NPROC at 1 for the new user, no child process fits, and starting qubc fails with
// EAGAIN. The group is changed before the user, since after setuid the process may no longer
// change its group.
TEST(Toolchain, AToolThatCannotBeStartedIsAnIoErrorNamingIt) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run as another user under a process limit";
    const FakeSdk sdk;
    TempDir work;
    // As an unprivileged user allowed only the process it is, no tool starts.
    constexpr uid_t user = 61'998;
    // The child reports through its exit status: 90 if it could not drop privileges, 0 if the
    // expected error appeared, 1 otherwise. _exit skips the exit handlers the child inherits from
    // the test process.
    const pid_t pid = ::fork();
    if (pid == 0) {
        const rlimit one{1, 1};
        if (::setgid(user) != 0 || ::setuid(user) != 0 || ::setrlimit(RLIMIT_NPROC, &one) != 0)
            ::_exit(90);
        auto r = sdk.toolchain().compile("src.S", work.path(), "k", {});
        ::_exit(!r && r.error().display() ==
                            "I/O error: start qubc: Resource temporarily unavailable (os error 11)"
                    ? 0
                    : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// kill -9 $$ makes the qubc shell kill itself. When qubc fails, neither output exists. When
// metadata fails, the object was already extracted and the .json path exists too.
TEST(Toolchain, ReportsHowAFailedToolEnded) {
    struct Case {
        const char* qubc_extra;
        const char* metadata_extra;
        const char* error;
        bool object_written;
        bool metadata_written;
    };
    const Case cases[] = {
        {"exit 2\n", "", "tool failed: qubc exited with exit status: 2", false, false},
        {"kill -9 $$\n", "", "tool failed: qubc exited with signal: 9 (SIGKILL)", false, false},
        {"", "exit 1;", "tool failed: qub-objdump metadata exited with exit status: 1", true, true},
    };
    for (const Case& c : cases) {
        const FakeSdk sdk(c.qubc_extra, c.metadata_extra);
        TempDir work;
        auto r = sdk.toolchain().compile("src.S", work.path(), "k", {});
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().display(), c.error);
        EXPECT_EQ(r.error().kind(), ElfError::Kind::Tool);
        EXPECT_EQ(fs::exists(work.path() / "k.o"), c.object_written) << c.error;
        EXPECT_EQ(fs::exists(work.path() / "k.json"), c.metadata_written) << c.error;
        if (c.object_written) {
            EXPECT_EQ(read_file(work.path() / "k.o"), read_file(sdk.root() / "object.o"));
        }
    }
}

// extract passes the text through unchanged, so compile's own check of the object rejects it as a
// Link error, not a Tool error.
TEST(Toolchain, ChecksTheExtractedObject) {
    const FakeSdk sdk;
    TempDir work;
    write_file(sdk.root() / "object.o", "not an object at all");
    auto r = sdk.toolchain().compile("src.S", work.path(), "k", {});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "link error: kernel object is not little-endian ELF32");
}

// A missing file and a directory at the object path both fail the read as Io errors.
TEST(KernelArtifact, AnUnreadableObjectIsAnIoError) {
    TempDir work;
    fs::create_directories(work.path() / "dir.o");
    for (const char* object : {"k.o", "dir.o"}) {
        const KernelArtifact artifact{work.path() / "k.gp", work.path() / object,
                                      work.path() / "k.json"};
        auto r = artifact.inspect();
        ASSERT_FALSE(r.has_value()) << object;
        EXPECT_EQ(r.error().kind(), ElfError::Kind::Io) << object;
    }
}

TEST(KernelArtifact, AnObjectPastTheLimitIsAnIoErrorNamingItAndTheLimit) {
    // 64 MiB, which is the 67108864 in the message below.
    EXPECT_EQ(max_object_file_bytes, 64u << 20);
    TempDir work;
    // Sparse files of zeros: one as long as the limit is read and checked,
    // one byte longer and an endless device are refused without being read.
    const fs::path at_limit = work.path() / "limit.o";
    write_file(at_limit, "");
    fs::resize_file(at_limit, max_object_file_bytes);
    const fs::path long_file = work.path() / "long.o";
    write_file(long_file, "");
    fs::resize_file(long_file, max_object_file_bytes + 1);
    const fs::path endless = work.path() / "endless.o";
    fs::create_symlink("/dev/zero", endless);

    // At the limit the file is read in full; all zeros then fails the ELF check, which shows that
    // the size check let it through.
    const KernelArtifact limit{work.path() / "k.gp", at_limit, work.path() / "k.json"};
    auto read = limit.inspect();
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().display(), "link error: kernel object is not little-endian ELF32");
    // Both are refused with file_too_large, naming the path. The symlink to /dev/zero shows the
    // limit also holds for a source without end.
    for (const fs::path& object : {long_file, endless}) {
        const KernelArtifact artifact{work.path() / "k.gp", object, work.path() / "k.json"};
        auto r = artifact.inspect();
        ASSERT_FALSE(r.has_value()) << object;
        const std::string text = fmt::format(
            "{}: more than the 67108864 bytes allowed for a tile object", object.string());
        EXPECT_EQ(r.error().kind(), ElfError::Kind::Io);
        EXPECT_EQ(r.error().io_error(), std::errc::file_too_large);
        EXPECT_EQ(r.error().display(), "I/O error: " + text);
        EXPECT_EQ(r.error().debug(), "Io(\"" + text + "\")");
    }
}

// Blocks every signal and ignores SIGINT, SIGTERM and SIGHUP until destroyed,
// as the program does while it runs the card.
class BlockedSignals {
  public:
    // pthread_sigmask changes only this thread, the one that starts the tools. The old mask and
    // the three old actions are saved for the destructor to restore.
    BlockedSignals() {
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &mask_);
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        for (usize i = 0; i < ignored.size(); ++i)
            sigaction(ignored[i], &ignore, &actions_[i]);
    }
    ~BlockedSignals() {
        for (usize i = 0; i < ignored.size(); ++i)
            sigaction(ignored[i], &actions_[i], nullptr);
        pthread_sigmask(SIG_SETMASK, &mask_, nullptr);
    }
    BlockedSignals(const BlockedSignals&) = delete;
    BlockedSignals& operator=(const BlockedSignals&) = delete;

  private:
    static constexpr std::array<int, 3> ignored{SIGINT, SIGTERM, SIGHUP};
    sigset_t mask_{};
    std::array<struct sigaction, 3> actions_{};
};

// The blocked and ignored signal sets in a tool stand-in's report, as masks
// with bit n - 1 for signal n.
std::pair<u64, u64> signal_sets(const fs::path& path) {
    // Both masks start as all ones, so an unparsable report also fails the later comparisons with
    // zero.
    unsigned long long blocked = ~0ull;
    unsigned long long ignored = ~0ull;
    // Each %llx reads the hex mask after its label, and the whitespace in the format also matches
    // the newline between the two lines.
    if (std::sscanf(read_file(path).c_str(), "SigBlk: %llx SigIgn: %llx", &blocked, &ignored) != 2)
        ADD_FAILURE() << "unreadable " << path;
    return {blocked, ignored};
}

TEST(Toolchain, StartsEveryToolWithNoSignalBlockedOrIgnored) {
    // Each tool first copies the two lines of its own status into
    // "{tool}.signals" in the SDK root, with shell builtins alone: the shell
    // changes its signal mask when it starts a command.
    const FakeSdk sdk("", "",
                      "while read -r key value; do case $key in SigBlk:|SigIgn:) "
                      "echo \"$key $value\" ;; esac; done < /proc/$$/status > "
                      "\"${0%/bin/*}/${0##*/}.signals\"\n");
    TempDir work;
    {
        const BlockedSignals blocked;
        auto artifact = sdk.toolchain().compile("src.S", work.path(), "k", {});
        ASSERT_TRUE(artifact.has_value()) << artifact.error().display();
    }
    // The C library's own signals between the standard and the real-time ones
    // cannot be named by a program; its process spawn leaves them ignored.
    u64 reserved = 0;
    // Collects the bits of signals 32 to SIGRTMIN - 1; for signal n the bit is n - 1.
    for (int signal = 32; signal < SIGRTMIN; ++signal)
        reserved |= u64{1} << (signal - 1);
    for (const char* file : {"qubc.signals", "qub-objdump.signals"}) {
        const auto [blocked, ignored] = signal_sets(sdk.root() / file);
        EXPECT_EQ(blocked, 0u) << file;
        // The blocked set must be fully clear, and ignored may keep only reserved bits, though the
        // test had blocked everything and ignored three signals.
        EXPECT_EQ(ignored & ~reserved, 0u) << file;
    }
}

// The entry loads the address of the label after it, then calls helper, which sits in its own
// section. vuq_stack_static_worker_barrier is what the kernel calls, and vuq_stack_static_unused
// is called by nothing.
constexpr std::string_view runtime_source = R"(
; A miniature static runtime.
.func vuq_stack_static_start
    setzi m2, vuq_stack_static_program_address
.global vuq_stack_static_program_address
vuq_stack_static_program_address:
    setzi m3, 0
    call m10, helper
    br m10

.section .text.helper
helper:
    br m10

.func vuq_stack_static_worker_barrier
    br m7

.func vuq_stack_static_unused
    br m10
)";

// Preprocessing stops at #error without GEMM_INNER_BLOCK_DIMENSION, which the last test relies on;
// the call to the runtime's worker barrier is the kernel's external reference.
constexpr std::string_view kernel_source = R"(
#ifndef GEMM_INNER_BLOCK_DIMENSION
#error GEMM_INNER_BLOCK_DIMENSION is required
#endif
.func vuq_stack_gemm
    add m5, m5, GEMM_INNER_BLOCK_DIMENSION * 4
    call m7, vuq_stack_static_worker_barrier
$done:
    brz m2, $done
    br m10
)";

std::vector<u8> read_bytes(const fs::path& path) {
    const std::string text = read_file(path);
    return std::vector<u8>(text.begin(), text.end());
}

// Takes an absolute linked address; subtracting image.base turns it into a byte offset into
// image.bytes.
u32 word(const LinkedImage& image, u32 address) {
    return load_le32(image.bytes, address - image.base);
}

// Needs the real SDK. Linking at 0x4c010 with the runtime first places start at 0x4c010,
// program_address at 0x4c014, the call at 0x4c018, its return at 0x4c01c, helper at 0x4c020 and
// the worker barrier at 0x4c024, then the kernel at 0x4c028.
TEST(Toolchain, TheSdkToolsBuildObjectsTheLinkerAccepts) {
    TempDir work;
    write_file(work.path() / "runtime.S", runtime_source);
    write_file(work.path() / "kernel.S", kernel_source);
    const Toolchain sdk = Toolchain::from_sdk(VUQ_TEST_SDK_ROOT);
    auto runtime = sdk.compile(work.path() / "runtime.S", work.path() / "out", "gemm-runtime", {});
    ASSERT_TRUE(runtime.has_value()) << runtime.error().display();
    auto kernel = sdk.compile(work.path() / "kernel.S", work.path() / "out", "gemm-f32-64",
                              {"-DGEMM_INNER_BLOCK_DIMENSION=64"});
    ASSERT_TRUE(kernel.has_value()) << kernel.error().display();
    auto summary = kernel->inspect();
    ASSERT_TRUE(summary.has_value());
    EXPECT_EQ(summary->defined_symbols, std::vector<std::string>{"vuq_stack_gemm"});
    EXPECT_EQ(summary->undefined_symbols,
              std::vector<std::string>{"vuq_stack_static_worker_barrier"});
    // The kernel object carries a single relocation type, 8.
    EXPECT_EQ(summary->relocation_types, std::vector<u32>{8});

    const std::vector objects{read_bytes(runtime->object), read_bytes(kernel->object)};
    auto image = link(objects, LinkOptions{.image_base = 0x4c010,
                                           .entry_symbol = "vuq_stack_static_start",
                                           .retained_symbols = {"vuq_stack_gemm"},
                                           .externals = {}});
    ASSERT_TRUE(image.has_value()) << image.error().display();
    // vuq_stack_static_unused is absent from the map, and the 0x28 bytes are ten words, 0x4c010
    // through 0x4c034.
    const SymbolMap expected{{"vuq_stack_gemm", 0x4c028},
                             {"vuq_stack_static_program_address", 0x4c014},
                             {"vuq_stack_static_start", 0x4c010},
                             {"vuq_stack_static_worker_barrier", 0x4c024}};
    EXPECT_EQ(image->symbols, expected);
    EXPECT_EQ(image->bytes.size(), 0x28u);

    // The words agree with the system's own encoders.
    using namespace vuq::exchange;
    EXPECT_EQ(word(*image, 0x4c010), *encode_setzi_m(2, 0x4c014));
    EXPECT_EQ(word(*image, 0x4c014), *encode_setzi_m(3, 0));
    EXPECT_EQ(word(*image, 0x4c018), *encode_call_m_immediate(10, 0x4c020));
    EXPECT_EQ(word(*image, 0x4c01c), return_word);
    EXPECT_EQ(word(*image, 0x4c020), return_word);
    EXPECT_EQ(word(*image, 0x4c024), *encode_br_m(7));
    // 64 from the -D flag times 4 gives the immediate 256.
    EXPECT_EQ(word(*image, 0x4c028), *encode_add_m_immediate(5, 5, 256));
    EXPECT_EQ(word(*image, 0x4c02c), *encode_call_m_immediate(7, 0x4c024));
    // The brz to $done targets its own address, 0x4c030.
    EXPECT_EQ(word(*image, 0x4c030), *encode_brz_m_immediate(2, 0x4c030));
}

// Without -DGEMM_INNER_BLOCK_DIMENSION the kernel's #error stops qubc, which compile reports as
// exit status 1.
TEST(Toolchain, TheAssemblerReportsItsErrorsAsAFailedTool) {
    TempDir work;
    write_file(work.path() / "kernel.S", kernel_source);
    const Toolchain sdk = Toolchain::from_sdk(VUQ_TEST_SDK_ROOT);
    auto r = sdk.compile(work.path() / "kernel.S", work.path(), "k", {});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "tool failed: qubc exited with exit status: 1");
}

}  // namespace
}  // namespace vuq::elf
