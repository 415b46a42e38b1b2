// vuq-gemm-e2e: plans, builds, packages and runs a blocked FP32 GEMM on the
// card and checks every output element. It takes no arguments; environment
// variables configure it. Status 0 when everything passed, 101 on the first
// failure, whose message goes to standard error.

#include <csignal>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <system_error>

#include "vuq/runtime/host/tracing.hpp"
#include "vuq/runtime/program/gemm_program.hpp"
#include "vuq/support/standard_descriptors.hpp"

int main() {
    // Before anything opens a file, which would take the place of a closed
    // standard output and get the log lines.
    if (const auto held = vuq::hold_closed_standard_descriptors(); !held) {
        std::fprintf(stderr,
                     "vuq-gemm-e2e: cannot fill a closed standard descriptor: %s (os error %d)\n",
                     std::strerror(held.error()), held.error());
        return vuq::runtime::gemm_failure_status;
    }
    // Past a file size limit a write fails and is reported like any other,
    // instead of the signal ending the program with a half-written file.
    std::signal(SIGXFSZ, SIG_IGN);
    // The libraries report memory that runs out for sizes they read as errors;
    // any other allocation that fails is a failure like them, not an abort,
    // from the log set-up on (reading a filter allocates). Its line is written
    // without the log, which may not be there.
    try {
        vuq::runtime::init_tracing();
        const auto ended = vuq::runtime::run_gemm_program();
        if (ended) {
            // The status stays: the run ended well, and this line says what
            // it could not clean up.
            if (const std::error_code left = ended->work_directory_left)
                std::fprintf(
                    stderr, "vuq-gemm-e2e: work directory %s left in place: %s (os error %d)\n",
                    ended->shown_work_directory.c_str(), std::strerror(left.value()), left.value());
            return 0;
        }
        const std::string message = ended.error().display();
        std::fprintf(stderr, "vuq-gemm-e2e: %s\n", message.c_str());
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "vuq-gemm-e2e: out of memory\n");
    }
    return vuq::runtime::gemm_failure_status;
}
