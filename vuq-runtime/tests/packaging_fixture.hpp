#pragma once

// Device objects and executable graphs for packaging tests: the project's own
// device sources (device/), and the small fixture of device_sources.hpp for
// tests that need kernels of their own or a runtime with a fault.

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "device_sources.hpp"
#include "vuq/runtime/program/gemm_program.hpp"

namespace vuq::runtime::packaging_test {

// A directory of its own for the test program, removed at exit.
inline const std::filesystem::path& work_directory() {
    struct Directory {
        std::filesystem::path path = std::filesystem::temp_directory_path() /
                                     fmt::format("vuq-runtime-packaging-{}", ::getpid());
        ~Directory() {
            std::error_code ignored;
            std::filesystem::remove_all(path, ignored);
        }
    };
    static const Directory directory;
    return directory.path;
}

inline const exchange::Topology& k310() {
    static const exchange::Topology topology = exchange::Topology::k310();
    return topology;
}

inline u16 physical(u16 logical) {
    return *k310().physical(logical);
}

// The image of a logical tile in a package.
inline const package::TileImage& tile_of(const package::Application& app, u16 logical) {
    const auto found =
        std::ranges::find(app.tiles, u32{physical(logical)}, &package::TileImage::physical_tile);
    EXPECT_NE(found, app.tiles.end());
    return *found;
}

inline std::vector<u8> assemble(const std::string& name, std::string_view source,
                                const std::vector<std::string>& flags = {}) {
    auto object = assemble_object(work_directory(), name, source, flags);
    EXPECT_TRUE(object) << object.error().display();
    return object ? *std::move(object) : std::vector<u8>{};
}

inline std::string read_text(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in) << path;
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The GEMM kernel's defines for the schedule's GEMM kernel calls: their inner
// block and their smallest and largest row counts, as the program passes them;
// 64, 12 and 13 when the schedule calls none.
inline std::vector<std::string> schedule_kernel_flags(const compiler::Schedule& schedule) {
    u64 inner = 64;
    u64 small = 0;
    u64 large = 0;
    for (const compiler::Phase& phase : schedule.phases) {
        const auto* compute = phase.compute();
        if (compute == nullptr)
            continue;
        for (const compiler::KernelCommand& command : compute->commands) {
            const compiler::SpecializationKey& key = command.specialization;
            if (!key.operation.starts_with("gemm_f32_") || key.shape.size() != 3)
                continue;
            inner = key.shape[1];
            small = small == 0 ? key.shape[0] : std::min(small, key.shape[0]);
            large = std::max(large, key.shape[0]);
        }
    }
    if (small == 0) {
        small = 12;
        large = 13;
    }
    return gemm_kernel_flags(inner, small, large);
}

inline int next_object_number() {
    static int counter = 0;
    return counter++;
}

// The fixture's static runtime, then its kernels for `schedule`.
inline std::vector<std::vector<u8>> device_objects(const compiler::Schedule& schedule,
                                                   const std::vector<std::string>& flags = {}) {
    const std::string suffix = std::to_string(next_object_number());
    return {assemble("static-runtime-" + suffix, static_runtime_source, flags),
            assemble("kernels-" + suffix, kernel_source(operations(schedule)))};
}

// The project's static runtime, then its GEMM kernels built for `schedule`,
// as the program compiles them.
inline std::vector<std::vector<u8>> project_device_objects(const compiler::Schedule& schedule) {
    const std::string suffix = std::to_string(next_object_number());
    return {assemble("gemm-runtime-" + suffix, read_text(runtime::static_runtime_source())),
            assemble("gemm-f32-64-" + suffix, read_text(gemm_kernel_source()),
                     schedule_kernel_flags(schedule))};
}

// A small blocked FP32 GEMM: 48 x 128 times 128 x 128 in 64-column blocks.
inline ExecutableGraph small_gemm_graph() {
    auto graph = gemm_graph({48, 128, 128, 64, 64, 24, exchange::k310_tile_count, 0xA0000, 0xE8000,
                             compiler::GemmDataType::f32()});
    EXPECT_TRUE(graph) << graph.error().display();
    return graph ? *std::move(graph) : ExecutableGraph{};
}

// A schedule over the K310 tiles with no phases: every tile's program is
// empty, which keeps a whole-card packaging cheap.
inline ExecutableGraph empty_graph() {
    ExecutableGraph graph;
    graph.schedule.tile_count = exchange::k310_tile_count;
    return graph;
}

}  // namespace vuq::runtime::packaging_test
