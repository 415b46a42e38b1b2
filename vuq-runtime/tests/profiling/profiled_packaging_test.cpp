/*
 * Runs the whole profiled packaging path on a small GEMM graph. package_graph_profiled_with
 * returns the packaged application, with the profile output placed after the graph's own output
 * and before the completion output. It also returns the ProfileLayout that decodes the host
 * result. The tests check that the graph passed in is left unchanged, that the sample storage
 * overlaps no segment of its tile's image, and that packager errors come through unchanged.
 */
#include "vuq/runtime/profiling/profiled_packaging.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "packaging_fixture.hpp"
#include "vuq/support/le.hpp"

namespace vuq::runtime {
namespace {

using packaging_test::project_device_objects;
using packaging_test::small_gemm_graph;

// Binding names in the order the application lists its outputs.
std::vector<std::string> output_names(const package::Application& app) {
    std::vector<std::string> names;
    for (const auto& binding : app.outputs)
        names.push_back(binding.name);
    return names;
}

// A small GEMM packaged with cycle profiling, once per test program.
struct ProfiledGemm {
    ExecutableGraph graph = small_gemm_graph();
    // untouched is declared after graph and is copied before packaged is initialised, so it holds
    // the graph as it was before packaging.
    ExecutableGraph untouched = graph;
    std::vector<std::vector<u8>> objects = project_device_objects(graph.schedule);
    // Packaged once with Step granularity; each test inspects this result, whether it is a value
    // or an error.
    Result<std::pair<package::Application, ProfileLayout>> packaged =
        package_graph_profiled_with(graph, objects, ProfileGranularity::Step);

    // A function-local static, so all tests share one packaging run, built on first use.
    static const ProfiledGemm& get() {
        static const ProfiledGemm profiled;
        return profiled;
    }
};

TEST(ProfiledPackaging, SamplesComeBackAfterTheGraphsOwnOutputsFromReservedStorage) {
    const ProfiledGemm& gemm = ProfiledGemm::get();
    ASSERT_TRUE(gemm.packaged) << gemm.packaged.error().display();
    const auto& [app, layout] = *gemm.packaged;
    EXPECT_EQ(gemm.graph, gemm.untouched);

    EXPECT_EQ(output_names(app),
              (std::vector<std::string>{"output", "runtime-profile", "runtime-completion"}));
    // The only host output is the 48 x 128 f32 result.
    EXPECT_EQ(layout.output_offset, 48u * 128u * 4u);
    ASSERT_EQ(layout.tiles.size(), exchange::k310_tile_count);

    const package::Binding& profile = app.outputs[1];
    for (usize tile = 0; tile < layout.tiles.size(); ++tile) {
        const ProfileTileLayout& tile_layout = layout.tiles[tile];
        EXPECT_TRUE(tile_layout.boundary_samples);
        EXPECT_EQ(profile.slices[tile].tile, tile_layout.physical_tile);
        EXPECT_EQ(profile.slices[tile].file_offset, tile_layout.file_offset);
        // Each tile's slice holds one word per step plus one.
        EXPECT_EQ(profile.slices[tile].size, 4 * (tile_layout.steps.size() + 1));
    }

    // The storage is reserved: no code, plan or runtime data of the tile lies there.
    for (const package::RegionSlice& slice : profile.slices) {
        const auto image =
            std::ranges::find(app.tiles, slice.tile, &package::TileImage::physical_tile);
        ASSERT_NE(image, app.tiles.end());
        const u64 start = slice.tile_address;
        const u64 end = start + slice.size;
        for (const package::Segment& segment : image->segments) {
            // Half-open ranges are compared in 64 bits so that address plus size cannot wrap.
            const bool overlaps =
                segment.address < end && start < u64{segment.address} + segment.memory_size;
            EXPECT_FALSE(overlaps) << "tile " << slice.tile << " segment at " << segment.address;
        }
    }
}

TEST(ProfiledPackaging, LayoutDecodesTheSamplesOfTheHostResult) {
    const ProfiledGemm& gemm = ProfiledGemm::get();
    ASSERT_TRUE(gemm.packaged) << gemm.packaged.error().display();
    const auto& [app, layout] = *gemm.packaged;

    // Each tile counts up from its logical number times 1000.
    std::vector<u8> host_result(layout.output_offset, 0);
    for (usize tile = 0; tile < layout.tiles.size(); ++tile) {
        for (usize word = 0; word <= layout.tiles[tile].steps.size(); ++word)
            append_le32(host_result, static_cast<u32>(1000 * tile + word));
    }
    const auto report = layout.decode(host_result, 1'500'000'000);
    ASSERT_TRUE(report) << report.error().display();
    ASSERT_EQ(report->tiles.size(), layout.tiles.size());
    const package::TileProfile& tile_5 = report->tiles[5];
    EXPECT_EQ(tile_5.physical_tile, layout.tiles[5].physical_tile);
    ASSERT_FALSE(tile_5.samples.empty());
    // Sample i spans consecutive words i and i+1, so on tile 5 it starts at 5000 + i and ends one
    // count later.
    for (usize i = 0; i < tile_5.samples.size(); ++i) {
        EXPECT_EQ(tile_5.samples[i].step, layout.tiles[5].steps[i]);
        EXPECT_EQ(tile_5.samples[i].start_cycle, 5000 + i);
        EXPECT_EQ(tile_5.samples[i].end_cycle, 5001 + i);
    }
}

TEST(ProfiledPackaging, EveryGranularityPackages) {
    const ExecutableGraph graph = small_gemm_graph();
    const auto objects = project_device_objects(graph.schedule);
    for (const auto granularity : {ProfileGranularity::Graph, ProfileGranularity::Phase}) {
        const auto packaged = package_graph_profiled_with(graph, objects, granularity);
        ASSERT_TRUE(packaged) << packaged.error().display();
        const ProfileLayout& layout = packaged->second;
        // Only Graph granularity drops boundary samples, and its output keeps two words for each
        // of the 1472 tiles.
        const bool graph = granularity == ProfileGranularity::Graph;
        EXPECT_EQ(layout.tiles.front().boundary_samples, !graph);
        if (graph) {
            EXPECT_EQ(packaged->first.outputs[1].shape, std::vector<u32>{2944});
        }
    }
}

TEST(ProfiledPackaging, PackagerErrorsPassUnchanged) {
    const ProfiledGemm& gemm = ProfiledGemm::get();
    // An empty four-tile schedule makes the packager fail, and its message is checked word for
    // word.
    ExecutableGraph graph;
    graph.schedule.tile_count = 4;
    const auto packaged =
        package_graph_profiled_with(graph, gemm.objects, ProfileGranularity::Phase);
    ASSERT_FALSE(packaged);
    EXPECT_EQ(packaged.error().display(),
              "the direct K310 runtime requires a schedule for every discovered tile");
}

}  // namespace
}  // namespace vuq::runtime
