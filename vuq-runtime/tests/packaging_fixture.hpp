#pragma once

// Device objects and executable graphs for packaging tests.

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "device_sources.hpp"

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

// The static runtime, then the kernels of `schedule`.
inline std::vector<std::vector<u8>> device_objects(const compiler::Schedule& schedule,
                                                   const std::vector<std::string>& flags = {}) {
    static int counter = 0;
    const std::string suffix = std::to_string(counter++);
    return {assemble("static-runtime-" + suffix, static_runtime_source, flags),
            assemble("kernels-" + suffix, kernel_source(operations(schedule)))};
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
