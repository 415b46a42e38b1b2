// Packaging whole-card GEMM graphs with device objects assembled by the SDK
// stand-in, at dimension 1024, 2048 (the program's default) and 4096:
// - BM_PackageGraph: package_graph alone;
// - BM_Pipeline: plan, lower, package and write the package file, at those
//   dimensions and 3264, against one zstd level 3 + SHA-256 pass over the
//   package's own blob bytes measured in the same run (counter
//   `over_blob_pass`: pipeline time / pass time); a fresh process that runs
//   the pipeline once reports its peak resident memory (counter
//   `peak_rss_mib`) and how many times that one run called the global
//   operator new (counter `allocations`, see counted_new.hpp);
// - BM_PackageSmallGemm: a small GEMM, where fixed costs dominate.
// Run it on one core, for example under `taskset -c 2`.

#include <benchmark/benchmark.h>
#include <openssl/sha.h>
#include <sys/mman.h>
#include <unistd.h>
#include <zstd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

#include "counted_new.hpp"
#include "device_sources.hpp"
#include "vuq/runtime/packaging/packager.hpp"

namespace vuq::runtime {
namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& text) {
    std::fprintf(stderr, "%s\n", text.c_str());
    std::exit(1);
}

compiler::BlockedGemmConfig gemm_config(u16 dimension, u16 row_block) {
    return {dimension,
            dimension,
            dimension,
            64,
            64,
            row_block,
            exchange::k310_tile_count,
            0xA0000,
            0xE8000,
            compiler::GemmDataType::f32()};
}

// The program's row block for the dimension (45 at 2048); where the planner
// refuses it, the largest row block it accepts.
u16 row_block(u16 dimension) {
    const auto chosen =
        compiler::choose_gemm_row_block(dimension, 64, dimension, 64, exchange::k310_tile_count);
    if (chosen && compiler::plan_blocked_gemm(gemm_config(dimension, *chosen)))
        return *chosen;
    const std::vector<u16> candidates = compiler::gemm_row_block_candidates_for(
        dimension, 64, dimension, 64, exchange::k310_tile_count, compiler::GemmDataType::f32());
    for (auto candidate = candidates.rbegin(); candidate != candidates.rend(); ++candidate) {
        if (compiler::plan_blocked_gemm(gemm_config(dimension, *candidate)))
            return *candidate;
    }
    fail(fmt::format("no row block of dimension {} can be planned", dimension));
}

// The executable graph of a GEMM; a planning failure ends the program.
ExecutableGraph planned_graph(const compiler::BlockedGemmConfig& config) {
    auto graph = packaging_test::gemm_graph(config);
    if (!graph)
        fail(graph.error().display());
    return *std::move(graph);
}

// The package of `graph`; a packaging failure ends the program.
package::Application packaged(const ExecutableGraph& graph,
                              std::span<const std::vector<u8>> objects) {
    auto app = package_graph(graph, objects);
    if (!app)
        fail(app.error().display());
    return *std::move(app);
}

// Assembles the static runtime and the kernels that `graph` calls.
std::vector<std::vector<u8>> assemble_device_objects(const ExecutableGraph& graph) {
    const auto directory = std::filesystem::temp_directory_path() /
                           fmt::format("vuq-runtime-packaging-benchmark-{}", ::getpid());
    auto runtime = packaging_test::assemble_object(directory, "static-runtime",
                                                   packaging_test::static_runtime_source);
    auto kernels = packaging_test::assemble_object(
        directory, "kernels",
        packaging_test::kernel_source(packaging_test::operations(graph.schedule)));
    std::error_code ignored;
    std::filesystem::remove_all(directory, ignored);
    if (!runtime)
        fail(runtime.error().display());
    if (!kernels)
        fail(kernels.error().display());
    return {*std::move(runtime), *std::move(kernels)};
}

