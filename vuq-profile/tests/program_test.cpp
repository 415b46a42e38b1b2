// The program as a user runs it: its command line, its outputs, and one line
// and status 1 for every kind of file it cannot read or write.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <array>
#include <nlohmann/json.hpp>

#include "profile_test_support.hpp"
#include "program_inputs.hpp"
#include "vuq/support/le.hpp"
#include "vuq/support/unique_fd.hpp"

// The sanitizers cannot run under a limit of the address space: an
// allocation that fails ends the program (AddressSanitizer), or the shadow
// memory cannot be mapped (ThreadSanitizer).
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define VUQ_PROFILE_TESTS_SANITIZER 1
#endif
#endif

namespace vuq::profile {
namespace {

using package::CycleSample;
using package::MemoryProfile;
using package::ProfileReport;
using package::ProfileStepKind;
using testing::good_memory;
using testing::good_profile;
using ::testing::HasSubstr;
using testing::outputs_in;
using testing::ProgramRun;
using testing::read_text;
using testing::run_program;
using testing::RunOptions;
using ::testing::StartsWith;
using testing::write_file;
using testing::fs::path;

// These are the exit statuses the tests expect: 1 when an input or an output fails, and 2 when the
// command line is misused and the usage text follows the message.
constexpr int failure = 1;
constexpr int usage = 2;

// This creates or truncates `file` and writes `bytes` as they are, so an empty string leaves an
// empty file.
void write_bytes(const path& file, const std::string& bytes) {
    std::ofstream(file, std::ios::binary) << bytes;
}

// Each test runs the built program as a process of its own, in a directory that SetUp fills afresh
// with profile.bin and memory.bin. Relative names in the arguments therefore resolve there.
class Program : public ::testing::Test {
  protected:
    void SetUp() override { directory_ = testing::directory_with_profiles(); }

    // This runs the program named by VUQ_PROFILE_PROGRAM in the test's directory. `options` may
    // change its environment, its limits and its standard descriptors.
    ProgramRun run(const std::vector<std::string>& arguments, const RunOptions& options = {}) {
        return run_program(VUQ_PROFILE_PROGRAM, arguments, directory_, options);
    }

    // Runs with standard output into a pipe whose reader is gone.
    ProgramRun run_into_closed_pipe(const std::vector<std::string>& arguments) {
        // The read end is closed before the run, so the program's first write to standard output
        // fails with a broken pipe. The tests expect status 1 and a message, not an end by a
        // signal. The write end is closed only after the run, once the child has been handed it.
        int pipe_ends[2];
        EXPECT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
        ::close(pipe_ends[0]);
        RunOptions into_pipe;
        into_pipe.standard_output = pipe_ends[1];
        // The pipe's write end is the program's standard output and nothing reads it, so `out`
        // stays empty.
        ProgramRun ran = run(arguments, into_pipe);
        ::close(pipe_ends[1]);
        return ran;
    }

    // The directory's files besides the two profiles: what a command left.
    std::vector<std::string> left_behind() const { return outputs_in(directory_); }

    // Status 1, nothing on standard output and `line` alone on standard error.
    static void expect_failure(const ProgramRun& run, const std::string& line) {
        // Standard error must be exactly one line: after a failure of input or output, no usage
        // text and no second message may follow.
        EXPECT_EQ(run.status, failure) << run.err;
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, line + "\n");
    }

