#pragma once

// The benchmarks' programs, each run as its own process as a user runs it,
// and the profile they read: VUQ_BENCHMARK_PROFILE when that names one;
// otherwise one made first by profiling the GEMM program of the build at
// VUQ_BENCHMARK_DIMENSION (default 3264, the largest profiled run that
// passes: about 30 s and 1.8 GiB to make a 400 MiB profile), once for all
// the benchmarks of a process.

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace vuq::profile::benchmarks {

namespace fs = std::filesystem;

struct Finished {
    double seconds = 0;
    double peak_rss_mib = 0;
    int status = -1;
};

// Runs `argv` with standard input from `input` and standard output to
// /dev/null, in `environment` added to this process's.
inline Finished run(std::vector<std::string> argv, const std::string& input,
                    const std::vector<std::string>& environment = {}) {
    std::vector<std::string> entries;
    for (char** entry = environ; *entry != nullptr; ++entry)
        entries.emplace_back(*entry);
    entries.insert(entries.end(), environment.begin(), environment.end());
    std::vector<char*> envp;
    for (std::string& entry : entries)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::vector<char*> args;
    for (std::string& word : argv)
        args.push_back(word.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, input.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    Finished finished;
    if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data()) != 0)
        return finished;
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    rusage usage{};
    if (::wait4(pid, &status, 0, &usage) != pid)
        return finished;
    finished.seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    finished.peak_rss_mib = static_cast<double>(usage.ru_maxrss) / 1024;
    finished.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return finished;
}

// The profile to convert: the one given, or one made for the benchmark and
// removed with its directory when the benchmark ends.
class Profile {
  public:
    Profile() {
        if (const char* given = std::getenv("VUQ_BENCHMARK_PROFILE"); given && *given) {
            path_ = given;
            return;
        }
        const char* dimension = std::getenv("VUQ_BENCHMARK_DIMENSION");
        const std::string size = dimension && *dimension ? dimension : "3264";
        made_in_ =
            fs::temp_directory_path() / ("vuq-profile-benchmark-" + std::to_string(::getpid()));
        fs::create_directories(made_in_);
        const fs::path profile = made_in_ / ("profile-" + size + ".bin");
        std::fprintf(stderr, "profiling the %s run into %s\n", size.c_str(), profile.c_str());
        const Finished made = run(
            {VUQ_GEMM_E2E_PROGRAM}, "/dev/null",
            {"QUIBEL_SDK_ENABLED=" VUQ_BENCHMARK_SDK_ROOT, "VUQ_CONFIG=" VUQ_BENCHMARK_SIM_CONFIG,
             "VUQ_DEVICE=sim:vuq0", "TMPDIR=" + made_in_.string(), "VUQ_LOG=off",
             "VUQ_GEMM_DIMENSION=" + size, "VUQ_PROFILE_OUTPUT=" + profile.string()});
        if (made.status == 0)
            path_ = profile;
    }
    ~Profile() {
        std::error_code ignored;
        if (!made_in_.empty())
            fs::remove_all(made_in_, ignored);
    }

    // None when the profiled run failed.
    const std::optional<fs::path>& path() const { return path_; }

  private:
    std::optional<fs::path> path_;
    fs::path made_in_;
};

// The profile that every benchmark of the process reads.
inline const Profile& profiled_run() {
    static const Profile made;
    return made;
}

}  // namespace vuq::profile::benchmarks