// The static runtime and the kernels a GEMM of the dimension calls; made once
// per dimension, outside every measurement.
const std::vector<std::vector<u8>>& device_objects(const compiler::BlockedGemmConfig& config) {
    static std::map<u16, std::vector<std::vector<u8>>> cache;
    auto found = cache.find(config.rows);
    if (found != cache.end())
        return found->second;
    return cache.emplace(config.rows, assemble_device_objects(planned_graph(config))).first->second;
}

UniqueFd memory_file() {
    UniqueFd file(::memfd_create("vuq-runtime-packaging-benchmark", MFD_CLOEXEC));
    if (!file)
        fail("memfd_create failed");
    return file;
}

// Plan, lower (inside packaging), package and write: what the program does
// between its device compiles and loading the card.
package::Application run_pipeline(const compiler::BlockedGemmConfig& config,
                                  std::span<const std::vector<u8>> objects) {
    const ExecutableGraph graph = planned_graph(config);
    package::Application app = packaged(graph, objects);
    if (auto written = app.write(memory_file()); !written)
        fail(written.error().display());
    return app;
}

// One zstd level 3 + SHA-256 pass over every blob of the package, in seconds:
// the least a package writer has to do with these bytes.
double blob_pass_seconds(const package::Application& app) {
    ZSTD_CCtx* context = ZSTD_createCCtx();
    std::vector<u8> compressed;
    u8 digest[SHA256_DIGEST_LENGTH];
    const auto start = Clock::now();
    for (const package::Blob& blob : app.blobs) {
        compressed.resize(ZSTD_compressBound(blob.bytes.size()));
        const usize size = ZSTD_compressCCtx(context, compressed.data(), compressed.size(),
                                             blob.bytes.data(), blob.bytes.size(), 3);
        if (ZSTD_isError(size))
            fail(ZSTD_getErrorName(size));
        ::SHA256(blob.bytes.data(), blob.bytes.size(), digest);
        benchmark::DoNotOptimize(digest);
    }
    const std::chrono::duration<double> elapsed = Clock::now() - start;
    ZSTD_freeCCtx(context);
    return elapsed.count();
}

// The fastest of a few passes, so that a busy machine penalises the ratio
// rather than flatters it.
double best_blob_pass_seconds(const package::Application& app) {
    double best = blob_pass_seconds(app);
    for (int i = 0; i < 4; ++i)
        best = std::min(best, blob_pass_seconds(app));
    return best;
}

u64 blob_bytes(const package::Application& app) {
    u64 total = 0;
    for (const package::Blob& blob : app.blobs)
        total += blob.bytes.size();
    return total;
}

constexpr const char* pipeline_once_flag = "--pipeline-once";

// What a fresh process that prepares the device objects and runs the
// pipeline once reports: its peak resident memory, and the calls of operator
// new made by the pipeline run alone.
struct FreshPipeline {
    double peak_rss_mib = 0;
    unsigned long long allocations = 0;
};

// This program started again with `pipeline_once_flag`, which reports its own
// peak (VmHWM, which, unlike the rusage figure, starts afresh at exec) and
// its count on its standard output. Counting only there keeps it out of the
// timed runs of this process.
FreshPipeline fresh_pipeline(const compiler::BlockedGemmConfig& config) {
    char self[4096];
    const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (length <= 0)
        fail("cannot find this program");
    self[length] = 0;
    const std::string command = fmt::format("'{}' {} {} {}", self, pipeline_once_flag, config.rows,
                                            config.row_block_dimension);
    FILE* child = ::popen(command.c_str(), "r");
    if (child == nullptr)
        fail("cannot start the pipeline process");
    unsigned long kib = 0;
    FreshPipeline figures;
    const int read = std::fscanf(child, "%lu %llu", &kib, &figures.allocations);
    if (::pclose(child) != 0 || read != 2)
        fail("the pipeline process failed");
    figures.peak_rss_mib = static_cast<double>(kib) / 1024.0;
    return figures;
}

