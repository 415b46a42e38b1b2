// Planning and lowering of the GEMM the program runs by default: 2048 square,
// inner block 64, row block 45, over the 1472 tiles of the K310.
#include <benchmark/benchmark.h>

#include "../tests/default_gemm.hpp"
#include "vuq/compiler/gemm.hpp"
#include "vuq/compiler/tile_program.hpp"
#include "vuq/exchange/topology.hpp"

namespace {

using namespace vuq::compiler;

// Times planning and lowering together on each iteration; the topology is built once, outside the
// loop. A failed plan or lowering skips the benchmark with the error's display text and leaves the
// loop.
void plan_and_lower_default_gemm(benchmark::State& state) {
    const auto topology = vuq::exchange::Topology::k310();
    for (auto _ : state) {
        auto plan = plan_blocked_gemm(default_gemm_config());
        if (!plan) {
            state.SkipWithError(plan.error().display().c_str());
            return;
        }
        auto programs = plan->schedule.lower_tile_programs(topology);
        if (!programs) {
            state.SkipWithError(programs.error().display().c_str());
            return;
        }
        // Keeps the lowered programs from being optimised away, since nothing else reads them.
        benchmark::DoNotOptimize(programs);
    }
}

// Plans once before the timed loop, so each iteration times only the lowering of the same
// schedule.
void lower_default_gemm(benchmark::State& state) {
    const auto topology = vuq::exchange::Topology::k310();
    const auto plan = plan_blocked_gemm(default_gemm_config());
    if (!plan) {
        state.SkipWithError(plan.error().display().c_str());
        return;
    }
    for (auto _ : state) {
        auto programs = plan->schedule.lower_tile_programs(topology);
        benchmark::DoNotOptimize(programs);
    }
}

}  // namespace

// Both benchmarks report their times in milliseconds.
BENCHMARK(plan_and_lower_default_gemm)->Unit(benchmark::kMillisecond);
BENCHMARK(lower_default_gemm)->Unit(benchmark::kMillisecond);
