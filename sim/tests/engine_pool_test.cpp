// The card's worker pool: a job that throws, and threads that cannot be
// started, are failures of the run, never of the process.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "engine/pool.hpp"
#include "vuq/support/log.hpp"

namespace vuq::sim::detail {
namespace {

TEST(EnginePool, TheFirstExceptionOfAJobReachesTheCallerAfterTheJobHasDrained) {
    Pool pool(4);
    for (const usize throwing : {usize{0}, usize{1}, usize{500}, usize{999}}) {
        std::atomic<unsigned> running{0};
        std::atomic<unsigned> finished{0};
        const auto body = [&](usize i) {
            ++running;
            if (i == throwing) {
                --running;
                throw std::runtime_error("index " + std::to_string(i));
            }
            ++finished;
            --running;
        };
        try {
            pool.for_each(1000, body);
            ADD_FAILURE() << "no exception for index " << throwing;
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "index " + std::to_string(throwing));
        }
        EXPECT_EQ(running.load(), 0u) << "a thread was still in the job";
        EXPECT_LT(finished.load(), 1000u);
    }
    // The pool still works afterwards.
    std::vector<std::atomic<unsigned>> seen(1000);
    pool.for_each(seen.size(), [&](usize i) { ++seen[i]; });
    for (const auto& s : seen)
        EXPECT_EQ(s.load(), 1u);
}

// A pool asked for 8 threads where only `processes` threads may run, the
// caller's included: it starts what it can, runs every index and says so.
void expect_pool_within(unsigned processes) {
    log::Capture capture;
    Pool pool(8);
    EXPECT_EQ(pool.threads(), processes);
    std::atomic<usize> sum{0};
    pool.for_each(100, [&](usize i) { sum += i; });
    EXPECT_EQ(sum.load(), 4950u);
    const auto warnings = capture.with_message("started fewer card worker threads than asked");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].level, log::Level::Warn);
    EXPECT_EQ(warnings[0].target, "vuq_sim");
    EXPECT_EQ(warnings[0].fields,
              (std::vector<log::Field>{log::Field("asked", 8u), log::Field("started", processes)}));
}

// Runs `expect_pool_within(processes)` in a forked process, as an unprivileged
// user of its own allowed that many processes (threads count). Gives the
// child's exit status.
constexpr uid_t kUser = 61'999;

int run_limited(unsigned processes) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        const rlimit limit{processes, processes};
        if (::setgid(kUser) != 0 || ::setuid(kUser) != 0 || ::setrlimit(RLIMIT_NPROC, &limit) != 0)
            ::_exit(90);
        expect_pool_within(processes);
        ::_exit(testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(EnginePool, RunsOnTheThreadsItCouldStartAndSaysSo) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to run as another user under a process limit";
    // With one process allowed, no worker starts; with three, two of seven.
    for (const unsigned processes : {1u, 3u})
        EXPECT_EQ(run_limited(processes), 0) << processes << " processes";
}

}  // namespace
}  // namespace vuq::sim::detail
