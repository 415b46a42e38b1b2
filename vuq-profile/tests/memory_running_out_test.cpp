// Memory running out anywhere in a command is one line. A build of the
// program whose allocation functions fail one chosen allocation (see
// failing_allocator/failing_new.cpp of vuq-support's tests) runs each command
// on the program tests' small profiles. Each place that a command allocates
// from (a site: its call stack) fails once, in a run of its own: the command
// ends with status 1, one line naming the program and that memory ran out, in
// the words the program uses wherever it does, and nothing left behind, or,
// where the failure is one the code works around (a sort without its scratch
// buffer), with the outputs of a run in which nothing failed.
//
// CTest runs three kinds of test case as one fixture (see CMakeLists.txt),
// afresh on every run of the tests:
//  - the recording runs each command whole once and gives each site of the
//    program's thread to the first command of the list that reaches it (the
//    command line and the reading are the first command's); it keeps each
//    command's sites, standard output and written file for the shards;
//  - the shards, side by side, each fail their share of the sites, one run
//    after another, and note which sites they failed. The sites of all the
//    commands are dealt in turn over all the shards, so that the shards hold
//    as many sites as one another, of every command alike, however many
//    sites each command has;
//  - the check, after the shards, reads what they failed and removes what
//    the fixture left: together they failed every recorded site once, and
//    each command reached as many sites as it should. Where some shards did
//    not run, it says so and is skipped.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "profile_test_support.hpp"
#include "program_inputs.hpp"

