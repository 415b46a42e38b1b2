// vuq-profile beside `capnp decode` on one cycle profile (see
// profiled_run.hpp), each run as its own process as a user runs it, with the
// ratio of their times and the peak memory of each (`capnp decode` of the
// 3264 profile takes about two minutes and 10 GiB).

#include <benchmark/benchmark.h>

#include <filesystem>
#include <optional>

#include "profiled_run.hpp"

namespace {

namespace fs = std::filesystem;
using vuq::profile::benchmarks::Finished;
using vuq::profile::benchmarks::profiled_run;
using vuq::profile::benchmarks::run;

void TraceBesideCapnpDecode(benchmark::State& state) {
    const std::optional<fs::path>& profile = profiled_run().path();
    if (!profile) {
        state.SkipWithError("the profiled run failed");
        return;
    }
    const double file_mib = static_cast<double>(fs::file_size(*profile)) / (1 << 20);
    Finished trace;
    Finished decode;
    for (auto _ : state) {
        trace =
            run({VUQ_PROFILE_PROGRAM, "trace", profile->string(), "-o", "/dev/null"}, "/dev/null");
        decode = run({VUQ_CAPNP, "decode", VUQ_CYCLE_PROFILE_SCHEMA, "Profile"}, profile->string());
        if (trace.status != 0 || decode.status != 0) {
            state.SkipWithError("a conversion failed");
            return;
        }
        state.SetIterationTime(trace.seconds);
    }
    state.counters["file_mib"] = file_mib;
    state.counters["trace_s"] = trace.seconds;
    state.counters["trace_peak_rss_mib"] = trace.peak_rss_mib;
    state.counters["trace_rss_over_file_mib"] = trace.peak_rss_mib - file_mib;
    state.counters["decode_s"] = decode.seconds;
    state.counters["decode_peak_rss_mib"] = decode.peak_rss_mib;
    state.counters["decode_over_trace"] = decode.seconds / trace.seconds;
}
BENCHMARK(TraceBesideCapnpDecode)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
