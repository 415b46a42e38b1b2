// Planning and lowering of the GEMM the program runs by default: 2048 square,
// inner block 64, row block 45, over the 1472 tiles of the K310.
#include <benchmark/benchmark.h>

#include "vuq/compiler/gemm.hpp"
#include "vuq/compiler/tile_program.hpp"
#include "vuq/exchange/topology.hpp"

namespace {

using namespace vuq::compiler;

BlockedGemmConfig default_gemm() {
    BlockedGemmConfig config;
    config.rows = config.inner_dimension = config.columns = 2048;
    config.block_dimension = 64;
    config.inner_block_dimension = 64;
    config.row_block_dimension = 45;
    config.tile_count = 1472;
    config.data_base = 0xA0000;
    config.data_limit = 0xE8000;
    config.data_type = GemmDataType::f32();
    return config;
}

void plan_and_lower_default_gemm(benchmark::State& state) {
    const auto topology = vuq::exchange::Topology::k310();
    for (auto _ : state) {
        auto plan = plan_blocked_gemm(default_gemm());
        if (!plan) {
            state.SkipWithError(plan.error().display().c_str());
            return;
        }
        auto programs = plan->schedule.lower_tile_programs(topology);
        if (!programs) {
            state.SkipWithError(programs.error().display().c_str());
            return;
        }
        benchmark::DoNotOptimize(programs);
    }
}

void lower_default_gemm(benchmark::State& state) {
    const auto topology = vuq::exchange::Topology::k310();
    const auto plan = plan_blocked_gemm(default_gemm());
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

BENCHMARK(plan_and_lower_default_gemm)->Unit(benchmark::kMillisecond);
BENCHMARK(lower_default_gemm)->Unit(benchmark::kMillisecond);