#ifdef VUQ_PROFILE_FAILING_ALLOCATOR_PROGRAM
namespace vuq::profile {
namespace {

namespace fs = testing::fs;
using testing::ProgramRun;
using testing::read_text;
using testing::run_program;
using testing::RunOptions;

// The shards (test cases) that the sites are dealt to. CMakeLists.txt
// registers them with CTest and gives their number.
constexpr usize shards = VUQ_MEMORY_RUNNING_OUT_SHARDS;

// A command whose sites are failed.
struct AllocatingCommand {
    std::string name;
    std::vector<std::string> arguments;
    std::string output;  // the file it writes, if any
    // Fewer sites of its own than this, and the command reached too little
    // of what it does.
    usize least_sites;
};

const std::vector<AllocatingCommand>& allocating_commands() {
    static const std::vector<AllocatingCommand> commands = {
        {"trace_to_file", {"trace", "profile.bin", "-o", "trace.json"}, "trace.json", 250},
        {"trace_to_standard_output", {"trace", "profile.bin"}, "", 4},
        {"summary", {"summary", "profile.bin"}, "", 25},
        {"memory", {"memory", "memory.bin", "--svg", "memory.svg"}, "memory.svg", 80},
        {"timeline", {"timeline", "profile.bin", "--svg", "timeline.svg"}, "timeline.svg", 80}};
    return commands;
}

// The directory the fixture's test cases share: what the recording keeps of
// each command, and the sites each shard failed.
fs::path shared_directory() {
    return fs::current_path() / "test-files" / "MemoryRunningOutAnywhere";
}
fs::path sites_file(const AllocatingCommand& command) {
    return shared_directory() / (command.name + ".sites");
}
fs::path standard_output_file(const AllocatingCommand& command) {
    return shared_directory() / (command.name + ".out");
}
fs::path written_file(const AllocatingCommand& command) {
    return shared_directory() / (command.name + ".written");
}
fs::path failed_file(usize shard) {
    return shared_directory() / fmt::format("shard_{}.failed", shard);
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

void write_text(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// A test case's own directory with the two profiles, as a run of a command
// finds them.
class CommandRuns : public ::testing::Test {
  protected:
    void SetUp() override { directory_ = testing::directory_with_profiles(); }

    // A run of the failing-allocator build that fails the allocation
    // `failing` names (none when empty), noting its counts in the directory
    // and, when `noting_sites`, its sites. Only the recording needs the
    // sites: noting them costs a run more than a quarter of its time, a call
    // stack taken at every allocation, and changes nothing of which
    // allocation fails.
    ProgramRun run(const AllocatingCommand& command, std::string_view failing,
                   bool noting_sites) const {
        std::vector<std::string> environment = {
            "VUQ_TEST_ALLOCATION_COUNTS=" + (directory_ / "counts").string(),
            "VUQ_TEST_FAIL_ALLOCATION=" + std::string(failing)};
        if (noting_sites)
            environment.push_back("VUQ_TEST_ALLOCATION_SITES=" + (directory_ / "sites").string());
        return run_program(VUQ_PROFILE_FAILING_ALLOCATOR_PROGRAM, command.arguments, directory_,
                           RunOptions{.environment = environment});
    }

    // What a run left in the directory besides the profiles, removed.
    std::vector<std::string> take_left() const {
        std::vector<std::string> names = testing::outputs_in(directory_);
        for (const std::string& name : names)
            fs::remove(directory_ / name);
        return names;
    }

    fs::path directory_;
};

class MemoryRunningOutAnywhereRecording : public CommandRuns {};

// The recording of this run: everything the shards and the check read is
// made here afresh, so that they never read what an earlier run left.
TEST_F(MemoryRunningOutAnywhereRecording, RecordsTheSitesOfEachCommand) {
    fs::remove_all(shared_directory());
    fs::create_directories(shared_directory());
    std::set<std::string> reached;
    for (const AllocatingCommand& command : allocating_commands()) {
        const ProgramRun whole = run(command, "", true);
        ASSERT_EQ(whole.status, 0) << command.name << ": " << whole.err;
        write_text(standard_output_file(command), whole.out);
        if (!command.output.empty())
            write_text(written_file(command), read_text(directory_ / command.output));
        // The sites file's lines: "SIDE SITE FIRST LAST COUNT FRAME...".
        std::string own;
        std::istringstream lines(read_text(directory_ / "sites"));
        for (std::string side, site, rest; lines >> side >> site && std::getline(lines, rest);) {
            if (side == "main" && reached.insert(site).second)
                own += site + "\n";
        }
        write_text(sites_file(command), own);
        take_left();
    }
}

// A recorded site and the command it belongs to.
struct CommandSite {
    usize command;
    std::string site;
};

// A shard's share: the recorded sites of all the commands, in the order of
// the commands, dealt in turn over the shards.
std::vector<CommandSite> dealt_sites(usize shard) {
    std::vector<CommandSite> dealt;
    usize dealing = 0;
    for (usize command = 0; command < allocating_commands().size(); ++command) {
        for (std::string& site : lines_of(read_text(sites_file(allocating_commands()[command])))) {
            if (dealing++ % shards == shard)
                dealt.push_back({command, std::move(site)});
        }
    }
    return dealt;
}

// What a command's whole run wrote: its standard output and its file.
struct WholeRun {
    std::string out;
    std::string written;
};

WholeRun whole_run(const AllocatingCommand& command) {
    return {read_text(standard_output_file(command)),
            command.output.empty() ? "" : read_text(written_file(command))};
}

class MemoryRunningOutAnywhere : public CommandRuns, public ::testing::WithParamInterface<usize> {};

TEST_P(MemoryRunningOutAnywhere, IsOneLine) {
    const usize shard = GetParam();
    for (const AllocatingCommand& command : allocating_commands())
        ASSERT_TRUE(fs::exists(sites_file(command)))
            << "no recording in this run: " << sites_file(command) << " (CTest runs it first)";
    const std::vector<CommandSite> sites = dealt_sites(shard);
    ASSERT_FALSE(sites.empty()) << "a shard without a site checks nothing";
    std::vector<WholeRun> wholes;
    for (const AllocatingCommand& command : allocating_commands())
        wholes.push_back(whole_run(command));

    const std::regex one_line(R"(vuq-profile: ((profile|memory)\.bin: )?out of memory\n)");
    std::string failed;
    for (const auto& [c, site] : sites) {
        const AllocatingCommand& command = allocating_commands()[c];
        SCOPED_TRACE(command.name + " site " + site);
        const ProgramRun failing = run(command, "main@" + site, false);
        const std::string counts = read_text(directory_ / "counts");
        const std::string written =
            command.output.empty() || !fs::exists(directory_ / command.output)
                ? ""
                : read_text(directory_ / command.output);
        fs::remove(directory_ / "counts");
        const std::vector<std::string> left = take_left();
        // "MAIN CARD FAILED": the chosen allocation was failed.
        EXPECT_THAT(counts, ::testing::EndsWith(" 1\n"));
        if (counts.ends_with(" 1\n"))
            failed += command.name + " " + site + "\n";
        if (failing.status == 0) {
            EXPECT_EQ(failing.out, wholes[c].out);
            EXPECT_EQ(failing.err, "");
            EXPECT_EQ(written, wholes[c].written);
            continue;
        }
        EXPECT_EQ(failing.status, 1) << failing.err;
        EXPECT_EQ(failing.out, "");
        EXPECT_TRUE(std::regex_match(failing.err, one_line)) << failing.err;
        EXPECT_THAT(left, ::testing::IsEmpty());
    }
    write_text(failed_file(shard), failed);
}

INSTANTIATE_TEST_SUITE_P(AllCommands, MemoryRunningOutAnywhere, ::testing::Range<usize>(0, shards),
                         [](const ::testing::TestParamInfo<usize>& info) {
                             return fmt::format("shard_{}", info.param);
                         });

// What the recording and the shards of this run left.
struct Reach {
    // Each command's recorded sites; none: no recording.
    std::vector<std::optional<std::vector<std::string>>> recorded;
    // The times each site of each command was failed, by the command's name.
    std::map<std::string, std::map<std::string, usize>> failed;
    std::vector<usize> missing;  // shards that did not run
};

Reach read_reach() {
    Reach reach;
    for (const AllocatingCommand& command : allocating_commands()) {
        reach.recorded.push_back(std::nullopt);
        if (fs::exists(sites_file(command)))
            reach.recorded.back() = lines_of(read_text(sites_file(command)));
    }
    for (usize shard = 0; shard < shards; ++shard) {
        if (!fs::exists(failed_file(shard))) {
            reach.missing.push_back(shard);
            continue;
        }
        std::istringstream lines(read_text(failed_file(shard)));
        for (std::string command, site; lines >> command >> site;)
            ++reach.failed[command][site];
    }
    return reach;
}

TEST(MemoryRunningOutAnywhereCover, TheShardsOfThisRunFailEverySiteOnce) {
    Reach reach = read_reach();
    // What this run's recording and shards left is read once: a later check
    // alone, without them, finds nothing to read.
    fs::remove_all(shared_directory());

    for (usize c = 0; c < allocating_commands().size(); ++c) {
        const AllocatingCommand& command = allocating_commands()[c];
        if (!reach.recorded[c])
            GTEST_SKIP() << "no recording in this run: " << sites_file(command);
        EXPECT_GE(reach.recorded[c]->size(), command.least_sites) << command.name;
    }
    if (!reach.missing.empty())
        GTEST_SKIP() << fmt::format("shards {} did not run in this run; the sites need every one",
                                    fmt::join(reach.missing, ", "));

    for (usize c = 0; c < allocating_commands().size(); ++c) {
        const AllocatingCommand& command = allocating_commands()[c];
        std::map<std::string, usize> failed = std::move(reach.failed[command.name]);
        reach.failed.erase(command.name);
        std::string not_once;
        for (const std::string& site : *reach.recorded[c]) {
            const usize times = failed[site];
            if (times != 1)
                not_once += fmt::format("\n  {} failed {} times", site, times);
            failed.erase(site);
        }
        for (const auto& [site, times] : failed)
            not_once += fmt::format("\n  {} failed {} times, not recorded", site, times);
        EXPECT_TRUE(not_once.empty()) << command.name << ": of " << reach.recorded[c]->size()
                                      << " sites recorded, not failed once:" << not_once;
    }
    for (const auto& [command, failed] : reach.failed)
        ADD_FAILURE() << failed.size() << " sites failed of " << command
                      << ", no command of the list";
}

}  // namespace
}  // namespace vuq::profile
#endif
