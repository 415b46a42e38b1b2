// The GEMM on the simulated card against a single-threaded OpenBLAS SGEMM of
// the same size, and the whole program stage by stage.
//
//   CheckedRun        one checked run of a prepared package: load, host call,
//                     output check (what the program repeats per run)
//   OpenblasSgemm     cblas_sgemm of the same square size on one thread
//   WholeProgram      every stage once; each stage's seconds as a counter
//
// VUQ_GEMM_DIMENSION sets the size (default 2048); the SDK root, the
// configuration image and the device default to this build's stand-ins.

#include <benchmark/benchmark.h>
#include <cblas.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "vuq/runtime/host/host_run.hpp"
#include "vuq/runtime/host/run_options.hpp"
#include "vuq/runtime/host/tracing.hpp"
#include "vuq/runtime/program/gemm_data.hpp"
#include "vuq/runtime/program/gemm_program.hpp"
#include "vuq/runtime/program/output_check.hpp"
#include "vuq/runtime/program/work_directory.hpp"

namespace vuq::runtime {
namespace {

using Clock = std::chrono::steady_clock;

// Unwraps a result, or prints the step named by `what` with the error's display text and ends the
// process with status 1, so no failed step ever reaches a timing loop.
template <typename T>
T must(Result<T> result, const char* what) {
    if (!result) {
        std::fprintf(stderr, "%s: %s\n", what, result.error().display().c_str());
        std::exit(1);
    }
    return *std::move(result);
}

// The overwrite flag 0 keeps any value already in the environment, so a caller can choose its own
// SDK, configuration, device or log level; tracing is set up only once these are in place.
void use_build_defaults() {
    ::setenv("QUIBEL_SDK_ENABLED", VUQ_BENCHMARK_SDK_ROOT, 0);
    ::setenv("VUQ_CONFIG", VUQ_BENCHMARK_SIM_CONFIG, 0);
    ::setenv("VUQ_DEVICE", "sim:vuq0", 0);
    ::setenv("VUQ_LOG", "warn", 0);
    init_tracing();
}

// A package ready to run, and what checking its output needs.
struct PreparedRun {
    GemmSettings settings;
    // Where each output block lies, copied from the plan; the output check needs it after the plan
    // itself has been consumed.
    std::vector<compiler::BlockPlacement> output;
    // The input bytes that the graph's construction produces, handed to every host run.
    std::vector<u8> input;
    package::Application application;
};

// The program's stages up to the package, timed one by one into `times`, in
// a work directory of its own that is gone when the package is made.
PreparedRun prepare(std::vector<std::pair<const char*, double>>* times) {
    // Times one callable on the steady clock and records its seconds under `name` only when
    // `times` is non-null (prepared_run passes null), then returns the callable's value unchanged.
    auto stage = [&](const char* name, auto&& run) {
        const Clock::time_point start = Clock::now();
        auto value = run();
        if (times != nullptr)
            times->emplace_back(name, std::chrono::duration<double>(Clock::now() - start).count());
        return value;
    };
    PreparedRun prepared;
    prepared.settings = stage("settings_s", [] { return must(read_gemm_settings(), "settings"); });
    const GemmSettings& settings = prepared.settings;
    const elf::Toolchain toolchain = elf::Toolchain::from_sdk(settings.sdk_root);
    // Building the toolchain, making this directory and deriving the output rows are not part of
    // any timed stage.
    WorkDirectory work_directory =
        must(WorkDirectory::make(settings.usual_work_directory), "work directory");
    const auto runtime = stage("runtime_compile_s", [&] {
        return must(compile_static_runtime(toolchain, work_directory), "runtime compile");
    });
    // The row block is derived from the dimension and the inner block dimension before planning,
    // and a failure in either ends the process.
    auto plan = stage("plan_s", [&] {
        const u16 row_block =
            must(gemm_row_block(settings.dimension, settings.inner_block_dimension), "row block");
        return must(plan_gemm(settings.dimension, settings.inner_block_dimension, row_block),
                    "plan");
    });
    // Copied before the plan is moved into gemm_graph_and_input below; after that move the
    // placements would no longer be readable from `plan`.
    prepared.output = plan.output;
    const OutputRows rows = must(output_rows(prepared.output), "output rows");
    const auto kernel = stage("kernel_compile_s", [&] {
        return must(
            compile_gemm_kernel(toolchain, work_directory, settings.inner_block_dimension, rows),
            "kernel compile");
    });
    auto graph = stage("graph_and_input_s", [&] {
        auto [graph, input] = gemm_graph_and_input(settings.dimension, std::move(plan));
        prepared.input = std::move(input);
        return graph;
    });
    // Both tile objects are read into memory here, which is why the work directory can be removed
    // right after packaging.
    prepared.application = stage("package_s", [&] {
        const std::vector<std::vector<u8>> objects{
            must(read_tile_object(work_directory, runtime), "object"),
            must(read_tile_object(work_directory, kernel), "object")};
        return must(obtain_gemm_package(graph, objects, std::nullopt, false), "package")
            .application;
    });
    work_directory.remove();
    return prepared;
}

void checked_run(const PreparedRun& prepared) {
    const u16 dimension = prepared.settings.dimension;
    const std::span<const compiler::BlockPlacement> placements = prepared.output;
    // The inspector callback checks every output element of the host result against the
    // placements; any error, whether from the run or from the check, ends the process.
    const auto result = run_host_with_inspector(
        prepared.application, prepared.settings.bootloader, prepared.settings.configuration,
        prepared.settings.device_path, prepared.input, HostRunOptions{},
        [&](const driver::Device& device, std::span<const u8> host_result) {
            return inspect_output(device, dimension, host_result, placements, std::nullopt);
        });
    if (!result) {
        std::fprintf(stderr, "GEMM run failed: %s\n", result.error().display().c_str());
        std::exit(1);
    }
}

// A function-local static, so the whole preparation runs once per process and is shared by
// CheckedRun and OpenblasSgemm, keeping it out of their timed loops.
const PreparedRun& prepared_run() {
    static const PreparedRun prepared = [] {
        use_build_defaults();
        return prepare(nullptr);
    }();
    return prepared;
}

// Counts one multiply and one add per inner step: 2·n³, e.g. 2048 gives 17,179,869,184 operations.
double gemm_operations(u16 dimension) {
    const double n = dimension;
    return 2.0 * n * n * n;
}

void CheckedRun(benchmark::State& state) {
    const PreparedRun& prepared = prepared_run();
    for (auto _ : state)
        checked_run(prepared);
    state.counters["dimension"] = prepared.settings.dimension;
    // An iteration-invariant rate is multiplied by the iteration count and divided by the elapsed
    // time, which gives operations per second.
    state.counters["FLOPS"] = benchmark::Counter(gemm_operations(prepared.settings.dimension),
                                                 benchmark::Counter::kIsIterationInvariantRate);
}
// Measured on wall-clock time rather than this thread's CPU time.
BENCHMARK(CheckedRun)->Unit(benchmark::kMillisecond)->UseRealTime();

void OpenblasSgemm(benchmark::State& state) {
    openblas_set_num_threads(1);
    // Reading the dimension through prepared_run also triggers the full preparation when this
    // benchmark runs first.
    const int n = prepared_run().settings.dimension;
    std::vector<float> left(usize(n) * n), right(usize(n) * n), product(usize(n) * n);
    // Both operands are filled with left_value and right_value, the same element functions the
    // GEMM program uses.
    for (int row = 0; row < n; ++row) {
        for (int column = 0; column < n; ++column) {
            left[usize(row) * n + column] = left_value(u16(row), u16(column));
            right[usize(row) * n + column] = right_value(u16(row), u16(column));
        }
    }
    for (auto _ : state) {
        cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, n, n, n, 1.0f, left.data(), n,
                    right.data(), n, 0.0f, product.data(), n);
        // Keeps the product observable, so the call cannot be removed as dead code.
        benchmark::DoNotOptimize(product.data());
    }
    state.counters["dimension"] = n;
    state.counters["FLOPS"] =
        benchmark::Counter(gemm_operations(u16(n)), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(OpenblasSgemm)->Unit(benchmark::kMillisecond)->UseRealTime();

void WholeProgram(benchmark::State& state) {
    use_build_defaults();
    for (auto _ : state) {
        std::vector<std::pair<const char*, double>> times;
        // Builds a fresh package on every iteration instead of using the cached one, so each
        // stage's time is measured.
        const PreparedRun prepared = prepare(&times);
        const Clock::time_point start = Clock::now();
        checked_run(prepared);
        times.emplace_back("run_and_check_s",
                           std::chrono::duration<double>(Clock::now() - start).count());
        for (const auto& [name, seconds] : times)
            state.counters[name] = seconds;
    }
}
// Exactly one iteration, so every counter holds the seconds of that single pass through the
// program.
BENCHMARK(WholeProgram)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace
}  // namespace vuq::runtime
