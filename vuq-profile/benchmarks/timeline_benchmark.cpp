// `vuq-profile timeline` of one cycle profile (see profiled_run.hpp), run as
// its own process as a user runs it: the size of the picture it draws, which
// a browser must open, beside its time and peak memory.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "profiled_run.hpp"

namespace {

namespace fs = std::filesystem;
using vuq::profile::benchmarks::Finished;
using vuq::profile::benchmarks::profiled_run;
using vuq::profile::benchmarks::run;

void TimelinePicture(benchmark::State& state) {
    const std::optional<fs::path>& profile = profiled_run().path();
    if (!profile) {
        state.SkipWithError("the profiled run failed");
        return;
    }
    const fs::path svg =
        fs::temp_directory_path() / ("vuq-profile-timeline-" + std::to_string(::getpid()) + ".svg");
    const double file_mib = static_cast<double>(fs::file_size(*profile)) / (1 << 20);
    Finished timeline;
    double svg_mib = 0;
    for (auto _ : state) {
        timeline = run({VUQ_PROFILE_PROGRAM, "timeline", profile->string(), "--svg", svg.string()},
                       "/dev/null");
        if (timeline.status != 0) {
            state.SkipWithError("the picture was not drawn");
            return;
        }
        svg_mib = static_cast<double>(fs::file_size(svg)) / (1 << 20);
        state.SetIterationTime(timeline.seconds);
    }
    std::error_code ignored;
    fs::remove(svg, ignored);
    state.counters["file_mib"] = file_mib;
    state.counters["svg_mib"] = svg_mib;
    state.counters["timeline_s"] = timeline.seconds;
    state.counters["timeline_peak_rss_mib"] = timeline.peak_rss_mib;
    state.counters["timeline_rss_over_file_mib"] = timeline.peak_rss_mib - file_mib;
}
BENCHMARK(TimelinePicture)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
