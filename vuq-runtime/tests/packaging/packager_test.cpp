/*
 * Tests that package_graph turns a small GEMM graph into a complete application package. One
 * packaged GEMM is built lazily and shared by most tests, along with the log events captured while
 * it was built. The tests check four things: that the package validates and round-trips through a
 * file, that packaging is deterministic, and the tile and binding order. They then check the
 * segment layout of each tile, including the immediates patched into its support image, and the
 * debug log events that describe transfers, packing and the final summary.
 */
#include "vuq/runtime/packaging/packager.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

#include "packaging_fixture.hpp"
#include "vuq/runtime/packaging/exchange_plans.hpp"
#include "vuq/runtime/packaging/static_host_layout.hpp"
#include "vuq/runtime/packaging/support_image.hpp"
#include "vuq/support/le.hpp"
#include "vuq/support/log.hpp"

namespace vuq::runtime {
namespace {

using packaging_test::k310;
using packaging_test::physical;
using packaging_test::project_device_objects;
using packaging_test::small_gemm_graph;
using packaging_test::tile_of;

std::span<const u8> segment_bytes(const package::Application& app,
                                  const package::Segment& segment) {
    // Segments address their blob by offset and file size, so this is the exact byte range loaded
    // for the segment.
    return std::span<const u8>(app.blobs[segment.blob].bytes)
        .subspan(segment.blob_offset, segment.file_size);
}

log::Event only_event(const log::Capture& capture, std::string_view message) {
    const auto events = capture.with_message(message);
    EXPECT_EQ(events.size(), 1u) << message;
    // The count check does not stop the test, so an empty result yields a default event and lets
    // the caller's own checks fail instead of reading past the end.
    return events.empty() ? log::Event{} : events.front();
}

u128 number(const log::Event& event, std::string_view name) {
    const log::Value* value = event.field(name);
    // An absent field or one of another type gives the all-ones value, so it fails a comparison
    // with any real count except another missing field.
    return value && std::holds_alternative<u128>(*value) ? std::get<u128>(*value) : u128{0} - 1;
}

std::string text(const log::Event& event, std::string_view name) {
    const log::Value* value = event.field(name);
    // A missing or non-string field gives a marker that cannot equal a formatted hex address or
    // direction name.
    return value && std::holds_alternative<std::string>(*value) ? std::get<std::string>(*value)
                                                                : "<absent>";
}

std::vector<std::string> field_names(const log::Event& event) {
    std::vector<std::string> names;
    for (const log::Field& field : event.fields)
        names.push_back(field.name);
    // Names come back in logged order, so comparisons also check field order.
    return names;
}

log::Event summary_of(const log::Capture& capture) {
    return only_event(capture, "packaged static executable graph");
}

// A packaged small GEMM, made once for the tests that only inspect it.
struct PackagedGemm {
    ExecutableGraph graph = small_gemm_graph();
    std::vector<std::vector<u8>> objects = project_device_objects(graph.schedule);
    std::vector<log::Event> events;
    // Members are initialized in declaration order, so graph and objects are ready and events
    // already exists when this lambda assigns it. Only events logged while package_graph runs
    // inside the capture's lifetime are kept.
    Result<package::Application> app = [this] {
        log::Capture capture(*log::Filter::parse("vuq_runtime=debug,off"));
        auto packaged = package_graph(graph, objects);
        events = capture.events();
        return packaged;
    }();

