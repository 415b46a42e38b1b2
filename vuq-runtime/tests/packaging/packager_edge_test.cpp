/*
 * Exercises package_graph and package_graph_impl on edge cases of the K310 packager. These include
 * inputs that disagree with the schedule, runtime ranges that collide with tensor allocations, and
 * graphs without exchanges or outputs. Other tests cover kernel links shared between tiles,
 * profiling patches, compact runs and static template records. Helpers build one lowered program
 * per K310 tile and single allocations, and package_with fills in the default runtime objects, no
 * profile and no template regions. Failures are compared as error text, and several tests read the
 * packager's info logs through log::Capture to check summary fields.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "packaging_fixture.hpp"
#include "tile_programs.hpp"
#include "vuq/runtime/packaging/packager.hpp"
#include "vuq/support/le.hpp"
#include "vuq/support/log.hpp"

namespace vuq::runtime {
namespace {

using packaging_test::empty_graph;
using packaging_test::physical;
using packaging_test::tile_of;
using static_codegen::test_programs::compute_step;
using static_codegen::test_programs::exchange_step;
using static_codegen::test_programs::words_of;

// The project's static runtime and GEMM kernels, assembled once.
const std::vector<std::vector<u8>>& runtime_objects() {
    // A function-local static, so the device objects are built on the first call only and every
    // later call returns the same vector.
    static const auto objects = packaging_test::project_device_objects(empty_graph().schedule);
    return objects;
}

// Turning the result into text lets EXPECT_EQ compare error messages directly. It also prints the
// actual message when packaging unexpectedly succeeds or fails another way.
std::string failure(const Result<package::Application>& result) {
    return result ? "<packaged>" : result.error().display();
}

// One program per K310 tile, each with `exchanges` inactive exchange steps.
std::vector<compiler::LoweredTileProgram> inactive_programs(usize exchanges) {
    // Program i is for tile i, so positions and tiles agree until a test swaps them.
    std::vector<compiler::LoweredTileProgram> programs;
    for (u16 tile = 0; tile < exchange::k310_tile_count; ++tile) {
        std::vector<compiler::LoweredTileStep> steps;
        for (usize e = 0; e < exchanges; ++e)
            steps.push_back(exchange_step(e, false));
        programs.push_back({tile, std::move(steps)});
    }
    return programs;
}

// The tensor id defaults to 0. Tests that check an overlap message pass their own id, so the
// message shows which tensor was hit.
compiler::Allocation allocation(u16 tile, u32 address, u32 size, u64 tensor = 0) {
    compiler::Allocation a;
    a.tensor = compiler::TensorId{tensor};
    a.tile = tile;
    a.address = address;
    a.size = size;
    return a;
}

Result<package::Application> package_with(
    const ExecutableGraph& graph,
    const std::optional<std::vector<compiler::LoweredTileProgram>>& programs,
    std::span<const static_codegen::ProfileCode> profile = {},
    std::span<const std::vector<u8>> objects = runtime_objects()) {
    // The trailing empty argument means no static template regions. Profile and programs pass
    // through as given, with std::nullopt supplying no prebuilt programs.
    return package_graph_impl(graph, objects, profile, programs, {});
}

TEST(PackageGraphEdgeTest, RefusesAScheduleForAnotherTileCountBeforeLowering) {
    ExecutableGraph graph;
    // The expected message shows that a schedule for 4 tiles is rejected for not covering every
    // discovered tile.
    graph.schedule.tile_count = 4;
    // Lowering would fail on this command's tile; the tile count is checked first.
    compiler::KernelCommand command;
    command.tile = 9;
    graph.schedule.phases.push_back({compiler::Phase::Compute{compiler::OpId{0}, {command}}});
    EXPECT_EQ(failure(package_graph(graph, runtime_objects())),
              "the direct K310 runtime requires a schedule for every discovered tile");
}

TEST(PackageGraphEdgeTest, RefusesInputsThatDisagreeWithTheSchedule) {
    ExecutableGraph beyond = empty_graph();
    // Each input breaks one rule. One allocation sits on tile 1472, beyond the schedule's tile
    // count. Another runs from 0xfffffffc for 8 bytes, wrapping past 32 bits. Tile 5 has 11
    // exchange steps where the others have 10, and the profile is one entry short of the tile
    // count.
    beyond.schedule.allocations.push_back(allocation(1472, 0xa0000, 4));
    ExecutableGraph overflow = empty_graph();
    overflow.schedule.allocations.push_back(allocation(3, 0xffff'fffc, 8));
    std::vector<compiler::LoweredTileProgram> uneven = inactive_programs(10);
    uneven[5].steps.push_back(exchange_step(10, false));
    const std::vector<static_codegen::ProfileCode> short_profile(exchange::k310_tile_count - 1);

    EXPECT_EQ(failure(package_with(beyond, std::nullopt)),
              "allocation tile exceeds schedule tile count");
    EXPECT_EQ(failure(package_with(overflow, std::nullopt)), "allocation address overflow");
    EXPECT_EQ(failure(package_with(empty_graph(), uneven)),
              "per-tile programs disagree on exchange launch count");
    EXPECT_EQ(failure(package_with(empty_graph(), std::nullopt, short_profile)),
              "profile layout tile count differs from schedule");
}

TEST(PackageGraphEdgeTest, NamesTheRuntimeRangeATensorOverlaps) {
    // Placement keeps clear of every allocation, but the plan region is fixed
    // at 0x58000 and holds each tile's one inactive row (12 bytes).
    ExecutableGraph graph = empty_graph();
    // The tensor spans 0x58000..0x58004, inside the 12-byte row at the start of tile 3's plan
    // region.
    graph.schedule.allocations.push_back(allocation(3, 0x58000, 4, 7));
    EXPECT_EQ(failure(package_with(graph, inactive_programs(1))),
              "static runtime 0x58000..0x5800c overlaps tensor 7 on tile 3 at 0x58000..0x58004");
}

// Programs handed in out of order: position 3 holds tile 4's program and
// position 4 tile 3's, so the runtime at position 3 is placed around tile 4's
// allocations and only the final check sees it collide with tile 3's.
std::vector<compiler::LoweredTileProgram> swapped_programs() {
    std::vector<compiler::LoweredTileProgram> programs = inactive_programs(1);
    // Only the tile fields swap. The step lists stay in place, and every program holds the same
    // single inactive exchange step.
    std::swap(programs[3].tile, programs[4].tile);
    return programs;
}

std::string overlap_text(u32 start, u32 end, const compiler::Allocation& tensor) {
    // Ranges in the message are hex spans whose end is start plus size. The tensor's end here is
    // its address plus its size, just as the tests compute runtime ends.
    return fmt::format(
        "static runtime 0x{:x}..0x{:x} overlaps tensor {} on tile {} at 0x{:x}..0x{:x}", start, end,
        tensor.tensor, tensor.tile, tensor.address, tensor.address + tensor.size);
}

TEST(PackageGraphEdgeTest, NamesTheFirstRuntimeRangeATensorOverlaps) {
    // Without tile 3's tensor the code at position 3 lies where it will lie
    // with it.
    const auto reference = package_with(empty_graph(), swapped_programs());
    ASSERT_TRUE(reference) << failure(reference);
    // Tile 4's segments in the reference package supply the image, plan and host-runtime addresses
    // that the expected messages name.
    const auto& segments = tile_of(*reference, 4).segments;
    ASSERT_GE(segments.size(), 5u);
    const package::Segment& image = segments[1];
    const package::Segment& plans = segments[3];
    const package::Segment& host_runtime = segments[4];
    ASSERT_EQ(plans.address, 0x58000u);
    // The host runtime lies below 0x58000, so the second tensor, placed inside it, stays clear of
    // the plan region.
    ASSERT_LT(host_runtime.address, plans.address);

    // From the plan region into the support image: the image is named.
    const u32 image_end = image.address + image.memory_size;
    ExecutableGraph both = empty_graph();
    // The tensor runs from 0x58000 to the image's end, so it covers the plan region as well. Even
    // so, the expected message names the image's range.
    both.schedule.allocations.push_back(allocation(3, 0x58000, image_end - 0x58000, 9));
    EXPECT_EQ(failure(package_with(both, swapped_programs())),
              overlap_text(image.address, image_end, both.schedule.allocations[0]));

    // Inside a packed host runtime range only: the whole range is named.
    ExecutableGraph host = empty_graph();
    // The tensor starts eight bytes into the host runtime and is four bytes long. The message
    // still reports the segment's full start and end, not just the overlapped bytes.
    host.schedule.allocations.push_back(allocation(3, host_runtime.address + 8, 4, 11));
    EXPECT_EQ(failure(package_with(host, swapped_programs())),
              overlap_text(host_runtime.address, host_runtime.address + host_runtime.memory_size,
                           host.schedule.allocations[0]));
}

TEST(PackageGraphEdgeTest, GraphWithoutExchangesOrDeviceOutputs) {
    // The filter keeps vuq_runtime records at info level and turns everything else off, so the
    // summary and breakdown messages can be looked up afterwards.
    log::Capture capture(*log::Filter::parse("vuq_runtime=info,off"));
    const auto app = package_graph(empty_graph(), runtime_objects());
    ASSERT_TRUE(app) << failure(app);

    for (const package::TileImage& tile : app->tiles) {
        EXPECT_TRUE(std::ranges::none_of(tile.segments, [](const package::Segment& segment) {
            return segment.address == 0x58000 && segment.flags == 7;
        })) << "an empty plan region adds no segment";
    }
    // With no graph outputs, the only binding is the completion word: 4 bytes at tile 0's
    // diagnostic address.
    ASSERT_EQ(app->outputs.size(), 1u);
    const package::TileImage& tile0 = tile_of(*app, 0);
    EXPECT_EQ(app->outputs[0].slices,
              (std::vector<package::RegionSlice>{{physical(0), tile0.diagnostic_address, 0, 4}}));
    EXPECT_EQ(app->host_exchange, package::HostExchange{});

    const auto summary = capture.with_message("packaged static executable graph");
    ASSERT_EQ(summary.size(), 1u);
    // No exchange steps means zero launches, and a single image base is shared by all tiles.
    EXPECT_EQ(*summary[0].field("exchange_launches"), log::Value(u128{0}));
    EXPECT_EQ(*summary[0].field("distinct_image_bases"), log::Value(u128{1}));

    // Every tile's program is as long as every other's: the later tile wins.
    const package::TileImage& last = tile_of(*app, exchange::k310_tile_count - 1);
    // Sums the memory sizes of the last tile's flags-7 segments, which the breakdown log must
    // report as host_plan_and_state_bytes.
    u64 host_bytes = 0;
    for (const package::Segment& segment : last.segments)
        host_bytes += segment.flags == 7 ? segment.memory_size : 0;
    // Segment 2 holds the generated program. With no compute or exchange, all its bytes count as
    // host and control bytes in the log.
    const u64 program_bytes = last.segments[2].memory_size;

    // Blobs are added in program order, and equal byte arrays share one.
    const package::TileImage& first = tile_of(*app, 0);
    // Tile 0's first three segments take blobs 0, 1 and 2, showing that blobs are numbered in the
    // order segments are packaged.
    EXPECT_EQ(first.segments[0].blob, 0u);
    EXPECT_EQ(first.segments[1].blob, 1u);
    EXPECT_EQ(first.segments[2].blob, 2u);
    ASSERT_EQ(first.segments[1].address, last.segments[1].address);
    // Segment 0 is identical across tiles and shares one blob. The support image at the same
    // address gets a blob for each tile.
    EXPECT_EQ(last.segments[0].blob, first.segments[0].blob);
    EXPECT_NE(last.segments[1].blob, first.segments[1].blob) << "patched for each tile";
    const auto largest = capture.with_message("largest generated tile program breakdown");
    ASSERT_EQ(largest.size(), 1u);
    EXPECT_EQ(largest[0].level, log::Level::Info);
    EXPECT_EQ(largest[0].fields, (std::vector<log::Field>{
                                     {"logical_tile", u64{exchange::k310_tile_count - 1}},
                                     {"generated_bytes", program_bytes},
                                     {"generated_exchange_bytes", u64{0}},
                                     {"generated_compute_bytes", u64{0}},
                                     {"generated_unrolled_compute_calls", u64{0}},
                                     {"generated_fused_compute_calls", u64{0}},
                                     {"generated_compute_argument_words", u64{0}},
                                     {"generated_fused_run_bytes", u64{0}},
                                     {"generated_fused_runs", u64{0}},
                                     {"generated_host_and_control_bytes", program_bytes},
                                     {"support_image_bytes", u64{last.segments[1].memory_size}},
                                     {"exchange_plan_bytes", u64{0}},
                                     {"host_plan_and_state_bytes", host_bytes},
                                 }));
}

TEST(PackageGraphEdgeTest, KernelsCalledInAnotherOrderShareTheirLinks) {
    std::vector<compiler::LoweredTileProgram> programs = inactive_programs(0);
    // Tile 0 calls mm, add, mm and tile 1 calls add, mm. Both tiles use the same set of kernels in
    // different orders, and the other tiles call none.
    programs[0].steps = {compute_step(0, "mm", 0xa0000, {0xa1000, 0xa2000}),
                         compute_step(1, "add", 0xa0000, {0xa1000, 0xa2000}),
                         compute_step(2, "mm", 0xa0000, {0xa1000, 0xa2000})};
    programs[1].steps = {compute_step(0, "add", 0xa0000, {0xa1000, 0xa2000}),
                         compute_step(1, "mm", 0xa0000, {0xa1000, 0xa2000})};
    // Pairs the runtime object with a small assembled object that defines both kernels, each body
    // a single br m10.
    const std::vector<std::vector<u8>> objects{
        runtime_objects()[0],
        packaging_test::assemble(
            "shared-kernels", ".func vuq_stack_mm\n    br m10\n.func vuq_stack_add\n    br m10\n")};

    log::Capture capture(*log::Filter::parse("vuq_runtime=info,off"));
    const auto app = package_graph_impl(empty_graph(), objects, {}, programs, {});
    ASSERT_TRUE(app) << failure(app);
    const auto image_at = [&](u16 logical) { return tile_of(*app, logical).segments[1]; };
    // Tiles 0 and 1 share one image address and size, larger than tile 2's kernel-free image.
    // Every tile from 3 on shares tile 2's address.
    ASSERT_EQ(image_at(0).address, image_at(1).address);
    ASSERT_EQ(image_at(0).memory_size, image_at(1).memory_size);
    ASSERT_GT(image_at(0).memory_size, image_at(2).memory_size);
    for (u16 logical = 3; logical < exchange::k310_tile_count; ++logical)
        ASSERT_EQ(image_at(logical).address, image_at(2).address) << logical;
    // One link with both kernels, one without.
    const auto summary = capture.with_message("packaged static executable graph");
    ASSERT_EQ(summary.size(), 1u);
    EXPECT_EQ(*summary[0].field("distinct_image_bases"), log::Value(u128{2}));
}

TEST(PackageGraphEdgeTest, CompletionTileIsWhereTheFirstDeviceOutputLies) {
    ExecutableGraph graph = empty_graph();
    // The first output has no slices, so the completion tile comes from "placed" on physical tile
    // 5, not from "later" on tile 6.
    graph.outputs = {{"unplaced", "u32", {0}, {}},
                     {"placed", "u32", {1}, {{physical(5), 0xa0000, 0, 4}}},
                     {"later", "u32", {1}, {{physical(6), 0xa0000, 0, 4}}}};
    const auto app = package_graph(graph, runtime_objects());
    ASSERT_TRUE(app) << failure(app);
    ASSERT_EQ(app->outputs.size(), 4u);
    EXPECT_EQ(app->outputs[2].name, "later");
    // The completion binding is appended after the graph's three outputs, as outputs[3].
    const package::Binding& completion = app->outputs[3];
    EXPECT_EQ(completion.name, "runtime-completion");
    EXPECT_EQ(completion.slices, (std::vector<package::RegionSlice>{
                                     {physical(5), tile_of(*app, 5).diagnostic_address, 0, 4}}));

    // A slice on tile 0xffff puts the completion tile outside the schedule, which is an error.
    graph.outputs = {{"nowhere", "u32", {1}, {{0xffff, 0xa0000, 0, 4}}}};
    EXPECT_EQ(failure(package_graph(graph, runtime_objects())),
              "diagnostic completion tile is outside the schedule");
}

TEST(PackageGraphEdgeTest, LaterInitialBufferAtTheSameAddressWins) {
    ExecutableGraph graph = empty_graph();
    // Both buffers target tile 2 at 0xa0000, and only the second one's values reach the package.
    graph.initial_buffers = {{2, 0xa0000, {1, 2}}, {2, 0xa0000, {3, 4}}};
    const auto app = package_graph(graph, runtime_objects());
    ASSERT_TRUE(app) << failure(app);
    const auto& segments = tile_of(*app, 2).segments;
    const package::Segment& last = segments.back();
    EXPECT_EQ(last.address, 0xa0000u);
    EXPECT_EQ(last.flags, 3u);
    // Each element becomes four little-endian bytes, so {3, 4} turns into eight bytes. The single
    // flags-3 segment shows that the first buffer left no segment of its own.
    EXPECT_EQ(app->blobs[last.blob].bytes, (std::vector<u8>{3, 0, 0, 0, 4, 0, 0, 0}));
    EXPECT_EQ(std::ranges::count(segments, 3u, &package::Segment::flags), 1);
}

TEST(PackageGraphEdgeTest, TilesWithTheSameSymbolsPlacedApartAreLinkedApart) {
    ExecutableGraph graph = empty_graph();
    // The allocation fills 0x58000..0x60000 on tile 1 only. Tile 1's image must therefore start at
    // or above 0x60000 while tile 0's stays below, giving two image bases.
    graph.schedule.allocations.push_back(allocation(1, 0x58000, 0x8000));
    log::Capture capture(*log::Filter::parse("vuq_runtime=info,off"));
    const auto app = package_graph(graph, runtime_objects());
    ASSERT_TRUE(app) << failure(app);
    EXPECT_GE(tile_of(*app, 1).segments[1].address, 0x60000u);
    EXPECT_LT(tile_of(*app, 0).segments[1].address, 0x60000u);
    const auto summary = capture.with_message("packaged static executable graph");
    ASSERT_EQ(summary.size(), 1u);
    EXPECT_EQ(*summary[0].field("distinct_image_bases"), log::Value(u128{2}));
}

TEST(PackageGraphEdgeTest, ProfiledPackagesPatchTheSampleBases) {
    std::vector<static_codegen::ProfileCode> profile(exchange::k310_tile_count);
    // A profile entry for every tile makes this package profiled. Passing an empty profile, as
    // later in this test, does not.
    for (auto& code : profile)
        code.initial = 0x60000;
    const auto app = package_with(empty_graph(), std::nullopt, profile);
    ASSERT_TRUE(app) << failure(app);

    // The patch points, found through a link of the same routines at the
    // image's base.
    const package::TileImage& tile = tile_of(*app, 4);
    const package::Segment& image = tile.segments[1];
    const auto& bytes = app->blobs[image.blob].bytes;
    // Linking the same objects at the image's base, with the same entry and kept routines, must
    // give a result of the same length. Its symbol table then locates the patch points inside the
    // packaged bytes.
    const auto linked = elf::link(
        runtime_objects(), {image.address,
                            "vuq_stack_static_start",
                            {"vuq_stack_static_sample_cycle", "vuq_stack_static_sample_cycle_next",
                             "vuq_stack_static_worker_barrier", "vuq_stack_static_complete",
                             "vuq_stack_static_host_run", "vuq_stack_static_repeat_call"},
                            {}});
    ASSERT_TRUE(linked);
    ASSERT_EQ(linked->bytes.size(), bytes.size());
    const auto immediate = [&](const char* symbol) {
        // Reads the little-endian word at the symbol's offset within the image and keeps its low
        // 20 bits.
        return load_le32(bytes, linked->symbols.at(symbol) - image.address) & 0xF'FFFF;
    };
    const u32 worker_base = immediate("vuq_stack_static_worker_base");
    // Both sample routines must carry the same worker base that the runtime's own worker-base
    // point holds.
    EXPECT_EQ(immediate("vuq_stack_static_sample_worker_base"), worker_base);
    EXPECT_EQ(immediate("vuq_stack_static_sample_next_worker_base"), worker_base);

    // A runtime fixture whose sample routines lack their patch points.
    const auto without_bases =
        packaging_test::device_objects(empty_graph().schedule, {"-DNO_SAMPLE_BASES"});
    EXPECT_EQ(failure(package_with(empty_graph(), std::nullopt, profile, without_bases)),
              "static runtime has no vuq_stack_static_sample_worker_base symbol");
    EXPECT_TRUE(package_with(empty_graph(), std::nullopt, {}, without_bases))
        << "unprofiled packages need no sample bases";
}

TEST(PackageGraphEdgeTest, OnlyTilesWithCompactRunsRetainTheRunRoutine) {
    // Tile 1's kernel takes a scalar argument, so its pairs make no compact run.
    std::vector<compiler::LoweredTileProgram> programs;
    for (u16 tile = 0; tile < exchange::k310_tile_count; ++tile) {
        const std::vector<u32> arguments = tile == 1 ? std::vector<u32>{7} : std::vector<u32>{};
        programs.push_back({tile,
                            {exchange_step(0, false),
                             compute_step(1, "mm", 0xa0000, {0xa1000, 0xa2000}, arguments),
                             exchange_step(2, false),
                             compute_step(3, "mm", 0xa0000, {0xa1000, 0xa2000}, arguments)}});
    }
    const std::vector<std::vector<u8>> objects{
        runtime_objects()[0],
        packaging_test::assemble("run-kernels", ".func vuq_stack_mm\n    br m10\n")};
    const auto image_size = [](const package::Application& app, u16 logical) {
        return tile_of(app, logical).segments[1].memory_size;
    };

    const auto plain = package_graph_impl(empty_graph(), objects, {}, programs, {});
    ASSERT_TRUE(plain) << failure(plain);
    // Without profiling, tile 0 keeps the run routine and so has the larger image.
    EXPECT_GT(image_size(*plain, 0), image_size(*plain, 1));

    std::vector<static_codegen::ProfileCode> profile(exchange::k310_tile_count);
    for (auto& code : profile) {
        code.initial = 0x60000;
        // One false per step for both after_sync and after_step, matching the four steps in each
        // program.
        code.after_sync.assign(4, false);
        code.after_step.assign(4, false);
    }
    const auto profiled = package_graph_impl(empty_graph(), objects, profile, programs, {});
    ASSERT_TRUE(profiled) << failure(profiled);
    EXPECT_EQ(image_size(*profiled, 0), image_size(*profiled, 1)) << "profiling turns runs off";
}

TEST(PackageGraphEdgeTest, StaticTemplateRecordsGetSegmentsOfTheirOwn) {
    // Two instances of (exchange, compute) that differ in one argument.
    std::vector<compiler::LoweredTileProgram> programs;
    for (u16 tile = 0; tile < exchange::k310_tile_count; ++tile) {
        programs.push_back(
            {tile,
             {exchange_step(0, false), compute_step(1, "mm", 0xa0000, {0xa1000, 0xa2000}, {5}),
              exchange_step(2, false), compute_step(3, "mm", 0xa0000, {0xa1000, 0xa2000}, {6})}});
    }
    // One template, pair, with instances spanning {0, 2} and {2, 4}, each an exchange followed by
    // a compute.
    const std::vector<StaticTemplateRegion> regions{{"pair", {{0, 2}, {2, 4}}}};
    const std::vector<std::vector<u8>> objects{
        runtime_objects()[0],
        packaging_test::assemble("templated-kernels", ".func vuq_stack_mm\n    br m10\n")};

    log::Capture capture(*log::Filter::parse("vuq_runtime=info,off"));
    const auto app = package_graph_impl(empty_graph(), objects, {}, programs, regions);
    ASSERT_TRUE(app) << failure(app);

    const auto& segments = tile_of(*app, 3).segments;
    // Flags 1 marks the record segment, and tile 3 must have exactly one.
    const auto records = std::ranges::find(segments, 1u, &package::Segment::flags);
    ASSERT_NE(records, segments.end());
    EXPECT_EQ(std::ranges::count(segments, 1u, &package::Segment::flags), 1)
        << "the two instances' records lie back to back";
    // Word alignment lets the blob's bytes be read back as u32 words.
    EXPECT_EQ(records->address % 4, 0u);
    const std::vector<u32> words = words_of(app->blobs[records->blob].bytes);
    // One record per instance, each carrying the instance's argument.
    ASSERT_EQ(words.size() % 2, 0u);
    // Splitting the words in half assumes both records have the same length. The value 5 must land
    // in the first half and 6 in the second.
    const std::span<const u32> first = std::span(words).first(words.size() / 2);
    const std::span<const u32> second = std::span(words).last(words.size() / 2);
    EXPECT_NE(std::ranges::find(first, 5u), first.end()) << ::testing::PrintToString(words);
    EXPECT_NE(std::ranges::find(second, 6u), second.end()) << ::testing::PrintToString(words);

    const auto largest = capture.with_message("largest static template record set");
    ASSERT_EQ(largest.size(), 1u);
    // The last tile is the one logged, and its record word count must equal tile 3's.
    EXPECT_EQ(*largest[0].field("logical_tile"), log::Value(u128{exchange::k310_tile_count - 1}));
    EXPECT_EQ(*largest[0].field("template"), log::Value(std::string("pair")));
    EXPECT_EQ(*largest[0].field("instances"), log::Value(u128{2}));
    EXPECT_EQ(*largest[0].field("record_words"), log::Value(u128{words.size()}))
        << "the logged tile's records are those of every tile";
    EXPECT_EQ(*largest[0].field("adjacent_changed_words"), log::Value(u128{1}))
        << "the two instances differ only in their argument";
    // A separate record notes that the largest generated program uses static templates.
    EXPECT_EQ(capture.with_message("largest generated tile program uses static templates").size(),
              1u);
}

}  // namespace
}  // namespace vuq::runtime
