#pragma once

// Tests that run a whole program as a child process: started under process
// limits of the test's choosing, in a directory of the test's own, its
// outputs collected in files, or without some of its standard descriptors;
// and tests whose own code runs in a child process.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

extern char** environ;

namespace vuq::testing_support {

// Limits of the child, each left as this process has it when unset.
struct ChildLimits {
    std::optional<rlim_t> file_size = std::nullopt;      // RLIMIT_FSIZE
    std::optional<rlim_t> address_space = std::nullopt;  // RLIMIT_AS
};

// How a child runs besides its program, arguments and environment.
struct ChildOptions {
    ChildLimits limits = {};
    // A descriptor of the test's that the child gets as its standard output,
    // as a shell's redirection would hand it over, instead of a file.
    std::optional<int> standard_output = std::nullopt;
    // Where the child runs; where the test runs when unset.
    std::optional<std::filesystem::path> directory = std::nullopt;
    // The file the child reads as its standard input.
    std::filesystem::path standard_input = "/dev/null";
    // Standard descriptors (0, 1, 2) that the child starts without, as a
    // shell's `<&-`, `>&-` and `2>&-` start it, whatever else gives them.
    std::vector<int> closed = {};

    bool given(int standard) const {
        return std::find(closed.begin(), closed.end(), standard) == closed.end();
    }
};

// Standard descriptors that a program is started without, as a job runner,
// a service manager or a shell's `<&-`, `>&-` and `2>&-` may start it.
struct Closing {
    const char* name;
    std::vector<int> closed;

    bool closes(int standard) const {
        return std::find(closed.begin(), closed.end(), standard) != closed.end();
    }
};

// Each standard descriptor closed alone, and all three.
inline const Closing standard_closings[] = {
    {"standard input closed", {STDIN_FILENO}},
    {"standard output closed", {STDOUT_FILENO}},
    {"standard error closed", {STDERR_FILENO}},
    {"all three closed", {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}},
};

// Runs `argv[0]` (a path, or a name looked up on PATH) with standard input
// from /dev/null (unless `options` names a file), standard output into the
// file `out` (unless `options` hands it a descriptor) and standard error into
// `err` (this process's own when `err` is empty), but for those that
// `options` closes, and waits for it. The limits are this process's for the
// spawn, so that the child inherits them; it gets its own back at once. The
// child's exit status, or -1 when a signal ended it.
inline int run_child(char* const argv[], char* const envp[], const std::filesystem::path& out,
                     const std::filesystem::path& err, const ChildOptions& options = {}) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (options.directory)
        posix_spawn_file_actions_addchdir_np(&actions, options.directory->c_str());
    if (options.given(STDIN_FILENO))
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, options.standard_input.c_str(),
                                         O_RDONLY, 0);
    if (options.given(STDOUT_FILENO) && options.standard_output)
        posix_spawn_file_actions_adddup2(&actions, *options.standard_output, STDOUT_FILENO);
    else if (options.given(STDOUT_FILENO))
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (options.given(STDERR_FILENO) && !err.empty())
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
    for (const int standard : options.closed)
        posix_spawn_file_actions_addclose(&actions, standard);
    const std::pair<int, std::optional<rlim_t>> wanted[] = {
        {RLIMIT_FSIZE, options.limits.file_size}, {RLIMIT_AS, options.limits.address_space}};
    rlimit own[std::size(wanted)]{};
    for (std::size_t i = 0; i < std::size(wanted); ++i) {
        EXPECT_EQ(getrlimit(wanted[i].first, &own[i]), 0);
        if (wanted[i].second) {
            const rlimit limited{*wanted[i].second, own[i].rlim_max};
            EXPECT_EQ(setrlimit(wanted[i].first, &limited), 0);
        }
    }
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv, envp);
    for (std::size_t i = 0; i < std::size(wanted); ++i)
        EXPECT_EQ(setrlimit(wanted[i].first, &own[i]), 0);
    posix_spawn_file_actions_destroy(&actions);
    EXPECT_EQ(spawned, 0) << std::strerror(spawned);
    if (spawned != 0)
        return -1;
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs `body` in a child process and gives its exit status, or -1 when a
// signal ended it. The child reports failures through its status.
inline int in_child(const std::function<int()>& body) {
    const pid_t pid = ::fork();
    if (pid == 0)
        ::_exit(body());
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A child's argument or environment list: the addresses of `words`, ended by
// a null pointer; valid while `words` is.
inline std::vector<char*> word_pointers(std::vector<std::string>& words) {
    std::vector<char*> pointers;
    for (std::string& word : words)
        pointers.push_back(word.data());
    pointers.push_back(nullptr);
    return pointers;
}

// This process's environment ("NAME=VALUE" each), less the entries whose
// names `leave_out` picks, so that the caller's own settings of a program
// never leak into its test runs.
template <typename Pick>
std::vector<std::string> environment_without(Pick leave_out) {
    std::vector<std::string> entries;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view text = *entry;
        if (!leave_out(text.substr(0, text.find('='))))
            entries.emplace_back(text);
    }
    return entries;
}

// Runs a tool as a test needs it, without a shell and in this process's
// environment: standard input read from `input`, standard output written to
// `output`, standard error left as this process's own.
inline int run_tool(std::vector<std::string> argv, const std::filesystem::path& input,
                    const std::filesystem::path& output) {
    return run_child(word_pointers(argv).data(), environ, output, {}, {.standard_input = input});
}

// The running test's "Suite.Name", fit for a directory name.
inline std::string current_test_name() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "." + info->name();
    std::replace(name.begin(), name.end(), '/', '_');
    return name;
}

// Everything a file holds, such as a child's collected output.
inline std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace vuq::testing_support