// This process's peak resident memory in KiB.
unsigned long peak_rss_kib() {
    FILE* status = std::fopen("/proc/self/status", "r");
    if (status == nullptr)
        fail("cannot read /proc/self/status");
    char line[256];
    unsigned long kib = 0;
    while (std::fgets(line, sizeof line, status) != nullptr) {
        if (std::sscanf(line, "VmHWM: %lu kB", &kib) == 1)
            break;
    }
    std::fclose(status);
    return kib;
}

// Packages `graph` once per iteration.
void package_each_iteration(benchmark::State& state, const ExecutableGraph& graph,
                            std::span<const std::vector<u8>> objects) {
    for (auto _ : state) {
        package::Application app = packaged(graph, objects);
        benchmark::DoNotOptimize(app);
    }
}

void BM_PackageGraph(benchmark::State& state) {
    const u16 dimension = static_cast<u16>(state.range(0));
    const compiler::BlockedGemmConfig config = gemm_config(dimension, row_block(dimension));
    const ExecutableGraph graph = planned_graph(config);
    package_each_iteration(state, graph, device_objects(config));
    state.counters["row_block"] = config.row_block_dimension;
}
BENCHMARK(BM_PackageGraph)->Arg(1024)->Arg(2048)->Arg(4096)->Unit(benchmark::kMillisecond);

void BM_Pipeline(benchmark::State& state) {
    const u16 dimension = static_cast<u16>(state.range(0));
    const compiler::BlockedGemmConfig config = gemm_config(dimension, row_block(dimension));
    const auto& objects = device_objects(config);
    double pipeline_seconds = 0;
    std::optional<package::Application> last;
    for (auto _ : state) {
        last.reset();
        const auto start = Clock::now();
        last = run_pipeline(config, objects);
        pipeline_seconds += std::chrono::duration<double>(Clock::now() - start).count();
    }
    const double pass = best_blob_pass_seconds(*last);
    const double mean = pipeline_seconds / static_cast<double>(state.iterations());
    state.counters["row_block"] = config.row_block_dimension;
    state.counters["blob_mib"] = static_cast<double>(blob_bytes(*last)) / (1024.0 * 1024.0);
    state.counters["blob_pass_ms"] = pass * 1e3;
    state.counters["over_blob_pass"] = mean / pass;
    const FreshPipeline fresh = fresh_pipeline(config);
    state.counters["peak_rss_mib"] = fresh.peak_rss_mib;
    state.counters["allocations"] = static_cast<double>(fresh.allocations);
}
BENCHMARK(BM_Pipeline)->Arg(1024)->Arg(2048)->Arg(3264)->Arg(4096)->Unit(benchmark::kMillisecond);

void BM_PackageSmallGemm(benchmark::State& state) {
    const ExecutableGraph graph =
        planned_graph({48, 128, 128, 64, 64, 24, exchange::k310_tile_count, 0xA0000, 0xE8000,
                       compiler::GemmDataType::f32()});
    package_each_iteration(state, graph, assemble_device_objects(graph));
}
BENCHMARK(BM_PackageSmallGemm)->Unit(benchmark::kMillisecond);

// The child of fresh_pipeline.
int run_pipeline_once(const char* dimension, const char* row_block) {
    const compiler::BlockedGemmConfig config =
        gemm_config(static_cast<u16>(std::strtoul(dimension, nullptr, 10)),
                    static_cast<u16>(std::strtoul(row_block, nullptr, 10)));
    const auto& objects = device_objects(config);
    start_counting_allocations();
    run_pipeline(config, objects);
    const u64 allocations = counted_allocations();
    std::printf("%lu %llu\n", peak_rss_kib(), static_cast<unsigned long long>(allocations));
    return 0;
}

}  // namespace
}  // namespace vuq::runtime

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], vuq::runtime::pipeline_once_flag) == 0)
        return vuq::runtime::run_pipeline_once(argv[2], argv[3]);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