    static const PackagedGemm& get() {
        // A function-local static is built on first use only, so the costly packaging runs once
        // for every test that calls get.
        static const PackagedGemm packaged;
        return packaged;
    }
};

TEST(PackageGraphTest, SmallGemmBecomesAValidPackageThatSurvivesItsFile) {
    const PackagedGemm& gemm = PackagedGemm::get();
    ASSERT_TRUE(gemm.app) << gemm.app.error().display();
    const package::Application& app = *gemm.app;
    EXPECT_TRUE(app.validate());

    // mkstemp replaces the trailing XXXXXX in place, so path afterwards names the file that was
    // created.
    char path[] = "/tmp/vuq-packager-test-XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(app.write(UniqueFd(fd)));
    auto read = package::Application::read(UniqueFd(::open(path, O_RDONLY | O_CLOEXEC)));
    ::unlink(path);
    ASSERT_TRUE(read) << read.error().display();
    EXPECT_EQ(read->build_digest(), app.build_digest());
    EXPECT_EQ(read->tiles, app.tiles);
    EXPECT_EQ(read->blobs, app.blobs);
}

TEST(PackageGraphTest, SameInputsGiveTheSamePackage) {
    const PackagedGemm& gemm = PackagedGemm::get();
    ASSERT_TRUE(gemm.app);
    const auto again = package_graph(gemm.graph, gemm.objects);
    ASSERT_TRUE(again);
    // Comparing the whole application catches any nondeterminism, not just in digest or tiles.
    EXPECT_TRUE(*again == *gemm.app);
}

TEST(PackageGraphTest, TilesAreSortedByPhysicalIdAndBindingsEndWithCompletion) {
    const PackagedGemm& gemm = PackagedGemm::get();
    ASSERT_TRUE(gemm.app);
    const package::Application& app = *gemm.app;
    ASSERT_EQ(app.tiles.size(), exchange::k310_tile_count);
    EXPECT_TRUE(
        std::ranges::is_sorted(app.tiles, std::ranges::less{}, &package::TileImage::physical_tile));
    // Without this guard, a graph whose logical and physical ids match would make the sort check
    // above pass trivially.
    EXPECT_NE(physical(1), 1) << "logical and physical order differ on the K310";

    EXPECT_EQ(app.inputs, gemm.graph.host_inputs);
    ASSERT_EQ(app.outputs.size(), 2u);
    EXPECT_EQ(app.outputs[0], gemm.graph.host_outputs[0]);
    const package::Binding& completion = app.outputs[1];
    EXPECT_EQ(completion.name, "runtime-completion");
    EXPECT_EQ(completion.dtype, "u32");
    EXPECT_EQ(completion.shape, std::vector<u32>{1});
    const package::TileImage& tile0 = tile_of(app, 0);
    // The completion output is a single slice: the diagnostic word of the first logical tile, on
    // that tile's physical id.
    EXPECT_EQ(completion.slices,
              (std::vector<package::RegionSlice>{{physical(0), tile0.diagnostic_address, 0, 4}}));

    EXPECT_EQ(app.entry_points, (std::vector<package::EntryPoint>{{"graph", 0, 1}}));
    const auto layout = build_static_host_layout(gemm.graph);
    ASSERT_TRUE(layout);
    EXPECT_EQ(app.host_exchange, layout->protocol);
    EXPECT_TRUE(app.weights.empty());
    EXPECT_TRUE(app.device_config_writes.empty());
}

TEST(PackageGraphTest, EveryTileJumpsIntoItsPatchedSupportImage) {
    const PackagedGemm& gemm = PackagedGemm::get();
    ASSERT_TRUE(gemm.app);
    const package::Application& app = *gemm.app;
    const auto programs = gemm.graph.schedule.lower_tile_programs(k310());
    ASSERT_TRUE(programs);
    const auto plans = deduplicate_exchange_plans(*programs, {}, false);
    ASSERT_TRUE(plans);

    // A spread of logical tiles, with their physical ids looked up through tile_of, stands in for
    // checking every tile.
    for (const u16 logical : {u16{0}, u16{1}, u16{700}, u16{1471}}) {
        SCOPED_TRACE(logical);
        const package::TileImage& tile = tile_of(app, logical);
        EXPECT_EQ(tile.entry_point, 0x4c010u);
        EXPECT_EQ(tile.command_address, 0u);
        // Segment order per tile: entry stub, support image, tile program, plan region, then any
        // host runtime ranges.
        ASSERT_GE(tile.segments.size(), 4u);
        const package::Segment& entry = tile.segments[0];
        const package::Segment& image = tile.segments[1];
        const package::Segment& program = tile.segments[2];
        EXPECT_EQ(entry.address, 0x4c010u);
        EXPECT_EQ(entry.memory_size, 8u);
        for (const package::Segment* code : {&entry, &image, &program}) {
            EXPECT_EQ(code->flags, 5u);
            EXPECT_EQ(code->file_size, code->memory_size);
            EXPECT_EQ(code->blob_offset, 0u);
        }
        // Code sits in whole memory elements of its own.
        EXPECT_EQ(image.address % 0x4000, 0u);
        EXPECT_EQ(program.address % 0x4000, 0u);
        // The support image must lie above the plan region that starts at 0x58000.
        EXPECT_GT(image.address, 0x58000u);

        // The image the packager placed, linked again here for its symbols.
        const auto& tile_program = (*programs)[logical];
        // Relinking at the packaged image address with the same retained symbols reproduces the
        // symbol addresses the packager patched. This only holds if these arguments match those
        // the packager used.
        const auto linked = elf::link(
            gemm.objects,
            {image.address,
             "vuq_stack_static_start",
             tile_retained_symbols(tile_program, !(*plans)[logical].compute_runs.empty(), false),
             {}});
        ASSERT_TRUE(linked) << linked.error().display();
        const auto entry_words = segment_bytes(app, entry);
        // The entry stub's first word ORs the linked entry address into a fixed pattern, so the
        // stub jumps to the image's own entry.
        EXPECT_EQ(load_le32(entry_words, 0), 0x1900'0000 | linked->entry);
        EXPECT_EQ(load_le32(entry_words, 4), 0x4300'0000u);

        const auto patched = segment_bytes(app, image);
        const auto immediate = [&](const char* symbol) {
            // Reads the little-endian word at the symbol's offset inside the image and keeps its
            // low 20 bits. For example, a symbol 0x10 bytes past image.address reads bytes 0x10 to
            // 0x13 of the segment.
            return load_le32(patched, linked->symbols.at(symbol) - image.address) & 0xF'FFFF;
        };
        EXPECT_EQ(immediate("vuq_stack_static_program_address"), program.address);
        // Each logical tile gets its own 8-byte slot, for example logical 700 gives 5600.
        EXPECT_EQ(immediate("vuq_stack_static_worker_sync_context_base"), logical * 8u);
        // Seeds are indexed by physical id plus one, so physical tile 0 takes offset 8 rather than
        // 0.
        EXPECT_EQ(immediate("vuq_stack_static_prng_seed_base"), (physical(logical) + 1u) * 8);
        EXPECT_EQ(immediate("vuq_stack_static_completion_address"), tile.diagnostic_address);
        const u32 worker_base = immediate("vuq_stack_static_worker_base");
        EXPECT_EQ(worker_base % 8, 0u);
        // The completion word must sit in the 64-byte window that starts 1792 bytes above the
        // worker base.
        EXPECT_GE(tile.diagnostic_address, worker_base - 224 + 2016);
        EXPECT_LT(tile.diagnostic_address, worker_base - 224 + 2016 + 64);
    }
}

TEST(PackageGraphTest, PlanAndHostRuntimeSegmentsFollowTheCode) {
    const PackagedGemm& gemm = PackagedGemm::get();
    ASSERT_TRUE(gemm.app);
    for (const package::TileImage& tile : gemm.app->tiles) {
        const auto& segments = tile.segments;
        ASSERT_GE(segments.size(), 4u);
        // Segment 3 is the plan region. It sits at the same address on every tile because every
        // tile has exchange plans.
        EXPECT_EQ(segments[3].address, 0x58000u) << "every tile takes part in the exchanges";
        EXPECT_EQ(segments[3].flags, 7u);
        // The host runtime ranges, in ascending address order.
        for (usize s = 4; s < segments.size(); ++s)
            EXPECT_EQ(segments[s].flags, 7u);
        // Starting at 5 compares each host runtime range only with the range before it, leaving
        // the plan region out of the ascending check.
        for (usize s = 5; s < segments.size(); ++s)
            EXPECT_LT(segments[s - 1].address, segments[s].address);
        // The completion word lies in a host runtime segment and starts as zero.
        const auto holds_completion = [&](const package::Segment& segment) {
            // The whole 4-byte word must fit. For example, a segment at 0x60000 of size 0x100
            // holds a word at 0x600FC but not one at 0x600FD.
            return segment.flags == 7 && segment.address <= tile.diagnostic_address &&
                   tile.diagnostic_address + 4 <= segment.address + segment.memory_size;
        };
        const auto found = std::ranges::find_if(segments, holds_completion);
        ASSERT_NE(found, segments.end());
        EXPECT_EQ(
            load_le32(segment_bytes(*gemm.app, *found), tile.diagnostic_address - found->address),
            0u);
    }
}

TEST(PackageGraphTest, LogsTheTransfersThePackingAndTheSummary) {
    const PackagedGemm& gemm = PackagedGemm::get();
    ASSERT_TRUE(gemm.app);
    log::Capture replay;
    // The original capture ended when the shared package was built, so its events are dispatched
    // again into a capture that is live for this test.
    for (const log::Event& event : gemm.events)
        log::dispatch(event.level, event.target, event.message, event.fields);
    const auto layout = build_static_host_layout(gemm.graph);
    ASSERT_TRUE(layout);

    const auto transfers = replay.with_message("planned static host transfer");
    // One event is expected per planned transfer, inputs and outputs together.
    ASSERT_EQ(transfers.size(), layout->inputs.size() + layout->outputs.size());
    const log::Event& first = transfers.front();
    const StaticHostTransfer& first_transfer = layout->inputs.front();
    ASSERT_TRUE(first_transfer.copy_destination);
    EXPECT_EQ(first.level, log::Level::Debug);
    EXPECT_EQ(first.fields,
              (std::vector<log::Field>{
                  {"index", u64{0}},
                  {"direction", "ToTile"},
                  {"physical_tile", first_transfer.physical_tile},
                  {"xreq_physical_tile", u16(first_transfer.physical_tile & 0x3D)},
                  {"tile_address", fmt::format("0x{:x}", first_transfer.tile_address)},
                  {"host_offset", fmt::format("0x{:x}", first_transfer.host_offset)},
                  {"bytes", first_transfer.bytes},
                  {"copy_destination", fmt::format("0x{:x}", *first_transfer.copy_destination)},
              }));
    EXPECT_EQ(text(transfers.back(), "direction"), "ToHost");
    // Transfers to the host carry no copy destination, so the field is left out rather than logged
    // empty.
    EXPECT_EQ(transfers.back().field("copy_destination"), nullptr);

    const log::Event packed = only_event(replay, "packed segmented host runtime");
    EXPECT_EQ(field_names(packed),
              (std::vector<std::string>{"ranges", "first_plan", "first_packet", "first_run_table",
                                        "run_state", "worker_sync", "completion"}))
        << "tile 0 takes part in the first host phase";
    EXPECT_EQ(text(packed, "completion"),
              fmt::format("0x{:x}", tile_of(*gemm.app, 0).diagnostic_address));
    // The host runtime of a tile ends with its highest packed range; the plan
    // region is the only other runtime data segment.
    u32 minimum_end = std::numeric_limits<u32>::max();
    u32 maximum_end = 0;
    for (const package::TileImage& tile : gemm.app->tiles) {
        u32 end = 0;
        for (const package::Segment& segment : tile.segments) {
            // Flag 7 without the plan address picks only the host runtime ranges, so end is the
            // top of this tile's highest packed range.
            if (segment.flags == 7 && segment.address != 0x58000)
                end = std::max(end, segment.address + segment.memory_size);
        }
        // The logged extremes over all tiles must equal these recomputed minimum and maximum ends.
        minimum_end = std::min(minimum_end, end);
        maximum_end = std::max(maximum_end, end);
    }
    const log::Event plan_ends = only_event(replay, "packed host exchange plans");
    EXPECT_EQ(plan_ends.level, log::Level::Debug);
    EXPECT_EQ(plan_ends.fields, (std::vector<log::Field>{
                                    {"minimum_end", fmt::format("0x{:x}", minimum_end)},
                                    {"maximum_end", fmt::format("0x{:x}", maximum_end)},
                                }));
    const log::Event largest = only_event(replay, "largest generated tile program breakdown");
    EXPECT_EQ(
        field_names(largest),
        (std::vector<std::string>{
            "logical_tile", "generated_bytes", "generated_exchange_bytes",
            "generated_compute_bytes", "generated_unrolled_compute_calls",
            "generated_fused_compute_calls", "generated_compute_argument_words",
            "generated_fused_run_bytes", "generated_fused_runs", "generated_host_and_control_bytes",
            "support_image_bytes", "exchange_plan_bytes", "host_plan_and_state_bytes"}));
    // The breakdown of the largest program must report the same size the summary gives as its
    // maximum.
    EXPECT_EQ(number(largest, "generated_bytes"), number(summary_of(replay), "max_program_bytes"))
        << "the preliminary and final programs have the same size";

    const log::Event summary = summary_of(replay);
    EXPECT_EQ(field_names(summary),
              (std::vector<std::string>{"tiles", "exchange_launches", "host_inputs", "host_outputs",
                                        "max_program_bytes", "distinct_image_bases",
                                        "minimum_image_base", "maximum_image_base",
                                        "minimum_program_base", "maximum_program_base"}));
    EXPECT_EQ(number(summary, "tiles"), exchange::k310_tile_count);
    EXPECT_EQ(number(summary, "host_inputs"), 2u);
    EXPECT_EQ(number(summary, "host_outputs"), 1u);
    EXPECT_GT(number(summary, "exchange_launches"), 0u);
}

}  // namespace
}  // namespace vuq::runtime