    // SetUp sets this afresh for each test; outputs are written to it and looked for in it.
    path directory_;
};

TEST_F(Program, HelpAndUsage) {
    const ProgramRun help = run({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_THAT(help.out, HasSubstr("Usage: vuq-profile [OPTIONS] SUBCOMMAND"));
    EXPECT_THAT(help.out, HasSubstr("trace"));
    EXPECT_EQ(help.err, "");
    // Each command's help shows that command's own usage line. In memory's help --svg is optional;
    // in timeline's it is marked REQUIRED.
    const ProgramRun memory_help = run({"memory", "--help"});
    EXPECT_EQ(memory_help.status, 0);
    EXPECT_THAT(memory_help.out, HasSubstr("Usage: vuq-profile memory [OPTIONS] MEMORY_PROFILE"));
    EXPECT_THAT(memory_help.out, HasSubstr("--svg FILE"));
    const ProgramRun timeline_help = run({"timeline", "--help"});
    EXPECT_EQ(timeline_help.status, 0);
    EXPECT_THAT(timeline_help.out, HasSubstr("Usage: vuq-profile timeline [OPTIONS] PROFILE"));
    EXPECT_THAT(timeline_help.out, HasSubstr("--svg FILE REQUIRED"));
    EXPECT_THAT(timeline_help.out, HasSubstr("--startup-to-scale"));

    // The message, and the command whose usage text follows it; none: the
    // program's.
    struct Misuse {
        std::vector<std::string> arguments;
        std::string message;
        std::string usage_of;
    };
    // Each misuse holds its arguments, the message that must open standard error, and the command
    // whose usage heading must follow. An empty usage_of stands for the program's own usage.
    static const Misuse misuses[] = {
        {{}, "vuq-profile: a command is required: trace, summary, memory or timeline\n", ""},
        {{"draw", "profile.bin"}, "vuq-profile: unknown command: draw\n", ""},
        {{"--", "draw"}, "vuq-profile: unknown command: draw\n", ""},
        {{"--bogus"}, "vuq-profile: --bogus is not an option of vuq-profile\n", ""},
        {{"--bogus", "summary", "profile.bin"},
         "vuq-profile: --bogus is not an option of vuq-profile\n",
         ""},
        // CLI11 reads the words after `--` as the command's, yet runs none.
        {{"--", "summary", "profile.bin"}, "vuq-profile: a command must come before --\n", ""},
        // Words of the command line reach the terminal escaped, each shown
        // apart from every other: a backslash escaped, an empty word as ''.
        {{"\xff\x9b"}, "vuq-profile: unknown command: \\xff\\x9b\n", ""},
        {{"dr\xe2\x80\xae"
          "aw"},
         "vuq-profile: unknown command: dr\\u{202e}aw\n",
         ""},
        {{"a\\nb"}, "vuq-profile: unknown command: a\\\\nb\n", ""},
        {{""}, "vuq-profile: unknown command: ''\n", ""},
        {{"summary", "profile.bin", "", "x"},
         "vuq-profile: The following arguments were not expected: '' x\n",
         "summary"},
        {{"summary", "profile.bin", "\x1b[31m\xc2\x9b\n"},
         "vuq-profile: The following argument was not expected: \\u{1b}[31m\\u{9b}\\n\n",
         "summary"},
        {{"trace"}, "vuq-profile: PROFILE is required\n", "trace"},
        {{"trace", "profile.bin", "again.bin"},
         "vuq-profile: The following argument was not expected: again.bin\n",
         "trace"},
        {{"trace", "profile.bin", "again.bin", "more.bin"},
         "vuq-profile: The following arguments were not expected: again.bin more.bin\n",
         "trace"},
        // The program's own and its command's, in the order given.
        {{"x", "summary", "profile.bin", "y"},
         "vuq-profile: The following arguments were not expected: x y\n",
         "summary"},
        {{"summary", "profile.bin", "x", "--", "y"},
         "vuq-profile: The following arguments were not expected: x y\n",
         "summary"},
        // An option that the command does not have is named before any other
        // word, as it was written.
        {{"summary", "profile.bin", "--bogus", "y"},
         "vuq-profile: --bogus is not an option of summary\n",
         "summary"},
        {{"summary", "--svg", "a", "profile.bin"},
         "vuq-profile: --svg is not an option of summary\n",
         "summary"},
        {{"summary", "profile.bin", "x", "--svg=x.svg"},
         "vuq-profile: --svg is not an option of summary\n",
         "summary"},
        {{"summary", "profile.bin", "-o", "out.txt"},
         "vuq-profile: -o is not an option of summary\n",
         "summary"},
        {{"trace", "profile.bin", "-o"}, "vuq-profile: -o/--output needs a file name\n", "trace"},
        {{"memory", "memory.bin", "--svg"}, "vuq-profile: --svg needs a file name\n", "memory"},
        {{"timeline", "profile.bin", "--svg"},
         "vuq-profile: --svg needs a file name\n",
         "timeline"},
        {{"trace", "profile.bin", "-o", "a.json", "--output", "b.json"},
         "vuq-profile: -o/--output is given twice\n",
         "trace"},
        {{"memory", "memory.bin", "--svg", "a.svg", "--svg", "b.svg", "--svg", "c.svg"},
         "vuq-profile: --svg is given 3 times\n",
         "memory"},
        {{"timeline", "profile.bin", "--startup-to-scale=banana", "--svg", "t.svg"},
         "vuq-profile: --startup-to-scale takes no value, or one of true, false, yes, no, on, off, "
         "1, 0; not banana\n",
         "timeline"},
        {{"timeline", "profile.bin", "--startup-to-scale=0x10", "--svg", "t.svg"},
         "vuq-profile: --startup-to-scale takes no value, or one of true, false, yes, no, on, off, "
         "1, 0; not 0x10\n",
         "timeline"},
        // Standard output carries the table.
        {{"memory", "memory.bin", "--svg", "-"},
         "vuq-profile: --svg: standard output (-) carries the table, name a file\n",
         "memory"},
        {{"timeline", "profile.bin"}, "vuq-profile: --svg is required\n", "timeline"},
        {{"timeline", "--svg", "t.svg"}, "vuq-profile: PROFILE is required\n", "timeline"},
        // A file of no name.
        {{"trace", "profile.bin", "-o", ""},
         "vuq-profile: --output: the file name is empty\n",
         "trace"},
        {{"memory", "memory.bin", "--svg", ""},
         "vuq-profile: --svg: the file name is empty\n",
         "memory"},
        {{"timeline", "profile.bin", "--svg", ""},
         "vuq-profile: --svg: the file name is empty\n",
         "timeline"},
        {{"summary", ""}, "vuq-profile: PROFILE: the file name is empty\n", "summary"},
    };
    // For every misuse, standard output must stay empty, and standard error must start with the
    // message and then hold the matching usage heading. The message is streamed with a failed
    // status check so that the failing case can be told apart.
    for (const auto& [arguments, message, usage_of] : misuses) {
        const ProgramRun misuse = run(arguments);
        EXPECT_EQ(misuse.status, usage) << message;
        EXPECT_EQ(misuse.out, "");
        EXPECT_THAT(misuse.err, StartsWith(message));
        EXPECT_THAT(misuse.err,
                    HasSubstr(usage_of.empty() ? "\nUsage: vuq-profile [OPTIONS] SUBCOMMAND\n"
                                               : "\nUsage: vuq-profile " + usage_of + " [OPTIONS]"))
            << message;
    }
    // Not one misuse creates a file, not even for an output name given on the refused command
    // line.
    EXPECT_EQ(left_behind(), std::vector<std::string>{});
}

// A word that is empty, holds a space or a quote is quoted as a shell would
// need it, so that it reads as no other word, nor as two.
TEST_F(Program, WordsThatWouldReadAsOthersAreQuoted) {
    // Quoting follows shell rules. A word is single-quoted by default, and double-quoted where it
    // holds a single quote but no double quote, as it's or ''. Where it holds both, the single
    // quote is spliced in as '\'' inside single quotes, as for a'b"c.
    const struct {
        std::vector<std::string> arguments;
        std::string message;
    } cases[] = {
        {{""}, "unknown command: ''"},
        {{"''"}, "unknown command: \"''\""},
        {{"x "}, "unknown command: 'x '"},
        {{"x"}, "unknown command: x"},
        {{"it's"}, "unknown command: \"it's\""},
        {{"a'b\"c"}, "unknown command: 'a'\\''b\"c'"},
        {{"summary", "profile.bin", "a b", "c"},
         "The following arguments were not expected: 'a b' c"},
        {{"summary", "profile.bin", "a", "b c"},
         "The following arguments were not expected: a 'b c'"},
        {{"summary", "profile.bin", "--bo gus"}, "'--bo gus' is not an option of summary"},
    };
    // Only the first line is compared, with the program's prefix and its newline, so a quoting
    // mismatch cannot hide inside a longer line.
    for (const auto& [arguments, message] : cases) {
        const ProgramRun misuse = run(arguments);
        EXPECT_EQ(misuse.status, usage) << message;
        EXPECT_THAT(misuse.err, StartsWith("vuq-profile: " + message + "\n"));
    }
}

// An empty file name, joined on by `=` or a word of its own, and an option
// word in the place of a file name are refused, and nothing is written: the
// next word is never taken for the missing name.
TEST_F(Program, AFileNameThatIsEmptyOrAnOptionWritesNothing) {
    // This is the message for an empty --startup-to-scale value; the value shows as '', the quoted
    // empty word.
    const std::string startup_values =
        "takes no value, or one of true, false, yes, no, on, off, 1, 0; not ''";
    // An empty name given after = or as a word of its own, and an option-like word where a name
    // belongs, must all be refused. notes.txt sits on every command line, so taking it as the
    // missing name would overwrite it.
    const struct {
        std::vector<std::string> arguments;
        std::string message;
    } cases[] = {
        {{"trace", "profile.bin", "--output=", "notes.txt"}, "--output: the file name is empty"},
        {{"trace", "--output=", "notes.txt", "profile.bin"}, "--output: the file name is empty"},
        {{"trace", "profile.bin", "-o", "", "notes.txt"}, "--output: the file name is empty"},
        {{"trace", "profile.bin", "-o", "notes.txt", "--output="},
         "--output: the file name is empty"},
        {{"timeline", "profile.bin", "--svg=", "notes.txt"}, "--svg: the file name is empty"},
        {{"memory", "memory.bin", "--svg=", "notes.txt"}, "--svg: the file name is empty"},
        {{"memory", "memory.bin", "--svg=", "--startup-to-scale=yes"},
         "--svg: the file name is empty"},
        {{"timeline", "profile.bin", "--svg", "--startup-to-scale", "notes.txt"},
         "--svg needs a file name, not --startup-to-scale (a file of that name is "
         "./--startup-to-scale)"},
        {{"timeline", "profile.bin", "--svg", "--svg=notes.txt"},
         "--svg needs a file name, not --svg=notes.txt (a file of that name is ./--svg=notes.txt)"},
        {{"timeline", "profile.bin", "--svg", "-h", "notes.txt"},
         "--svg needs a file name, not -h (a file of that name is ./-h)"},
        {{"trace", "profile.bin", "-o", "--help", "notes.txt"},
         "-o/--output needs a file name, not --help (a file of that name is ./--help)"},
        {{"trace", "profile.bin", "--output", "-onotes.txt"},
         "-o/--output needs a file name, not -onotes.txt (a file of that name is ./-onotes.txt)"},
        {{"trace", "profile.bin", "-o", "--", "notes.txt"},
         "-o/--output needs a file name, not -- (a file of that name is ./--)"},
        {{"timeline", "profile.bin", "--svg", "notes.txt", "--startup-to-scale="},
         "--startup-to-scale " + startup_values},
        {{"timeline", "profile.bin", "--svg", "notes.txt", "--startup-to-scale=''"},
         "--startup-to-scale takes no value, or one of true, false, yes, no, on, off, 1, 0; "
         "not \"''\""},
        {{"trace", "profile.bin", "-o", "-oa b", "notes.txt"},
         "-o/--output needs a file name, not '-oa b' (a file of that name is './-oa b')"},
        {{"timeline", "profile.bin", "--startup-to-scale", "--svg", "notes.txt",
          "--startup-to-scale"},
         "--startup-to-scale is given twice"},
        {{"timeline", "profile.bin", "--startup-to-scale=no", "--svg", "notes.txt",
          "--startup-to-scale=yes", "--startup-to-scale"},
         "--startup-to-scale is given 3 times"},
    };
    for (const auto& [arguments, message] : cases) {
        SCOPED_TRACE(message);
        // notes.txt is rewritten before each case, so a case that writes to it is caught by the
        // KEEP check even after earlier cases passed.
        write_bytes(directory_ / "notes.txt", "KEEP");
        const ProgramRun misuse = run(arguments);
        EXPECT_EQ(misuse.status, usage);
        EXPECT_EQ(misuse.out, "");
        // The one message, then the usage text.
        EXPECT_THAT(misuse.err, StartsWith("vuq-profile: " + message + "\n"));
        // Finding the prefix anywhere past offset 0 would mean a second message.
        EXPECT_EQ(misuse.err.find("vuq-profile: ", 1), std::string::npos) << misuse.err;
        // The usage text that follows must be that of the command named first, arguments[0].
        EXPECT_THAT(misuse.err, HasSubstr("\nUsage: vuq-profile " + arguments[0] + " [OPTIONS]"));
        EXPECT_EQ(read_text(directory_ / "notes.txt"), "KEEP");
        // notes.txt must be the only file besides the profiles, so no file named after one of the
        // option words appeared either.
        EXPECT_EQ(left_behind(), std::vector<std::string>{"notes.txt"});
    }
    // Such a file is named as any other whose name starts with a `-`.
    const ProgramRun to_help = run({"trace", "profile.bin", "-o", "./--help"});
    // With ./ in front the word is a path, so -o takes it and writes the trace to a file named
    // --help. That file must equal the trace written to standard output.
    EXPECT_EQ(to_help.status, 0) << to_help.err;
    EXPECT_EQ(read_text(directory_ / "--help"), run({"trace", "profile.bin"}).out);
}

// The version line is the program's name and VUQ_VERSION, joined by literal concatenation, and
// nothing goes to standard error.
TEST_F(Program, Version) {
    const ProgramRun version = run({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "vuq-profile " VUQ_VERSION "\n");
    EXPECT_EQ(version.err, "");
}

// Help and the version are output like any other: one that cannot be
// written is a failure, told as the others are.
TEST_F(Program, HelpAndVersionThatCannotBeWrittenFail) {
    // The requests cover short and long help at the program and command levels, plus --version.
    // Each is tried against three broken standard outputs.
    const std::vector<std::string> requests[] = {
        {"--help"}, {"-h"}, {"trace", "--help"}, {"memory", "-h"}, {"--version"}};
    for (const std::vector<std::string>& arguments : requests) {
        SCOPED_TRACE(arguments.front() + " " + arguments.back());
        // This is opened afresh for each request. Every write to /dev/full fails with ENOSPC,
        // which is shown as os error 28.
        const UniqueFd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
        ASSERT_TRUE(full);
        RunOptions to_full;
        to_full.standard_output = full.get();
        expect_failure(run(arguments, to_full),
                       "vuq-profile: standard output: cannot write: No space left on device (os "
                       "error 28)");
        // A pipe without a reader gives EPIPE (32), and a standard output that was never opened
        // gives EBADF (9). In both, standard output is not collected, so only the status and
        // standard error are compared.
        const ProgramRun closed = run_into_closed_pipe(arguments);
        EXPECT_EQ(closed.status, failure);
        EXPECT_EQ(closed.err,
                  "vuq-profile: standard output: cannot write: Broken pipe (os error 32)\n");
        // Here the program starts with no standard output open at all.
        RunOptions without_output;
        without_output.closed = {STDOUT_FILENO};
        const ProgramRun without = run(arguments, without_output);
        EXPECT_EQ(without.status, failure);
        EXPECT_EQ(without.err,
                  "vuq-profile: standard output: cannot write: Bad file descriptor (os error 9)\n");
    }
}

TEST_F(Program, EachCommandWritesItsOutput) {
    // Without -o the trace goes to standard output; that text is the reference for every other
    // destination below.
    const ProgramRun to_stdout = run({"trace", "profile.bin"});
    EXPECT_EQ(to_stdout.status, 0) << to_stdout.err;
    EXPECT_EQ(to_stdout.err, "");
    // The default profiles hold 3 tiles of 2 samples each. For them the JSON's traceEvents array
    // must hold exactly 2 + 6 + 6 + 2 + 6 = 22 entries.
    EXPECT_EQ(nlohmann::json::parse(to_stdout.out)["traceEvents"].size(), 2u + 6 + 6 + 2 + 6);

    // Written to a file, the trace has the same bytes as on standard output, and nothing is
    // printed.
    const ProgramRun to_file = run({"trace", "profile.bin", "-o", "trace.json"});
    EXPECT_EQ(to_file.status, 0) << to_file.err;
    EXPECT_EQ(to_file.out, "");
    EXPECT_EQ(read_text(directory_ / "trace.json"), to_stdout.out);
    // `-` is standard output; a file of that name is `./-`.
    const ProgramRun to_dash = run({"trace", "profile.bin", "-o", "-"});
    EXPECT_EQ(to_dash.status, 0) << to_dash.err;
    EXPECT_EQ(to_dash.out, to_stdout.out);
    // ./- is an ordinary path, so the trace lands in a file named - and standard output stays
    // empty.
    const ProgramRun to_dash_file = run({"trace", "profile.bin", "-o", "./-"});
    EXPECT_EQ(to_dash_file.status, 0) << to_dash_file.err;
    EXPECT_EQ(to_dash_file.out, "");
    EXPECT_EQ(read_text(directory_ / "-"), to_stdout.out);

    // summary names the profile as it was written on the command line, and counts 3 tiles and 6
    // samples.
    const ProgramRun summary = run({"summary", "profile.bin"});
    EXPECT_EQ(summary.status, 0) << summary.err;
    EXPECT_THAT(summary.out, StartsWith("cycle profile profile.bin: 3 tiles, 6 samples"));

    // memory prints its table on standard output and draws its picture in the --svg file. The
    // picture's title joins the tile with the region's name and category from good_memory.
    const ProgramRun memory = run({"memory", "memory.bin", "--svg", "memory.svg"});
    EXPECT_EQ(memory.status, 0) << memory.err;
    EXPECT_THAT(memory.out, StartsWith("memory profile memory.bin: 2 tiles"));
    EXPECT_THAT(read_text(directory_ / "memory.svg"), HasSubstr("<title>tile 0: left (home)"));

    // The timeline is drawn once without --startup-to-scale and once with it, into the same
    // timeline.svg each time.
    for (const char* to_scale : {"", "--startup-to-scale"}) {
        std::vector<std::string> arguments = {"timeline", "profile.bin", "--svg", "timeline.svg"};
        if (*to_scale != '\0')
            arguments.push_back(to_scale);
        const ProgramRun timeline = run(arguments);
        EXPECT_EQ(timeline.status, 0) << timeline.err;
        // The timeline writes only its picture, so standard output and standard error stay empty.
        EXPECT_EQ(timeline.out, "");
        EXPECT_EQ(timeline.err, "");
        const std::string svg = read_text(directory_ / "timeline.svg");
        // Tile 64's gemm runs from 400 + 64 = 464 to 900, and 900 - 464 = 436 cycles. The title
        // thus checks a start taken from the end of that tile's sync.
        EXPECT_THAT(svg, HasSubstr("<title>tile 64: compute, gemm, kernel gemm_f32, 436 cycles "
                                   "from 464 to 900, phase 1</title>"));
        // Set apart, the start-up has a break; to scale, none.
        EXPECT_EQ(svg.find("not to scale") == std::string::npos, *to_scale != '\0');
    }
    // The file left by the loop's last run was drawn with --startup-to-scale, so it must match
    // this run's standard output byte for byte. Timeline has no table to send to standard output,
    // so it takes - for --svg.
    const ProgramRun timeline_to_dash =
        run({"timeline", "profile.bin", "--svg", "-", "--startup-to-scale"});
    EXPECT_EQ(timeline_to_dash.status, 0) << timeline_to_dash.err;
    EXPECT_EQ(timeline_to_dash.out, read_text(directory_ / "timeline.svg"));
    // These are the sorted names of everything written: the file named - from ./-, and one file
    // for each command that took an output name.
    EXPECT_EQ(left_behind(),
              (std::vector<std::string>{"-", "memory.svg", "timeline.svg", "trace.json"}));
}

// A file's name and the kernels' are shown alike in the table, the picture
// and the messages, escaped once, and no two of them show alike.
TEST_F(Program, NamesShowApartWhereverTheyAreShown) {
    // Three kernels must stay distinct when shown: a literal backslash followed by n, a real
    // newline, and gemm with U+202E inside. Escaping doubles the backslash, so the first shows as
    // a\\nb while the newline shows as a\nb.
    ProfileReport report = good_profile();
    report.tiles[0].samples[1].step.kernel = "a\\nb";
    report.tiles[1].samples[1].step.kernel = "a\nb";
    report.tiles[2].samples[1].step.kernel =
        "gemm\xe2\x80\xae"
        "23_f";
    const std::string name = "bs\\\xe2\x80\xae.bin";
    const std::string shown = "bs\\\\\\u{202e}.bin";
    write_file(report, directory_ / name);

    const ProgramRun summary = run({"summary", name});
    EXPECT_EQ(summary.status, 0) << summary.err;
    EXPECT_THAT(summary.out, StartsWith("cycle profile " + shown + ": 3 tiles"));
    // Each kernel must appear in its escaped form as a row, indented by two spaces and ending the
    // line.
    for (const char* row : {"  a\\\\nb\n", "  a\\nb\n", "  gemm\\u{202e}23_f\n"})
        EXPECT_THAT(summary.out, HasSubstr(row));

    const ProgramRun timeline = run({"timeline", name, "--svg", "t.svg"});
    EXPECT_EQ(timeline.status, 0) << timeline.err;
    const std::string svg = read_text(directory_ / "t.svg");
    EXPECT_THAT(svg, HasSubstr("<title>Every tile's steps over time: " + shown + "</title>"));
    for (const char* kernel : {"kernel a\\\\nb, ", "kernel a\\nb, ", "kernel gemm\\u{202e}23_f, "})
        EXPECT_THAT(svg, HasSubstr(kernel));
    // The raw UTF-8 bytes of U+202E must not reach the picture, neither from the file name nor
    // from a kernel.
    EXPECT_EQ(svg.find("\xe2\x80\xae"), std::string::npos);

    // The error for a missing file whose name starts with no uses the same escaping.
    expect_failure(run({"trace", "no" + name}),
                   "vuq-profile: no" + shown + ": No such file or directory (os error 2)");

    // A name whose end is a space: quoted in the table's heading, the
    // picture's title and the messages; a space inside a name is quoted in
    // the messages only, where words stand apart by spaces.
    write_file(report, directory_ / "run.bin ");
    write_file(report, directory_ / "my run.bin");
    const ProgramRun spaced = run({"summary", "run.bin "});
    EXPECT_EQ(spaced.status, 0) << spaced.err;
    EXPECT_THAT(spaced.out, StartsWith("cycle profile 'run.bin ': 3 tiles"));
    const ProgramRun inner = run({"summary", "my run.bin"});
    EXPECT_THAT(inner.out, StartsWith("cycle profile my run.bin: 3 tiles"));
    // This is an ASSERT so that the picture read below comes from this run and not from the
    // earlier timeline.
    ASSERT_EQ(run({"timeline", "run.bin ", "--svg", "t.svg"}).status, 0);
    EXPECT_THAT(read_text(directory_ / "t.svg"),
                HasSubstr("<title>Every tile's steps over time: 'run.bin '</title>"));
    expect_failure(run({"trace", "no run.bin"}),
                   "vuq-profile: 'no run.bin': No such file or directory (os error 2)");
    // The output name holds a single quote and no double quote, so it is shown in double quotes.
    // Its directory does not exist, so the file cannot be created.
    expect_failure(run({"trace", "run.bin ", "-o", "missing/it's.json"}),
                   "vuq-profile: \"missing/it's.json\": cannot create: No such file or directory "
                   "(os error 2)");
}

// A written file with `patch` applied to its bytes.
template <typename Record>
std::string patched(const Record& record, const std::function<void(std::string&)>& patch) {
    // The record must be written without error. The patch then works on the written bytes, so a
    // case can hold bytes that the writer itself would not produce.
    testing::MemoryFile file;
    EXPECT_TRUE(record.write(file.handle()));
    std::string bytes = file.text();
    patch(bytes);
    return bytes;
}

TEST_F(Program, EveryKindOfBadInputIsOneLine) {
    // The root's data section follows the segment table and the root
    // pointer of a one-segment message: its schema version at byte 16.
    const auto version = [](u32 v) {
        // The returned patch overwrites the 32-bit little-endian word at byte 16 with v and leaves
        // every other byte as written.
        return [v](std::string& bytes) {
            store_le32({reinterpret_cast<u8*>(bytes.data()), bytes.size()}, 16, v);
        };
    };
    // This edits a fresh good_profile and writes it with no patch, so the message is well formed
    // and only the reader's checks of its content can refuse it.
    const auto cycle = [](auto edit) {
        ProfileReport report = good_profile();
        edit(report);
        return patched(report, [](std::string&) {});
    };
    const auto memory = [](auto edit) {
        MemoryProfile profile = good_memory();
        edit(profile);
        return patched(profile, [](std::string&) {});
    };
    std::string over_limit(16, '\0');
    // These are sixteen zero bytes with the first segment's size, at byte 4, set to 2^27 words.
    // 2^27 × 8 = 1073741824 bytes, and with the 8-byte segment table that gives the 1073741832 of
    // the expected message.
    store_le32({reinterpret_cast<u8*>(over_limit.data()), 16}, 4, 1u << 27);
    // A list of 2^29 - 1 structs of no size: one word in the file.
    const std::vector<u8> claim_bytes = package::testing::empty_struct_tiles(0x1fffffff);
    const std::string claims(claim_bytes.begin(), claim_bytes.end());
    // These are an intact cycle profile's bytes; two cases below cut them short by one byte.
    const std::string good = patched(good_profile(), [](std::string&) {});

    struct Case {
        std::string command;
        std::string bytes;  // none: the file is missing
        std::string line;
    };
    // Each case writes `bytes` to in.bin and runs `command` on it, and `line` must be the whole of
    // standard error. "not a" marks bytes that fail as a message, "invalid" a record whose content
    // breaks a rule. Tile 2's gemm starts at 400 + 2 = 402, so an end at 401 comes before its
    // start. A region of 0x48001 bytes at 0xa0000 ends at 0xe8001, one byte past the window's end
    // at 0xe8000.
    const Case cases[] = {
        {"summary", "", "vuq-profile: in.bin: not a cycle profile: premature end of message"},
        {"trace", good.substr(0, good.size() - 1),
         "vuq-profile: in.bin: not a cycle profile: premature end of message"},
        {"trace", over_limit,
         "vuq-profile: in.bin: not a cycle profile: message of 1073741832 bytes is more than the "
         "1073741824 bytes allowed"},
        {"summary", std::string(4096, '\0'),
         "vuq-profile: in.bin: not a cycle profile: its message holds no record"},
        {"memory", std::string(4096, '\0'),
         "vuq-profile: in.bin: not a memory profile: its message holds no record"},
        {"trace", claims,
         "vuq-profile: in.bin: invalid cycle profile: lists claim more records than the file "
         "holds"},
        {"trace", patched(good_profile(), version(2)),
         "vuq-profile: in.bin: invalid cycle profile: schema version 2 is not 3"},
        {"memory", patched(good_memory(), version(0)),
         "vuq-profile: in.bin: invalid memory profile: schema version 0 is not 1"},
        {"summary", patched(good_memory(), [](std::string&) {}),
         "vuq-profile: in.bin: invalid cycle profile: schema version 1 is not 3"},
        {"trace", cycle([](ProfileReport& r) { r.clock_hz = 0; }),
         "vuq-profile: in.bin: invalid cycle profile: clock rate is 0 Hz"},
        {"trace", cycle([](ProfileReport& r) { r.tiles[1].physical_tile = 1472; }),
         "vuq-profile: in.bin: invalid cycle profile: physical tile 1472 is not below 1472"},
        {"timeline", good.substr(0, good.size() - 1),
         "vuq-profile: in.bin: not a cycle profile: premature end of message"},
        {"timeline", patched(good_memory(), [](std::string&) {}),
         "vuq-profile: in.bin: invalid cycle profile: schema version 1 is not 3"},
        {"timeline", cycle([](ProfileReport& r) { r.tiles[1].samples[1].end_cycle = 401; }),
         "vuq-profile: in.bin: invalid cycle profile: sample 1 of tile 2 ends at cycle 401, "
         "before its start at cycle 402"},
        {"summary", cycle([](ProfileReport& r) { r.tiles[2].physical_tile = 0; }),
         "vuq-profile: in.bin: invalid cycle profile: physical tile 0 is listed twice"},
        {"memory", memory([](MemoryProfile& p) { p.tiles[1].logical_tile = 0; }),
         "vuq-profile: in.bin: invalid memory profile: logical tile 0 is listed twice"},
        {"trace", cycle([](ProfileReport& r) { r.tiles[1].samples[1].end_cycle = 401; }),
         "vuq-profile: in.bin: invalid cycle profile: sample 1 of tile 2 ends at cycle 401, "
         "before its start at cycle 402"},
        {"trace", cycle([](ProfileReport& r) {
             // The value 7 is cast into the enum and written as it is, so the reader must reject
             // the kind by its number.
             r.tiles[1].samples[1].step.kind = static_cast<ProfileStepKind>(7);
         }),
         "vuq-profile: in.bin: invalid cycle profile: step kind 7 of sample 1 of tile 2 is not one "
         "the schema defines"},
        // The byte in the place of the text's NUL stays out of the line.
        {"summary",
         patched(good_profile(),
                 [](std::string& bytes) {
                     // gemm_f32 first occurs in tile 0's sample. The byte 8 past its start is the
                     // text's terminating NUL, and replacing it with a newline leaves the text
                     // unterminated.
                     bytes[bytes.find(std::string("gemm_f32\0", 9)) + 8] = '\n';
                 }),
         "vuq-profile: in.bin: invalid cycle profile: the kernel of sample 1 of tile 0: message "
         "contains text that is not NUL-terminated"},
        {"memory", memory([](MemoryProfile& p) { p.tiles[0].regions[0].size = 0x48001; }),
         "vuq-profile: in.bin: invalid memory profile: region 0 of tile 0 at 0xa0000, 0x48001 "
         "bytes, lies outside tile memory 0x4c000..0xe8000"},
        {"memory", memory([](MemoryProfile& p) { p.memory_base = 0; }),
         "vuq-profile: in.bin: invalid memory profile: memory window from 0x0, 0x9c000 bytes, is "
         "not the card's tile memory (from 0x4c000, 0x9c000 bytes)"},
        {"trace", cycle([](ProfileReport& r) { r.tiles[0].samples[1].step.kernel = "\xff"; }),
         "vuq-profile: in.bin: invalid UTF-8 text: invalid byte sequence in the kernel of sample 1 "
         "of tile 0"},
    };
    // For each case, in.bin is written afresh and out.txt is reset to before. trace gets -o
    // out.txt and memory and timeline get --svg out.txt, while summary takes no output.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        write_bytes(directory_ / "in.bin", c.bytes);
        write_bytes(directory_ / "out.txt", "before");
        std::vector<std::string> arguments = {c.command, "in.bin"};
        if (c.command == "trace")
            arguments.insert(arguments.end(), {"-o", "out.txt"});
        if (c.command == "memory" || c.command == "timeline")
            arguments.insert(arguments.end(), {"--svg", "out.txt"});
        expect_failure(run(arguments), c.line);
        // A refused input must leave the named output exactly as it was.
        EXPECT_EQ(read_text(directory_ / "out.txt"), "before");
        // Nothing else was made, not even for a moment's file to rename.
        EXPECT_EQ(left_behind(), (std::vector<std::string>{"in.bin", "out.txt"}));
    }
    // With in.bin gone, reading it fails with ENOENT, and new.json must not have been created
    // beforehand.
    testing::fs::remove(directory_ / "in.bin");
    expect_failure(run({"trace", "in.bin", "-o", "new.json"}),
                   "vuq-profile: in.bin: No such file or directory (os error 2)");
    EXPECT_FALSE(testing::fs::exists(directory_ / "new.json"));
    // A name's bytes reach the terminal escaped.
    expect_failure(
        run({"summary", "in\x1b[31m\xff\x9b.bin"}),
        "vuq-profile: in\\u{1b}[31m\\xff\\x9b.bin: No such file or directory (os error 2)");
    // Once in.bin is a directory, trace and memory must each report it as such, with no os error
    // number.
    testing::fs::create_directory(directory_ / "in.bin");
    expect_failure(run({"trace", "in.bin", "-o", "new.json"}),
                   "vuq-profile: in.bin: is a directory");
    expect_failure(run({"memory", "in.bin"}), "vuq-profile: in.bin: is a directory");
    // Its own memory at address 0, which no read reaches.
    expect_failure(run({"summary", "/proc/self/mem"}),
                   "vuq-profile: /proc/self/mem: cannot read: Input/output error (os error 5)");
    // None of the failed runs above created the output.
    EXPECT_FALSE(testing::fs::exists(directory_ / "new.json"));
}

TEST_F(Program, AnOutputThatNamesTheInputIsRefused) {
    // link.bin is a relative symlink to profile.bin in the same directory. The refusal must hold
    // whatever path or link spelling names the same file.
    testing::fs::create_symlink("profile.bin", directory_ / "link.bin");
    const std::string before = read_text(directory_ / "profile.bin");
    expect_failure(run({"trace", "profile.bin", "-o", "./profile.bin"}),
                   "vuq-profile: ./profile.bin: the output names the input file");
    // Through a link the input is read; written, the link would be replaced,
    // and that is another file.
    expect_failure(run({"trace", "link.bin", "-o", "profile.bin"}),
                   "vuq-profile: profile.bin: the output names the input file");
    // The memory command's picture may not overwrite its own input either.
    expect_failure(run({"memory", "memory.bin", "--svg", "memory.bin"}),
                   "vuq-profile: memory.bin: the output names the input file");
    expect_failure(run({"timeline", "link.bin", "--svg", "./profile.bin"}),
                   "vuq-profile: ./profile.bin: the output names the input file");
    // A link to the input, or a chain of them, named as the output: whoever
    // names it means the input, as `cp` takes it.
    testing::fs::create_symlink("link.bin", directory_ / "chain.bin");
    expect_failure(run({"trace", "profile.bin", "-o", "link.bin"}),
                   "vuq-profile: link.bin: the output names the input file");
    expect_failure(run({"timeline", "profile.bin", "--svg", "chain.bin"}),
                   "vuq-profile: chain.bin: the output names the input file");
    testing::fs::create_symlink("memory.bin", directory_ / "memory-link.bin");
    expect_failure(run({"memory", "memory.bin", "--svg", "memory-link.bin"}),
                   "vuq-profile: memory-link.bin: the output names the input file");
    // The refused runs neither replaced the link nor changed the profile's bytes.
    EXPECT_TRUE(testing::fs::is_symlink(directory_ / "link.bin"));
    EXPECT_EQ(read_text(directory_ / "profile.bin"), before);
}

// Through a descriptor open on the input an output would be written over it
// as well, as after `1<>profile.bin`: standard output where the command
// writes there, or a name of the descriptor. An input read through one is
// the file it is open on.
TEST_F(Program, AnOutputThatIsTheInputThroughADescriptorIsRefused) {
    // Here standard output is opened read-write on the profile, as the shell's 1<> opens it.
    const std::string on_profile =
        "vuq-profile: standard output: is open on the input file profile.bin";
    const struct {
        std::vector<std::string> arguments;
        const char* input;  // the file standard input or output is open on
        std::string line;
    } cases[] = {
        {{"trace", "profile.bin"}, "profile.bin", on_profile},
        {{"trace", "profile.bin", "-o", "-"}, "profile.bin", on_profile},
        {{"trace", "profile.bin", "-o", "/proc/self/fd/1"},
         "profile.bin",
         "vuq-profile: /proc/self/fd/1: is open on the input file profile.bin"},
        {{"summary", "profile.bin"}, "profile.bin", on_profile},
        {{"timeline", "profile.bin", "--svg", "-"}, "profile.bin", on_profile},
        {{"timeline", "profile.bin", "--svg", "/proc/self/fd/1"},
         "profile.bin",
         "vuq-profile: /proc/self/fd/1: is open on the input file profile.bin"},
        {{"memory", "memory.bin"},
         "memory.bin",
         "vuq-profile: standard output: is open on the input file memory.bin"},
        {{"memory", "memory.bin", "--svg", "/proc/self/fd/1"},
         "memory.bin",
         "vuq-profile: /proc/self/fd/1: is open on the input file memory.bin"},
        // Its table would overwrite it whatever the picture's file.
        {{"memory", "memory.bin", "--svg", "memory.svg"},
         "memory.bin",
         "vuq-profile: standard output: is open on the input file memory.bin"},
        // Read through standard input, written by its name.
        {{"trace", "/proc/self/fd/0", "-o", "profile.bin"},
         "profile.bin",
         "vuq-profile: profile.bin: the output names the input file"},
    };
    // Each case opens the input read-write and hands it over as standard output. Where the profile
    // is read through /proc/self/fd/0, the input goes in as standard input instead.
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{}", fmt::join(c.arguments, " ")));
        const path input = directory_ / c.input;
        const std::string before = read_text(input);
        const bool read_from_standard_input = c.arguments[1] == "/proc/self/fd/0";
        const UniqueFd open_on_input(::open(input.c_str(), O_RDWR | O_CLOEXEC));
        ASSERT_TRUE(open_on_input);
        RunOptions options;
        if (read_from_standard_input)
            options.standard_input = input;
        else
            options.standard_output = open_on_input.get();
        const ProgramRun refused = run(c.arguments, options);
        EXPECT_EQ(refused.status, failure);
        EXPECT_EQ(refused.err, c.line + "\n");
        // The input's bytes must be as before, and no output file may have appeared.
        EXPECT_TRUE(read_text(input) == before);
        EXPECT_EQ(testing::outputs_in(directory_), std::vector<std::string>{});
    }
}

TEST_F(Program, AnOutputThatCannotBeWrittenIsOneLineAndLeavesNothing) {
    // Every write to /dev/full fails with ENOSPC. A missing directory makes creation fail with
    // ENOENT, and . fails with EISDIR.
    expect_failure(run({"trace", "profile.bin", "-o", "/dev/full"}),
                   "vuq-profile: /dev/full: cannot write: No space left on device (os error 28)");
    expect_failure(run({"memory", "memory.bin", "--svg", "/dev/full"}),
                   "vuq-profile: /dev/full: cannot write: No space left on device (os error 28)");
    expect_failure(run({"timeline", "profile.bin", "--svg", "/dev/full"}),
                   "vuq-profile: /dev/full: cannot write: No space left on device (os error 28)");
    expect_failure(run({"timeline", "profile.bin", "--svg", "missing/timeline.svg"}),
                   "vuq-profile: missing/timeline.svg: cannot create: No such file or directory "
                   "(os error 2)");
    expect_failure(run({"trace", "profile.bin", "-o", "missing/trace.json"}),
                   "vuq-profile: missing/trace.json: cannot create: No such file or directory "
                   "(os error 2)");
    expect_failure(run({"trace", "profile.bin", "-o", "."}),
                   "vuq-profile: .: cannot create: Is a directory (os error 21)");
    // A file-size limit: the file keeps what it held, no temporary file stays.
    write_bytes(directory_ / "trace.json", "before");
    RunOptions small_files;
    // The expected EFBIG (27) shows that the trace and the timeline of the good profile are each
    // larger than this 1000-byte limit.
    small_files.file_size_limit = 1000;
    expect_failure(run({"trace", "profile.bin", "-o", "trace.json"}, small_files),
                   "vuq-profile: trace.json: cannot write: File too large (os error 27)");
    EXPECT_EQ(read_text(directory_ / "trace.json"), "before");
    write_bytes(directory_ / "timeline.svg", "before");
    expect_failure(run({"timeline", "profile.bin", "--svg", "timeline.svg"}, small_files),
                   "vuq-profile: timeline.svg: cannot write: File too large (os error 27)");
    EXPECT_EQ(read_text(directory_ / "timeline.svg"), "before");
    EXPECT_EQ(left_behind(), (std::vector<std::string>{"timeline.svg", "trace.json"}));
}

TEST_F(Program, AClosedPipeIsOneLine) {
    // Each command that writes to standard output runs into a pipe with no reader; memory also
    // names a picture file.
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{"trace", "profile.bin"},
          std::vector<std::string>{"trace", "profile.bin", "-o", "-"},
          std::vector<std::string>{"summary", "profile.bin"},
          std::vector<std::string>{"memory", "memory.bin", "--svg", "memory.svg"}}) {
        const ProgramRun run_ = run_into_closed_pipe(arguments);
        EXPECT_EQ(run_.status, failure);
        EXPECT_EQ(run_.err,
                  "vuq-profile: standard output: cannot write: Broken pipe (os error 32)\n");
    }
    // The picture goes only with its table.
    EXPECT_EQ(left_behind(), std::vector<std::string>{});
}

