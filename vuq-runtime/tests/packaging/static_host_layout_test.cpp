/*
 * Tests for build_static_host_layout, which turns a graph's host input and output bindings into
 * per-slice tile transfers and a host-exchange protocol: 4096-byte host pages, a command page
 * after the data pages, an attach order and one "graph" call that lists every transfer as a
 * page-relative host slice. Bindings sit one after another on a single host cursor that starts at
 * 0x40. Inputs come first, then outputs, and each binding starts on a 64-byte boundary. Each
 * direction also packs its bindings into a byte image with its own running base. The small helpers
 * build bindings, slices, graphs and expected transfers, and a last group checks the free
 * functions the layout is built from.
 */
#include "vuq/runtime/packaging/static_host_layout.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "vuq/exchange/topology.hpp"

namespace vuq::runtime {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

using package::Binding;
using package::HostSlice;
using package::RegionSlice;

constexpr u16 tile_a = 0x41;
constexpr u16 tile_b = 0x82;

// Every binding gets the type string "f32" and a default third member, so only the name and the
// slices vary between cases.
Binding binding(std::string name, std::vector<RegionSlice> slices) {
    return {std::move(name), "f32", {}, std::move(slices)};
}

// The file offset is relative to the binding's own byte image, and the tile address is where that
// slice lives on the tile.
RegionSlice slice(u32 tile, u32 tile_address, u64 file_offset, u64 size) {
    return {tile, tile_address, file_offset, size};
}

// The schedule is left default, so no allocation blocks the staging range unless a test sets
// allocations itself.
ExecutableGraph graph(std::vector<Binding> inputs, std::vector<Binding> outputs = {}) {
    ExecutableGraph g;
    g.host_inputs = std::move(inputs);
    g.host_outputs = std::move(outputs);
    return g;
}

// copy_destination is set only for a staged input: the transfer goes to the shared staging address
// and carries the slice's real tile address here.
StaticHostTransfer to_tile(u16 tile, u32 tile_address, u32 host_offset, u32 bytes,
                           std::optional<u32> copy_destination = std::nullopt) {
    return {HostDirection::ToTile, tile, tile_address, host_offset, bytes, copy_destination};
}

StaticHostTransfer to_host(u16 tile, u32 tile_address, u32 host_offset, u32 bytes) {
    return {HostDirection::ToHost, tile, tile_address, host_offset, bytes, std::nullopt};
}

// EXPECT_TRUE is used instead of ASSERT_TRUE, so a failed build is reported with its error text
// and the caller still gets an empty layout to compare against. gtest evaluates the streamed
// message only on failure, so error() is only read from a failed result.
StaticHostLayout layout_of(const ExecutableGraph& g) {
    auto layout = build_static_host_layout(g);
    EXPECT_TRUE(layout) << layout.error().display();
    return layout ? *layout : StaticHostLayout{};
}

// The word "success" lets a failure table list a case that must build alongside the cases that
// must fail.
std::string error_of(const ExecutableGraph& g) {
    const auto layout = build_static_host_layout(g);
    return layout ? "success" : layout.error().display();
}

// With no bindings at all, not even pages are built: the protocol compares equal to a default
// HostExchange.
TEST(StaticHostLayout, WithoutHostBindingsTheProtocolIsTheDefault) {
    const auto layout = layout_of(graph({}));
    EXPECT_THAT(layout.inputs, IsEmpty());
    EXPECT_THAT(layout.outputs, IsEmpty());
    EXPECT_EQ(layout.protocol, package::HostExchange{});
}

// A zero-size slice and a binding with no slices make no transfers, but the protocol is still
// built: the cursor at 0x40 needs one data page, and the command page follows as page 1.
TEST(StaticHostLayout, EmptyBindingsStillGetTheCommandPageAndTheGraphCall) {
    const auto layout =
        layout_of(graph({binding("in", {slice(tile_a, 0x50000, 0, 0)})}, {binding("out", {})}));
    EXPECT_THAT(layout.inputs, IsEmpty());
    EXPECT_THAT(layout.outputs, IsEmpty());
    const auto& protocol = layout.protocol;
    EXPECT_THAT(protocol.pages,
                ElementsAre(package::HostPage{0, 4096}, package::HostPage{1, 4096}));
    EXPECT_EQ(protocol.command_page, 1u);
    EXPECT_EQ(protocol.command_offset, 0u);
    // The command page is attached first, followed by the data pages in ascending order, as the
    // page-count test below checks for larger layouts.
    EXPECT_THAT(protocol.attach_order, ElementsAre(1, 0));
    EXPECT_EQ(protocol.startup_mark, 23u);
    ASSERT_EQ(protocol.calls.size(), 1u);
    // The third member is the phase count. It is 0 here because there are no transfers, and
    // host_transfer_phase_count(0) is 0.
    EXPECT_EQ(protocol.calls[0], (package::HostCall{"graph", 0, 0, {}, {}}));
}

// A slice is split at every 4096-byte host page boundary, and its tile address advances by the
// bytes already sent. For example, file offset 0xF80 lies at host 0xFC0, so 64 bytes go before
// 0x1000 and the other 192 start at tile 0x50040. In the three-page case, host 0x40..0x2040 splits
// into 0xFC0, 0x1000 and 0x40 bytes.
TEST(StaticHostLayout, TransfersNeverCrossAHostPage) {
    struct Case {
        const char* name;
        RegionSlice slice;
        std::vector<StaticHostTransfer> transfers;
    };
    // The binding starts at host offset 0x40, so file offset f lies at 0x40 + f.
    const Case cases[] = {
        {"crosses at 0x1000",
         slice(tile_a, 0x50000, 0xF80, 256),
         {to_host(tile_a, 0x50000, 0xFC0, 64), to_host(tile_a, 0x50040, 0x1000, 192)}},
        {"one whole page",
         slice(tile_a, 0x60000, 0xFC0, 4096),
         {to_host(tile_a, 0x60000, 0x1000, 4096)}},
        {"a page four bytes in",
         slice(tile_a, 0x60000, 0xFC4, 4096),
         {to_host(tile_a, 0x60000, 0x1004, 4092), to_host(tile_a, 0x60FFC, 0x2000, 4)}},
        {"three pages",
         slice(tile_b, 0x60000, 0, 0x2000),
         {to_host(tile_b, 0x60000, 0x40, 0xFC0), to_host(tile_b, 0x60FC0, 0x1000, 0x1000),
          to_host(tile_b, 0x61FC0, 0x2000, 0x40)}},
    };
    for (const Case& c : cases) {
        const auto layout = layout_of(graph({}, {binding("out", {c.slice})}));
        EXPECT_EQ(layout.outputs, c.transfers) << c.name;

        // One host slice per transfer, file offsets relative to the binding.
        std::vector<HostSlice> expected;
        // The page is host_offset >> 12 and the in-page offset is host_offset & 0xFFF. Subtracting
        // the binding's host start 0x40 gives the image offset, which holds because this graph has
        // only one binding.
        for (const auto& t : c.transfers) {
            expected.push_back(
                {t.host_offset >> 12, t.host_offset & 0xFFF, t.host_offset - 0x40, t.bytes});
        }
        // With outputs only, the single graph call has one output slice per transfer and no input
        // slices.
        ASSERT_EQ(layout.protocol.calls.size(), 1u) << c.name;
        EXPECT_EQ(layout.protocol.calls[0].outputs, expected) << c.name;
        EXPECT_THAT(layout.protocol.calls[0].inputs, IsEmpty()) << c.name;
    }
}

// Host starts round up to 64 bytes: a takes 0x40..0x44, so b starts at 0x80 and ends at 0x88. The
// outputs continue the same cursor, so c starts at 0xC0 and ends at 0xCC, and d starts at 0x100,
// where its slice at file offset 4 lands at 0x104. The byte images are not rounded: d's image
// starts at 12, right after c, so its slice is at 16.
TEST(StaticHostLayout, BindingsStartOn64ByteHostBoundariesButPackTheByteImage) {
    const auto layout = layout_of(graph({binding("a", {slice(tile_a, 0x50000, 0, 4)}),
                                         binding("b", {slice(tile_a, 0x50020, 0, 8)})},
                                        {binding("c", {slice(tile_b, 0x60000, 0, 12)}),
                                         binding("d", {slice(tile_b, 0x61000, 4, 4)})}));
    EXPECT_THAT(layout.inputs,
                ElementsAre(to_tile(tile_a, 0x50000, 0x40, 4), to_tile(tile_a, 0x50020, 0x80, 8)));
    EXPECT_THAT(layout.outputs, ElementsAre(to_host(tile_b, 0x60000, 0xC0, 12),
                                            to_host(tile_b, 0x61000, 0x104, 4)));
    const auto& call = layout.protocol.calls.at(0);
    // Each byte image has its own running base, from 0.
    EXPECT_THAT(call.inputs, ElementsAre(HostSlice{0, 0x40, 0, 4}, HostSlice{0, 0x80, 4, 8}));
    EXPECT_THAT(call.outputs, ElementsAre(HostSlice{0, 0xC0, 0, 12}, HostSlice{0, 0x104, 16, 4}));
    // Four transfers give 2 * 4 - 1 = 7 phases.
    EXPECT_EQ(call.phases, 7u);
}

// Slices are placed by their file offsets, not by list order, and overlapping slices are accepted.
TEST(StaticHostLayout, SlicesAreLaidOutAsTheirOffsetsSay) {
    // Out of order and overlapping: each slice keeps its own offsets.
    const auto layout = layout_of(
        graph({}, {binding("out", {slice(tile_a, 0x60000, 8, 8), slice(tile_b, 0x70000, 0, 12)})}));
    // 0x40 + 8 = 0x48 for the slice at file offset 8, while the slice at file offset 0 stays at
    // 0x40.
    EXPECT_THAT(layout.outputs,
                ElementsAre(to_host(tile_a, 0x60000, 0x48, 8), to_host(tile_b, 0x70000, 0x40, 12)));
    EXPECT_THAT(layout.protocol.calls.at(0).outputs,
                ElementsAre(HostSlice{0, 0x48, 8, 8}, HostSlice{0, 0x40, 0, 12}));
}

TEST(StaticHostLayout, DataPagesCoverTheFinalHostCursor) {
    struct Case {
        u64 binding_end;  // from host offset 0x40
        u32 data_pages;
    };
    // The data page count is the cursor 0x40 + binding_end rounded up to 4096. For example, 0xFC0
    // gives 0x1000, which is 1 page; 0xFC1 gives 0x1001, which is 2 pages; and 0x2FC4 gives
    // 0x3004, which is 4 pages.
    for (const Case c :
         {Case{0xFC0, 1}, Case{0xFC1, 2}, Case{0x1FC0, 2}, Case{0x2FC0, 3}, Case{0x2FC4, 4}}) {
        // An empty slice only moves the cursor.
        const auto layout =
            layout_of(graph({}, {binding("out", {slice(tile_a, 0x60000, c.binding_end, 0)})}));
        const auto& protocol = layout.protocol;
        // Pages are numbered from 0, each 4096 bytes, with the command page last, at index
        // data_pages.
        ASSERT_EQ(protocol.pages.size(), c.data_pages + 1) << c.binding_end;
        for (u32 i = 0; i <= c.data_pages; ++i)
            EXPECT_EQ(protocol.pages[i], (package::HostPage{i, 4096}));
        EXPECT_EQ(protocol.command_page, c.data_pages);
        std::vector<u32> attach = {c.data_pages};
        for (u32 i = 0; i < c.data_pages; ++i)
            attach.push_back(i);
        EXPECT_EQ(protocol.attach_order, attach);
    }
}

TEST(StaticHostLayout, InputsAboveTheHostWindowAreStagedInOneSharedRange) {
    const auto topology = exchange::Topology::k310();
    const u16 logical = 5;
    // Slices name physical tiles through the topology, while schedule allocations below use
    // logical tile numbers (5, 6, 7).
    const u16 physical = *topology.physical(logical);
    const u16 other = *topology.physical(6);
    auto g = graph({binding("a", {slice(physical, 0xA0000, 0xFC0, 4096)}),
                    binding("b", {slice(other, 0x53FC0, 0, 64), slice(other, 0x53FC4, 64, 64)})});

    const auto unhindered = layout_of(g);
    // a's 4096 bytes start at host 0x1000 and fill one page exactly, so b starts at 0x2000. b's
    // second slice runs to 0x54004, which is past the limit, so it is staged. Both staged
    // transfers start at 0x50180 although they have different sizes.
    EXPECT_THAT(unhindered.inputs, ElementsAre(to_tile(physical, 0x50180, 0x1000, 4096, 0xA0000),
                                               // Ends exactly at the limit: not staged.
                                               to_tile(other, 0x53FC0, 0x2000, 64),
                                               to_tile(other, 0x50180, 0x2040, 64, 0x53FC4)));

    // A Home allocation of one staging tile moves the range for all of them;
    // staging copies and other tiles' allocations are not in the way.
    g.schedule.allocations = {
        {{1}, logical, 0x50180, 0x20, 0, compiler::whole_run, compiler::AllocationKind::home()},
        {{2}, logical, 0x501A0, 0x20, 0, 4, compiler::AllocationKind::exchange_staging(1)},
        {{3}, 7, 0x501A0, 0x20, 0, compiler::whole_run, compiler::AllocationKind::home()},
    };
    // The Home allocation 0x50180..0x501A0 on logical 5 pushes the shared range to 0x501A0. The
    // staging allocation on tile 5 does not block it, and logical 7 stages nothing, so its
    // allocation is ignored.
    const auto moved = layout_of(g);
    EXPECT_EQ(moved.inputs[0].tile_address, 0x501A0u);
    // The unstaged transfer keeps its own tile address whatever the staging range does.
    EXPECT_EQ(moved.inputs[1].tile_address, 0x53FC0u);
    EXPECT_EQ(moved.inputs[2].tile_address, 0x501A0u);
    EXPECT_EQ(moved.inputs[2].copy_destination, 0x53FC4u);

    // The range is as large as the largest staged transfer on every staging
    // tile: a Home allocation 0xe80 bytes in, on the tile that only stages 64
    // bytes, still moves it past that allocation.
    g.schedule.allocations = {
        {{4}, 6, 0x51000, 0x20, 0, compiler::whole_run, compiler::AllocationKind::home()}};
    // The range must hold 0x1000 bytes for a's transfer. From 0x50180 it would overlap
    // 0x51000..0x51020 on tile 6, so it starts just after that allocation, at 0x51020.
    const auto widened = layout_of(g);
    EXPECT_EQ(widened.inputs[0].tile_address, 0x51020u);
    EXPECT_EQ(widened.inputs[2].tile_address, 0x51020u);
}

TEST(StaticHostLayout, StagingFailsWhenTheWindowIsFull) {
    const auto topology = exchange::Topology::k310();
    // The input is above the window on physical(3), so it must be staged. The Home allocation
    // 0x50000..0x54000 on logical 3 fills the window up to the limit, so no range fits.
    auto g = graph({binding("a", {slice(*topology.physical(3), 0xA0000, 0, 64)})});
    g.schedule.allocations = {
        {{1}, 3, 0x50000, 0x4000, 0, compiler::whole_run, compiler::AllocationKind::home()}};
    EXPECT_EQ(error_of(g), "no exchange-window range is available for host runtime data");
}

// The 0x1000-byte input is staged and split at host 0x1000 into 0xFC0 and 0x40 bytes. Both pieces
// use staging address 0x50180, while copy_destination advances to 0xA0FC0. The output starts at
// 0x1040, already on a 64-byte boundary. Three transfers give 5 phases, and the cursor at 0x1840
// needs 2 data pages, so the command page is 2.
TEST(StaticHostLayout, GraphCallGathersTheSlicesOfBothDirections) {
    const auto layout = layout_of(graph({binding("in", {slice(tile_a, 0xA0000, 0, 0x1000)})},
                                        {binding("out", {slice(tile_b, 0xB0000, 0, 0x800)})}));
    EXPECT_THAT(layout.inputs, ElementsAre(to_tile(tile_a, 0x50180, 0x40, 0xFC0, 0xA0000),
                                           to_tile(tile_a, 0x50180, 0x1000, 0x40, 0xA0FC0)));
    EXPECT_THAT(layout.outputs, ElementsAre(to_host(tile_b, 0xB0000, 0x1040, 0x800)));
    const package::HostCall expected{
        "graph", 0, 5, {{0, 0x40, 0, 0xFC0}, {1, 0, 0xFC0, 0x40}}, {{1, 0x40, 0, 0x800}}};
    EXPECT_THAT(layout.protocol.calls, ElementsAre(expected));
    EXPECT_EQ(layout.protocol.command_page, 2u);
}

TEST(StaticHostLayout, OutputsOnlyCountTheirOwnPhases) {
    // One output transfer gives 2 * 1 - 1 = 1 phase, and no inputs are counted.
    const auto layout = layout_of(graph({}, {binding("out", {slice(tile_a, 0x60000, 0, 8)})}));
    const auto& call = layout.protocol.calls.at(0);
    EXPECT_THAT(call.inputs, IsEmpty());
    EXPECT_THAT(call.outputs, ElementsAre(HostSlice{0, 0x40, 0, 8}));
    EXPECT_EQ(call.phases, 1u);
}

TEST(StaticHostLayout, Failures) {
    struct Case {
        const char* name;
        ExecutableGraph graph;
        const char* message;
    };
    // File offsets and sizes must fit 32 bits and tiles must fit 16 bits. The empty slice on tile
    // 0x10000 still succeeds, since it yields no transfer.
    const char* conversion = "out of range integral type conversion attempted";
    // These cases are refused: an output size that is not a multiple of 4, an output tile outside
    // the host routes, an input below the exchange window, and an input not 32-byte aligned.
    const char* not_encodable = "host exchange address or length is not encodable";
    // The overflow cases are 32-bit sums. 0x40 + 0xFFFFFFB0 = 0xFFFFFFF0, and 0x20 more bytes pass
    // 2^32. 0x40 + 0xFFFFFFF0 itself wraps. Rounding 0xFFFFFFF0 up to 64 for binding b wraps.
    // Rounding 0xFFFFF040 up to a page wraps. 0xFFFFFFFC + 8 wraps the tile range.
    const Case cases[] = {
        {"file offset beyond 32 bits",
         graph({binding("in", {slice(tile_a, 0x50000, u64{1} << 32, 4)})}), conversion},
        {"size beyond 32 bits", graph({binding("in", {slice(tile_a, 0x50000, 0, u64{1} << 32)})}),
         conversion},
        {"tile beyond 16 bits", graph({binding("in", {slice(0x10000, 0x50000, 0, 4)})}),
         conversion},
        {"empty slice on a tile beyond 16 bits",
         graph({binding("in", {slice(0x10000, 0x50000, 0, 0)})}), "success"},
        {"host range ends past 32 bits",
         graph({binding("in", {slice(tile_a, 0x50000, 0xFFFF'FFB0, 0x20)})}),
         "host page offset overflow"},
        {"host offset overflow", graph({binding("in", {slice(tile_a, 0x50000, 0xFFFF'FFF0, 0)})}),
         "host binding offset overflow"},
        {"next binding past the top of host memory",
         graph({binding("a", {slice(tile_a, 0x50000, 0xFFFF'FFB0, 0)}), binding("b", {})}),
         "host binding offset overflow"},
        {"data pages past the top of host memory",
         graph({binding("a", {slice(tile_a, 0x50000, 0xFFFF'F000, 0)})}),
         "host binding offset overflow"},
        {"tile range overflow", graph({binding("in", {slice(tile_a, 0xFFFF'FFFC, 0, 8)})}),
         "host transfer tile range overflow"},
        {"output not a multiple of 4 bytes",
         graph({}, {binding("out", {slice(tile_a, 0x60000, 0, 6)})}), not_encodable},
        {"output tile beyond the host routes",
         graph({}, {binding("out", {slice(0x1000, 0x60000, 0, 8)})}), not_encodable},
        {"input below the exchange window", graph({binding("in", {slice(tile_a, 0x4C000, 0, 64)})}),
         not_encodable},
        {"input not 32-byte aligned", graph({binding("in", {slice(tile_a, 0x50004, 0, 64)})}),
         not_encodable},
    };
    for (const Case& c : cases)
        EXPECT_EQ(error_of(c.graph), c.message) << c.name;
}

// n transfers take 2n - 1 phases, and zero transfers take zero. 0x7FFFFFFF gives 0xFFFFFFFD, and
// from 0x80000000 the count is refused.
TEST(HostPhaseCount, TwoPerTransferLessOne) {
    EXPECT_EQ(host_transfer_phase_count(0), 0u);
    EXPECT_EQ(host_transfer_phase_count(1), 1u);
    EXPECT_EQ(host_transfer_phase_count(3), 5u);
    EXPECT_EQ(host_transfer_phase_count(0x7FFF'FFFF), 0xFFFF'FFFDu);
    EXPECT_EQ(host_transfer_phase_count(0x8000'0000).error().display(),
              "host phase count overflow");
}

TEST(BindingSize, LargestSliceEnd) {
    EXPECT_EQ(binding_size(binding("none", {})), 0u);
    // The binding size is the largest file_offset + size: max(16 + 4, 0 + 8) = 20. With no slices
    // it is 0, and a sum past 64 bits is refused.
    EXPECT_EQ(binding_size(binding("two", {slice(0, 0, 16, 4), slice(0, 0, 0, 8)})), 20u);
    const auto overflow = binding_size(binding("huge", {slice(0, 0, ~u64{0}, 1)}));
    EXPECT_EQ(overflow.error().display(), "host binding size overflow");
}

TEST(HostSlices, SplitAtEveryPageBoundary) {
    std::vector<HostSlice> slices;
    // The arguments are the host offset, the file offset and the size. From host 0xFF0, 0x10 bytes
    // reach the page end, then a whole page, then 0x10 bytes. The file offset advances 100, 116,
    // 0x1074 along with them.
    ASSERT_TRUE(append_host_slices(slices, 0xFF0, 100, 0x1020));
    EXPECT_THAT(slices, ElementsAre(HostSlice{0, 0xFF0, 100, 0x10}, HostSlice{1, 0, 116, 0x1000},
                                    HostSlice{2, 0, 0x1074, 0x10}));

    slices.clear();
    // A zero-size range appends nothing, even at a page boundary.
    ASSERT_TRUE(append_host_slices(slices, 0x3000, 0, 0));
    EXPECT_THAT(slices, IsEmpty());

    // The slices vector is still empty here. 0xFFFFF000 + 0x2000 passes 32 bits on the host side,
    // and a file offset 4 below the u64 maximum plus 0x10 passes 64 bits.
    EXPECT_EQ(append_host_slices(slices, 0xFFFF'F000, 0, 0x2000).error().display(),
              "host page offset overflow");
    EXPECT_EQ(append_host_slices(slices, 0, ~u64{0} - 4, 0x10).error().display(),
              "host file offset overflow");
}

TEST(HostDirection, DebugText) {
    EXPECT_EQ(host_direction_name(HostDirection::ToTile), "ToTile");
    EXPECT_EQ(host_direction_name(HostDirection::ToHost), "ToHost");
}

}  // namespace
}  // namespace vuq::runtime
