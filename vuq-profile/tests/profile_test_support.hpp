#pragma once

// Profiles made in a test and read back, what a command writes, and the
// program run as its own process.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "child_process.hpp"
#include "test_support.hpp"
#include "vuq/package/memory_profile.hpp"
#include "vuq/package/profile.hpp"
#include "vuq/profile/text_sink.hpp"

namespace vuq::profile::testing {

namespace fs = std::filesystem;

using package::testing::MemoryFile;

// What `fill` writes through a sink, which must not fail.
inline std::string written_text(const std::function<package::Result<void>(TextSink&)>& fill) {
    MemoryFile file;
    TextSink sink(file.fd());
    const auto filled = fill(sink);
    EXPECT_TRUE(filled) << filled.error().display();
    EXPECT_TRUE(sink.flush());
    return file.text();
}

// A record written with its writer and read back with the checking reader.
// A record the reader refuses fails the test that asked for it: the test
// ends there, by an exception, as an assertion would end it.
template <typename File, typename Record>
File read_back(const Record& record) {
    MemoryFile file;
    const auto written = record.write(file.handle());
    if (!written)
        throw std::runtime_error("the writer failed: " + written.error().display());
    auto read = File::read(file.handle());
    if (!read)
        throw std::runtime_error("the reader refused the record: " + read.error().display());
    return *std::move(read);
}

template <typename Record>
void write_file(const Record& record, const fs::path& path) {
    const auto written = record.write(
        UniqueFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)));
    ASSERT_TRUE(written) << written.error().display();
}

using testing_support::read_text;

// The test's own directory, made empty.
inline fs::path test_directory() {
    const fs::path directory =
        fs::current_path() / "test-files" / testing_support::current_test_name();
    fs::remove_all(directory);
    fs::create_directories(directory);
    return directory;
}

// Two tiles at 1 MHz that start at 0 and 500 and wait until 1000; then tile
// 0 exchanges until 1050 (phase 0) and goes ahead into phase 1, computing
// 1050 to 1170 while tile 1 still exchanges until 1100, then computes 1100
// to 1200. Phase 0 spans 1000 to 1100, phase 1 1100 to 1200.
inline package::ProfileReport ahead_profile() {
    const auto sample = [](u32 phase, package::ProfileStepKind kind, u32 start, u32 end) {
        return package::CycleSample{.step = {.local_index = 0,
                                             .phase = phase,
                                             .epoch = 0,
                                             .operation = "step",
                                             .kind = kind,
                                             .kernel = "",
                                             .metadata = {}},
                                    .start_cycle = start,
                                    .end_cycle = end};
    };
    using enum package::ProfileStepKind;
    return {
        .clock_hz = 1'000'000,
        .tiles = {
            {.physical_tile = 0,
             .samples = {sample(0, Synchronization, 0, 1000), sample(0, Exchange, 1000, 1050),
                         sample(1, Compute, 1050, 1170), sample(1, Synchronization, 1170, 1200)}},
            {.physical_tile = 1,
             .samples = {sample(0, Synchronization, 500, 1000), sample(0, Exchange, 1000, 1100),
                         sample(1, Compute, 1100, 1200)}}}};
}

// The lines of a table of `text`: from the one that starts with `heading`
// up to the next empty line or the end.
inline std::vector<std::string> table_lines(const std::string& text, std::string_view heading) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (lines.empty() && !line.starts_with(heading))
            continue;
        if (line.empty())
            break;
        lines.push_back(line);
    }
    EXPECT_FALSE(lines.empty()) << "no table headed " << heading << " in\n" << text;
    return lines;
}

// That every line of a table has one entry for each column, its entries at
// least two spaces apart, and that each column's entries line up: at their
// ends where `aligns` has an 'r' for the column, at their starts where it
// has an 'l', not at all where a '-' (a heading aligned the other way). An
// entry holds no two spaces in a row.
inline void expect_apart_and_aligned(const std::vector<std::string>& lines,
                                     std::string_view aligns) {
    const std::regex entry(R"(\S+( \S+)*)");
    std::vector<std::pair<usize, usize>> first;  // each column's start and end in the first line
    for (const std::string& line : lines) {
        std::vector<std::pair<usize, usize>> entries;
        for (std::sregex_iterator at(line.begin(), line.end(), entry), end; at != end; ++at)
            entries.emplace_back(at->position(), at->position() + at->length());
        ASSERT_EQ(entries.size(), aligns.size()) << "entries run together:\n" << line;
        if (first.empty()) {
            first = entries;
            continue;
        }
        for (usize c = 0; c < aligns.size(); ++c) {
            if (aligns[c] == 'r')
                EXPECT_EQ(entries[c].second, first[c].second) << "column " << c << ":\n" << line;
            else if (aligns[c] == 'l')
                EXPECT_EQ(entries[c].first, first[c].first) << "column " << c << ":\n" << line;
        }
    }
}

struct ProgramRun {
    int status = -1;  // exit status, or -1 when a signal ended it
    std::string out;
    std::string err;
};

struct RunOptions {
    // NAME=VALUE entries added to this process's environment, less its
    // settings of the programs (VUQ_*, QUIBEL_*, TMPDIR).
    std::vector<std::string> environment = {};
    std::optional<rlim_t> file_size_limit = std::nullopt;      // RLIMIT_FSIZE
    std::optional<rlim_t> address_space_limit = std::nullopt;  // RLIMIT_AS
    // A descriptor handed over as standard output; `out` stays empty then.
    std::optional<int> standard_output = std::nullopt;
    // The file the program reads as its standard input.
    fs::path standard_input = "/dev/null";
    // Standard descriptors that the program starts without; `out` or `err`
    // stays empty for those it has not.
    std::vector<int> closed = {};
};

// Runs `program` with `arguments` in `directory`, standard input from
// /dev/null and its outputs collected there.
inline ProgramRun run_program(const std::string& program, const std::vector<std::string>& arguments,
                              const fs::path& directory, const RunOptions& options = {}) {
    std::vector<std::string> entries =
        testing_support::environment_without([](std::string_view name) {
            return name.starts_with("VUQ_") || name.starts_with("QUIBEL_") || name == "TMPDIR";
        });
    entries.insert(entries.end(), options.environment.begin(), options.environment.end());
    std::vector<std::string> words = {program};
    words.insert(words.end(), arguments.begin(), arguments.end());
    const std::vector<char*> envp = testing_support::word_pointers(entries);
    const std::vector<char*> argv = testing_support::word_pointers(words);

    const fs::path out = directory / "stdout.txt";
    const fs::path err = directory / "stderr.txt";
    ProgramRun result;
    const testing_support::ChildOptions child{
        .limits = {.file_size = options.file_size_limit,
                   .address_space = options.address_space_limit},
        .standard_output = options.standard_output,
        .directory = directory,
        .standard_input = options.standard_input,
        .closed = options.closed};
    result.status = testing_support::run_child(argv.data(), envp.data(), out, err, child);
    if (!options.standard_output && child.given(STDOUT_FILENO))
        result.out = read_text(out);
    if (child.given(STDERR_FILENO))
        result.err = read_text(err);
    fs::remove(out);
    fs::remove(err);
    return result;
}

}  // namespace vuq::profile::testing