TEST_F(Program, MemoryRunningOutIsOneLine) {
#ifdef VUQ_PROFILE_TESTS_SANITIZER
    GTEST_SKIP() << "a sanitizer cannot run under a limit of the address space";
#else
    // A message of 512 MiB, zeros in a file with a hole: more than the
    // address space that the program gets.
    std::string claim(8, '\0');
    // This sets a segment size of 2^26 words, which is 2^26 × 8 = 2^29 bytes after the 8-byte
    // segment table.
    store_le32({reinterpret_cast<u8*>(claim.data()), claim.size()}, 4, 1u << 26);
    write_bytes(directory_ / "big.bin", claim);
    // The file is extended to the 8 header bytes plus 2^29 bytes, and the extension reads as
    // zeros.
    testing::fs::resize_file(directory_ / "big.bin", 8 + (u64{1} << 29));
    RunOptions small_memory;
    // 256 MiB of address space is half the 512 MiB message, so the program cannot hold it. It must
    // report running out of memory, with status 1 and no output file.
    small_memory.address_space_limit = rlim_t{256} << 20;
    const ProgramRun run_ = run({"trace", "big.bin", "-o", "trace.json"}, small_memory);
    EXPECT_EQ(run_.status, failure);
    EXPECT_EQ(run_.err, "vuq-profile: big.bin: out of memory\n");
    EXPECT_FALSE(testing::fs::exists(directory_ / "trace.json"));
#endif
}

}  // namespace
}  // namespace vuq::profile
