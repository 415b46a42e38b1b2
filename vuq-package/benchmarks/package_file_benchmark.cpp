// Writing and reading a package of the card's size: 1472 tiles that share a
// runtime image and each hold their own data, as a packaged GEMM does.

#include <benchmark/benchmark.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>

#include "vuq/package/application.hpp"

namespace vuq::package {
namespace {

// The 16 KiB runtime is added once and its blob id reused in every tile's first segment. Each of
// the 1472 tiles also adds its own 2 KiB data blob, for 1473 add_blob calls in all.
Application card_sized_package() {
    Application app;
    std::vector<u8> runtime(16 * 1024);
    for (usize i = 0; i < runtime.size(); ++i)
        runtime[i] = static_cast<u8>(i * 31 / 97);
    const u64 runtime_blob = app.add_blob(std::move(runtime));
    for (u32 tile = 0; tile < 1472; ++tile) {
        std::vector<u8> data(2048);
        for (usize i = 0; i < data.size(); ++i)
            data[i] = static_cast<u8>(tile * 7 + i / 8);
        const u64 data_blob = app.add_blob(std::move(data));
        app.tiles.push_back({.physical_tile = tile,
                             .entry_point = 0x4c010,
                             .command_address = 0x50160,
                             .diagnostic_address = 0x4c000,
                             .segments = {{0x4c000, 0x4000, runtime_blob, 0, 0x4000, 1},
                                          {0xa0000, 0x1000, data_blob, 0, 0x800, 2}}});
    }
    return app;
}

// An anonymous in-memory file keeps disk I/O out of the timings, and failing to create one aborts
// the run.
UniqueFd memory_file() {
    UniqueFd fd(memfd_create("vuq-package-benchmark", MFD_CLOEXEC));
    if (!fd)
        std::abort();
    return fd;
}

void BM_WritePackage(benchmark::State& state) {
    const Application app = card_sized_package();
    for (auto _ : state) {
        // Each iteration writes into a new memory file, so no run sees an earlier run's bytes.
        if (!app.write(memory_file()))
            state.SkipWithError("write failed");
    }
}
BENCHMARK(BM_WritePackage)->Unit(benchmark::kMillisecond);

void BM_ReadPackage(benchmark::State& state) {
    const Application app = card_sized_package();
    UniqueFd file = memory_file();
    // Writing through a duplicate descriptor keeps file open for reading. Duplicates share one
    // file offset, so the loop rewinds before every read.
    if (!app.write(UniqueFd(::dup(file.get()))))
        std::abort();
    for (auto _ : state) {
        if (::lseek(file.get(), 0, SEEK_SET) != 0)
            std::abort();
        auto read = Application::read(UniqueFd(::dup(file.get())));
        if (!read)
            state.SkipWithError("read failed");
        // Keeps the read result observed so the compiler cannot drop the read.
        benchmark::DoNotOptimize(read);
    }
}
BENCHMARK(BM_ReadPackage)->Unit(benchmark::kMillisecond);

void BM_BuildDigest(benchmark::State& state) {
    const Application app = card_sized_package();
    for (auto _ : state)
        benchmark::DoNotOptimize(app.build_digest());
}
BENCHMARK(BM_BuildDigest)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace vuq::package
