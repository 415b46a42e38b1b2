#include <benchmark/benchmark.h>

#include <optional>

#include "../tests/default_gemm.hpp"
#include "vuq/compiler/gemm.hpp"

namespace {

using namespace vuq::compiler;

// The program's configuration: 2048 x 2048 FP32 over the 1472 tiles. The
// previous plan is released outside the timed region: the program plans once.
void plan_program_gemm(benchmark::State& state) {
    const BlockedGemmConfig config = default_gemm_config();
    std::optional<Result<BlockedGemmPlan>> plan;
    for (auto _ : state) {
        plan = plan_blocked_gemm(config);
        state.PauseTiming();
        if (!*plan)
            state.SkipWithError(plan->error().display().c_str());
        plan.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(plan_program_gemm)->Unit(benchmark::kMillisecond);

}  // namespace
