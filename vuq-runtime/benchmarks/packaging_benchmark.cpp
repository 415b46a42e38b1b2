// Packaging of whole-card GEMM graphs: the program's default 2048 x 2048 FP32
// GEMM and a small one, with device objects assembled by the SDK stand-in.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "device_sources.hpp"
#include "vuq/runtime/packaging/packager.hpp"

namespace vuq::runtime {
namespace {

struct Prepared {
    ExecutableGraph graph;
    std::vector<std::vector<u8>> objects;
};

[[noreturn]] void fail(const RuntimeError& error) {
    std::fprintf(stderr, "%s\n", error.display().c_str());
    std::exit(1);
}

Prepared prepare(const compiler::BlockedGemmConfig& config) {
    const auto directory = std::filesystem::temp_directory_path() /
                           fmt::format("vuq-runtime-packaging-benchmark-{}", ::getpid());
    auto graph = packaging_test::gemm_graph(config);
    if (!graph)
        fail(graph.error());
    auto runtime = packaging_test::assemble_object(directory, "static-runtime",
                                                   packaging_test::static_runtime_source);
    auto kernels = packaging_test::assemble_object(
        directory, "kernels",
        packaging_test::kernel_source(packaging_test::operations(graph->schedule)));
    std::error_code ignored;
    std::filesystem::remove_all(directory, ignored);
    if (!runtime)
        fail(runtime.error());
    if (!kernels)
        fail(kernels.error());
    return {*std::move(graph), {*std::move(runtime), *std::move(kernels)}};
}

void package(benchmark::State& state, const compiler::BlockedGemmConfig& config) {
    const Prepared prepared = prepare(config);
    for (auto _ : state) {
        auto app = package_graph(prepared.graph, prepared.objects);
        if (!app)
            fail(app.error());
        benchmark::DoNotOptimize(app);
    }
}

void BM_PackageDefaultGemm(benchmark::State& state) {
    package(state, {2048, 2048, 2048, 64, 64, 45, exchange::k310_tile_count, 0xA0000, 0xE8000,
                    compiler::GemmDataType::f32()});
}
BENCHMARK(BM_PackageDefaultGemm)->Unit(benchmark::kMillisecond);

void BM_PackageSmallGemm(benchmark::State& state) {
    package(state, {48, 128, 128, 64, 64, 24, exchange::k310_tile_count, 0xA0000, 0xE8000,
                    compiler::GemmDataType::f32()});
}
BENCHMARK(BM_PackageSmallGemm)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vuq::runtime
