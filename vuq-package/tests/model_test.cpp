/*
 * Checks the package model's Application type: blob deduplication by digest, validate() rule by
 * rule, build_digest() against hand-built byte streams, tile_image() reconstruction with its trace
 * event, and PackageError texts. Most validate cases start from one_tile(), apply one edit and
 * compare the result of failure(), which maps success to "valid" and otherwise yields the error
 * text. Each case fixes both which rule fires and which one fires first when several are broken.
 * The digest tests rebuild the expected hash input with the same little-endian helpers, so any
 * change to field order or encoding in build_digest must be mirrored in default_stream.
 */
#include <gtest/gtest.h>

#include <limits>

#include "sha256.hpp"
#include "test_support.hpp"
#include "vuq/package/application.hpp"
#include "vuq/support/le.hpp"
#include "vuq/support/log.hpp"

namespace vuq::package {
namespace {

using testing::bytes_of;
using testing::realistic_package;

// One tile at physical tile 7 with a 256-byte blob, ready for a rule to break.
Application one_tile() {
    Application app;
    // The blob is added first so it gets index 0, the index segment() always uses; its 256 bytes
    // set the blob end that the blob-offset cases run into.
    app.add_blob(std::vector<u8>(256, 0xab));
    // Tile 7 starts with no segments and already passes validate; host_exchange and the other
    // lists keep their defaults, so pages and calls are empty.
    app.tiles.push_back({.physical_tile = 7,
                         .entry_point = 0x4c010,
                         .command_address = 0,
                         .diagnostic_address = 0,
                         .segments = {}});
    return app;
}

// Builds a segment on blob 0 with zero flags; with the default file_size 0 no blob bytes are
// loaded, so only address and memory_size matter to the rules.
Segment segment(u32 address, u32 memory_size, u32 file_size = 0, u64 blob_offset = 0) {
    return {.address = address,
            .memory_size = memory_size,
            .blob = 0,
            .blob_offset = blob_offset,
            .file_size = file_size,
            .flags = 0};
}

// Returns "valid" when validate() succeeds, else the error text; a failure of a kind other than
// Invalid is flagged by EXPECT_EQ without stopping the test, and its text is still returned.
std::string failure(const Application& app) {
    const auto result = app.validate();
    if (result)
        return "valid";
    EXPECT_EQ(result.error().kind(), PackageError::Kind::Invalid);
    return result.error().text();
}

// add_blob returns the index of a stored blob with an equal digest instead of keeping a second
// copy, so four calls yield two blobs; empty input is a blob of its own.
TEST(AddBlob, DeduplicatesEqualBytes) {
    Application app;
    EXPECT_EQ(app.add_blob(bytes_of("kernel")), 0u);
    EXPECT_EQ(app.add_blob({}), 1u);
    EXPECT_EQ(app.add_blob(bytes_of("kernel")), 0u);
    EXPECT_EQ(app.add_blob({}), 1u);
    ASSERT_EQ(app.blobs.size(), 2u);
    // An empty blob still gets a real digest, compared here both as bytes and as lowercase hex
    // text.
    EXPECT_EQ(app.blobs[1].digest, sha256({}));
    EXPECT_EQ(hex_digest(app.blobs[1].digest),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    // blob_indices maps each digest to its position in blobs, one entry per distinct blob.
    EXPECT_EQ(app.blob_indices.size(), 2u);
    EXPECT_EQ(app.blob_indices.at(app.blobs[0].digest), 0u);
}

TEST(Validate, DefaultPackageHasNoTiles) {
    // With no tiles the first check fails; display() prefixes the bare text() with "invalid
    // package: ".
    EXPECT_EQ(failure(Application{}), "application has no tiles");
    EXPECT_EQ(Application{}.validate().error().display(),
              "invalid package: application has no tiles");
}

// One validate case: a label printed when the check fails, an edit applied to a fresh one_tile(),
// and the expected failure() result.
struct RuleCase {
    const char* name;
    std::function<void(Application&)> edit;
    const char* expected;
};

// A call "c" with these slices, on the command page 0 and page 1 of 64 bytes.
void host_call_with(Application& app, std::vector<HostSlice> inputs,
                    std::vector<HostSlice> outputs) {
    // Page 0 holds the command word at the default command page 0 and offset 0, so the startup
    // protocol passes and only the slices decide the outcome; slices on page 1 may cover at most
    // its 64 bytes.
    app.host_exchange.pages = {{0, 8}, {1, 64}};
    app.host_exchange.calls = {{"c", 1, 1, std::move(inputs), std::move(outputs)}};
}

TEST(Validate, ReportsTheFirstBrokenRule) {
    // four_gib is 2^32, the limit for the host page total and for the ends of host call inputs and
    // outputs.
    constexpr u64 four_gib = u64{1} << 32;
    // Segments must lie in 0x4c000 up to 0xe8000: ending exactly at 0xe8000 passes, one byte past
    // fails, and a start at 0x4bff0 fails. The address plus memory_size is checked for 32-bit
    // overflow before the window test, so 0x10 + 0xffffffff gets its own message. file_size may
    // not exceed memory_size.
    const RuleCase cases[] = {
        {"segment ends at the window end",
         [](Application& a) { a.tiles[0].segments = {segment(0xe8000 - 0x100, 0x100, 0x100)}; },
         "valid"},
        {"segment starts below the window",
         [](Application& a) { a.tiles[0].segments = {segment(0x4c000 - 16, 0x20)}; },
         "invalid segment on tile 7"},
        {"segment beyond the window end",
         [](Application& a) { a.tiles[0].segments = {segment(0xe8000 - 0x100, 0x101)}; },
         "invalid segment on tile 7"},
        {"segment end overflows before the window test",
         [](Application& a) { a.tiles[0].segments = {segment(0x10, 0xffffffff)}; },
         "segment address overflow"},
        {"file size above memory size",
         [](Application& a) { a.tiles[0].segments = {segment(0x4c000, 0x10, 0x11)}; },
         "invalid segment on tile 7"},
        {"missing blob",
         [](Application& a) {
             // Only blob 0 exists, so index 1 fails even with no file bytes. In the next cases
             // blob_offset + file_size must stay within the 256-byte blob: 256 + 0 passes, 256 + 1
             // fails, and ~0 + 2 fails because the sum wraps past 64 bits.
             a.tiles[0].segments = {segment(0x4c000, 0x10)};
             a.tiles[0].segments[0].blob = 1;
         },
         "invalid segment on tile 7"},
        {"no file bytes at the blob end",
         [](Application& a) { a.tiles[0].segments = {segment(0x4c000, 0x10, 0, 256)}; }, "valid"},
        {"file bytes past the blob end",
         [](Application& a) { a.tiles[0].segments = {segment(0x4c000, 0x10, 1, 256)}; },
         "invalid segment on tile 7"},
        {"blob range beyond 64 bits",
         [](Application& a) { a.tiles[0].segments = {segment(0x4c000, 0x10, 2, ~u64{0})}; },
         "invalid segment on tile 7"},
        {"touching segments",
         [](Application& a) {
             // Segments are compared by address, not list order; 0x4c010..0x4c020 and
             // 0x4c020..0x4c030 only touch because ends are exclusive, so they pass.
             a.tiles[0].segments = {segment(0x4c020, 0x10), segment(0x4c010, 0x10)};
         },
         "valid"},
        {"overlapping segments",
         [](Application& a) {
             // The lower range is named first although it is listed second, so the ranges are
             // ordered by address before the overlap check.
             a.tiles[0].segments = {segment(0x4c020, 0x20), segment(0x4c010, 0x20)};
         },
         "overlapping segments on tile 7: 0x4c010..0x4c030 and 0x4c020..0x4c040"},
        {"empty segment inside another",
         [](Application& a) {
             // A zero-size segment covers no bytes, so lying inside 0x4c010..0x4c030 is no
             // overlap.
             a.tiles[0].segments = {segment(0x4c010, 0x20), segment(0x4c018, 0)};
         },
         "valid"},
        {"tile without segments", [](Application&) {}, "valid"},
        {"duplicate physical tile", [](Application& a) { a.tiles.push_back(a.tiles[0]); },
         "duplicate physical tile 7"},
        {"the first repeat in list order",
         [](Application& a) {
             // The list becomes tiles 7, 9, 9, 7; tile 9 repeats at position 2, before 7 repeats
             // at position 3, so 9 is reported.
             a.tiles.push_back(a.tiles[0]);
             a.tiles[1].physical_tile = 9;
             a.tiles.push_back(a.tiles[1]);
             a.tiles.push_back(a.tiles[0]);
         },
         "duplicate physical tile 9"},
        {"a broken segment before a repeated tile",
         [](Application& a) {
             // Tiles 7, 9, 7 with a bad segment on 9: the segment error on the second tile is
             // reported before the repeat at the third.
             a.tiles.push_back(a.tiles[0]);
             a.tiles[1].physical_tile = 9;
             a.tiles[1].segments = {segment(0x4c000 - 16, 0x20)};
             a.tiles.push_back(a.tiles[0]);
         },
         "invalid segment on tile 9"},
        {"device config writes 0, 4, 4",
         [](Application& a) {
             // Write offsets must be multiples of 4 and distinct; 0, 4, 4 fails on the repeated 4
             // and 6 fails on alignment, with one shared message.
             a.device_config_writes = {{0, 1}, {4, 2}, {4, 3}};
         },
         "unaligned or duplicate device configuration write"},
        {"device config write at 6",
         [](Application& a) {
             a.device_config_writes = {{6, 1}};
         },
         "unaligned or duplicate device configuration write"},
        {"device config rule before tile rules",
         [](Application& a) {
             // A duplicate tile and an unaligned write are both present; the write rule is
             // reported, so it runs before the tile rules.
             a.tiles.push_back(a.tiles[0]);
             a.device_config_writes = {{2, 1}};
         },
         "unaligned or duplicate device configuration write"},
        {"empty slice at the window start",
         [](Application& a) {
             // Binding slices here give tile, address, a third value left 0 and a byte count; an
             // empty slice at 0x4c000 and an 8-byte one ending at 0xe8000 both lie in tile memory.
             a.inputs = {{"in", "u32", {}, {{7, 0x4c000, 0, 0}}}};
         },
         "valid"},
        {"slice ending at the window end",
         [](Application& a) {
             a.inputs = {{"in", "u32", {}, {{7, 0xe8000 - 8, 0, 8}}}};
         },
         "valid"},
        {"slice of 2^32 bytes",
         [](Application& a) {
             // A count of 2^32 does not fit 32 bits; the message names the binding, here "in".
             a.inputs = {{"in", "u32", {}, {{7, 0x4c000, 0, u64{1} << 32}}}};
         },
         "binding in slice is too large"},
        {"slice end overflows",
         [](Application& a) {
             // 0xffffff00 + 0x100 is exactly 2^32, which overflows a 32-bit end address.
             a.outputs = {{"out", "u32", {}, {{7, 0xffffff00, 0, 0x100}}}};
         },
         "binding address overflow"},
        {"slice on an unknown tile",
         [](Application& a) {
             // Tile 8 is not in the package, reported with the same message as an out-of-window
             // slice.
             a.outputs = {{"out", "u32", {}, {{8, 0x4c000, 0, 4}}}};
         },
         "binding out references invalid tile memory"},
        {"slice past the window",
         [](Application& a) {
             // 0xe8000 - 4 + 5 ends one byte past the window.
             a.weights = {{"w", "u32", {}, {{7, 0xe8000 - 4, 0, 5}}}};
         },
         "binding w references invalid tile memory"},
        {"empty binding name",
         [](Application& a) {
             // The binding name ends the message, so an empty name leaves a trailing space.
             a.outputs = {{"", "u32", {}, {}}};
         },
         "empty or duplicate binding "},
        {"name of an input reused by a weight, after the outputs",
         [](Application& a) {
             // Inputs, outputs and weights share one set of names: weight x clashes with input x
             // across lists.
             a.inputs = {{"x", "f32", {}, {}}};
             a.outputs = {{"y", "f32", {}, {}}};
             a.weights = {{"x", "f32", {}, {}}};
         },
         "empty or duplicate binding x"},
        {"outputs checked before the reused weight name",
         [](Application& a) {
             // Output y's slice on unknown tile 9 is reported instead of the later weight clash,
             // so output y is fully checked before weight x's name.
             a.inputs = {{"x", "f32", {}, {}}};
             a.outputs = {{"y", "f32", {}, {{9, 0x4c000, 0, 4}}}};
             a.weights = {{"x", "f32", {}, {}}};
         },
         "binding y references invalid tile memory"},
        {"attach order lists one page twice",
         [](Application& a) {
             // attach_order may name a page twice; each entry only has to exist in the table.
             a.host_exchange.pages = {{3, 8}};
             a.host_exchange.attach_order = {3, 3};
         },
         "valid"},
        {"attach order names a missing page",
         [](Application& a) {
             a.host_exchange.pages = {{3, 8}};
             a.host_exchange.attach_order = {4};
         },
         "invalid host page table"},
        {"two pages share an index",
         [](Application& a) {
             // Page indices must be unique, whether the repeats are adjacent or apart as in the
             // next case; the table need not be sorted.
             a.host_exchange.pages = {{3, 8}, {3, 16}};
         },
         "invalid host page table"},
        {"two pages share an index among others",
         [](Application& a) {
             a.host_exchange.pages = {{5, 8}, {3, 8}, {4, 8}, {5, 16}};
         },
         "invalid host page table"},
        {"pages in any index order",
         [](Application& a) {
             // Neither pages nor attach_order need be in index order.
             a.host_exchange.pages = {{5, 8}, {3, 8}, {4, 8}};
             a.host_exchange.attach_order = {4, 5, 3};
         },
         "valid"},
        {"missing command page without calls",
         [](Application& a) { a.host_exchange.command_page = 9; }, "valid"},
        {"command word at the page end",
         [](Application& a) {
             // The command word is 4 bytes at command_offset in command_page: 4 + 4 = 8 fits the
             // 8-byte page, 5 + 4 = 9 does not, and an offset of 2^64 - 2 wraps when 4 is added.
             // The command page is only looked up once a call exists.
             a.host_exchange.pages = {{0, 8}};
             a.host_exchange.command_offset = 4;
             a.host_exchange.calls = {{"c", 1, 1, {}, {}}};
         },
         "valid"},
        {"command word past the page end",
         [](Application& a) {
             a.host_exchange.pages = {{0, 8}};
             a.host_exchange.command_offset = 5;
             a.host_exchange.calls = {{"c", 1, 1, {}, {}}};
         },
         "invalid host startup protocol"},
        {"command offset overflows",
         [](Application& a) {
             a.host_exchange.pages = {{0, 8}};
             a.host_exchange.command_offset = ~u64{0} - 1;
             a.host_exchange.calls = {{"c", 1, 1, {}, {}}};
         },
         "invalid host startup protocol"},
        {"missing command page with a call",
         [](Application& a) {
             // one_tile() has no pages, so command page 0 is missing and the call fails the
             // startup protocol.
             a.host_exchange.calls = {{"c", 1, 1, {}, {}}};
         },
         "invalid host startup protocol"},
        {"host slice filling its page",
         [](Application& a) {
             // Host slices here give page, offset in that page, a third value and a byte count;
             // offset 32 plus 32 bytes exactly fills the 64-byte page 1.
             host_call_with(a, {{1, 32, 0, 32}}, {});
         },
         "valid"},
        {"host slice past its page",
         [](Application& a) {
             // 1 + ~0 wraps, and is still reported as past the page.
             host_call_with(a, {}, {{1, 1, 0, ~u64{0}}});
         },
         "host call c exceeds page bounds"},
        {"host slice on a missing page",
         [](Application& a) {
             a.host_exchange.pages = {{0, 8}};
             a.host_exchange.calls = {{"c", 1, 1, {{2, 0, 0, 1}}, {}}};
         },
         "host call c references missing page"},
        {"one page of 2^32 - 1 bytes",
         [](Application& a) {
             // Each page must hold 1 to 2^32 - 1 bytes. The expected totals hold only if each page
             // counts as rounded up to 4096 bytes: 1 and 2^32 - 4096 give 4096 + 2^32 - 4096 =
             // 2^32, allowed, while 1 and 2^32 - 4095 give 4096 + 2^32, over the limit though the
             // raw sum is below it.
             a.host_exchange.pages = {{1, four_gib - 1}};
         },
         "valid"},
        {"pages of one byte and of 2^32 - 4096 bytes, 4 GiB in 4 KiB pages",
         [](Application& a) {
             a.host_exchange.pages = {{0, 1}, {1, four_gib - 4096}};
         },
         "valid"},
        {"pages of one byte and of 2^32 - 4095 bytes",
         [](Application& a) {
             a.host_exchange.pages = {{0, 1}, {1, four_gib - 4095}};
         },
         "host pages add up to more than 4294967296 bytes"},
        {"two pages of 2^32 - 1 bytes, outside the attach order too",
         [](Application& a) {
             // Every page counts toward the total, not only those in attach_order.
             a.host_exchange.pages = {{0, four_gib - 1}, {1, four_gib - 1}};
             a.host_exchange.attach_order = {0};
         },
         "host pages add up to more than 4294967296 bytes"},
        {"page sizes before their sum",
         [](Application& a) {
             // Page 2 is empty and the total is also over; the per-page rule is reported first.
             a.host_exchange.pages = {{0, four_gib - 1}, {1, four_gib - 1}, {2, 0}};
         },
         "host page 2 is empty or larger than 4294967295 bytes"},
        {"the sum of the pages before the startup mark",
         [](Application& a) {
             // Both the total and the startup mark are broken; the total is reported.
             a.host_exchange.pages = {{0, four_gib - 1}, {1, four_gib - 1}};
             a.host_exchange.startup_mark = 0x10000;
         },
         "host pages add up to more than 4294967296 bytes"},
        {"page of size 0",
         [](Application& a) {
             a.host_exchange.pages = {{0, 8}, {5, 0}};
         },
         "host page 5 is empty or larger than 4294967295 bytes"},
        {"page of 4 GiB",
         [](Application& a) {
             // 2^32 is one above the per-page maximum.
             a.host_exchange.pages = {{2, four_gib}};
         },
         "host page 2 is empty or larger than 4294967295 bytes"},
        {"page of 5 GiB outside the attach order",
         [](Application& a) {
             // 5 * (2^32 / 4) is 5 GiB; the per-page limit applies outside attach_order too.
             a.host_exchange.pages = {{0, 8}, {1, 5 * (four_gib / 4)}};
             a.host_exchange.attach_order = {0};
         },
         "host page 1 is empty or larger than 4294967295 bytes"},
        {"page table before page sizes",
         [](Application& a) {
             // The duplicate index is reported before the empty page.
             a.host_exchange.pages = {{3, 0}, {3, 8}};
         },
         "invalid host page table"},
        {"startup mark 0xffff", [](Application& a) { a.host_exchange.startup_mark = 0xffff; },
         "valid"},
        {"startup mark 0x10000", [](Application& a) { a.host_exchange.startup_mark = 0x10000; },
         "host startup mark 65536 is larger than 65535"},
        {"startup mark before the startup protocol",
         [](Application& a) {
             // startup_mark must be at most 0xffff, checked before the call's missing command
             // page.
             a.host_exchange.startup_mark = ~u32{0};
             a.host_exchange.calls = {{"c", 1, 1, {}, {}}};
         },
         "host startup mark 4294967295 is larger than 65535"},
        {"input and output ending at 4 GiB",
         [](Application& a) {
             // With one slice on each side, the third value plus the count must end by 2^32,
             // inputs and outputs checked apart: 2^32 - 64 + 64 and 2^32 - 1 + 1 end exactly at
             // 2^32, while 2^32 - 63 + 64 ends one byte over.
             host_call_with(a, {{1, 0, four_gib - 64, 64}}, {{1, 0, four_gib - 1, 1}});
         },
         "valid"},
        {"input past 4 GiB",
         [](Application& a) {
             host_call_with(a, {{1, 0, four_gib - 63, 64}}, {});
         },
         "host call c inputs exceed 4294967296 bytes"},
        {"output at 2^50",
         [](Application& a) {
             host_call_with(a, {}, {{1, 0, u64{1} << 50, 64}});
         },
         "host call c outputs exceed 4294967296 bytes"},
        {"output end beyond 64 bits",
         [](Application& a) {
             // ~0 + 1 wraps, and is still reported as exceeding the limit.
             host_call_with(a, {}, {{1, 0, ~u64{0}, 1}});
         },
         "host call c outputs exceed 4294967296 bytes"},
        {"empty output at 4 GiB",
         [](Application& a) {
             // An empty slice at offset 64 of the 64-byte page and at 2^32 passes both checks.
             host_call_with(a, {}, {{1, 64, four_gib, 0}});
         },
         "valid"},
        {"page bounds before the byte limit",
         [](Application& a) {
             // 1 + 64 overruns the 64-byte page and 2^50 overruns the limit; the page bound is
             // reported.
             host_call_with(a, {{1, 1, u64{1} << 50, 64}}, {});
         },
         "host call c exceeds page bounds"},
        {"inputs before outputs",
         [](Application& a) {
             // Inputs and outputs both end past 2^32; inputs are reported.
             host_call_with(a, {{1, 0, four_gib, 1}}, {{1, 0, four_gib, 1}});
         },
         "host call c inputs exceed 4294967296 bytes"},
    };
    // Each case edits its own fresh one_tile(), so no edit carries into the next; the label is
    // printed when the result differs.
    for (const RuleCase& c : cases) {
        Application app = one_tile();
        c.edit(app);
        EXPECT_EQ(failure(app), c.expected) << c.name;
    }
}

TEST(Validate, RealisticPackageIsValid) {
    // The shared fixture must pass every rule.
    EXPECT_EQ(failure(realistic_package()), "valid");
}

// The digest stream of the default package, byte by byte.
std::vector<u8> default_stream() {
    // Each text is its length as a 64-bit little-endian count followed by its bytes, and each
    // empty list adds only its 64-bit count. The words 0x4c000 and 0x9c000 add up to 0xe8000, the
    // window end the rule cases test.
    std::vector<u8> s;
    auto text = [&](std::string_view t) {
        append_le64(s, t.size());
        s.insert(s.end(), t.begin(), t.end());
    };
    append_le32(s, 2);
    text("vuq21");
    append_le32(s, 0x4c000);
    append_le32(s, 0x9c000);
    text("0.1.0");
    for (int i = 0; i < 5; ++i)
        append_le64(s, 0);  // blobs, tiles, three binding lists
    append_le32(s, 0);      // startup mark
    append_le32(s, 0);      // command page
    append_le64(s, 0);      // command offset
    for (int i = 0; i < 5; ++i)
        append_le64(s, 0);  // pages, attach order, calls, entries, writes
    return s;
}

TEST(BuildDigest, DefaultPackageHashesTenCountsAndTheHostScalars) {
    const auto stream = default_stream();
    // 4 + 13 + 4 + 4 + 13 + 40 + 4 + 4 + 8 + 40 = 134: each text takes 8 + 5 bytes and each of the
    // ten counts takes 8.
    ASSERT_EQ(stream.size(), 134u);
    EXPECT_EQ(Application{}.build_digest(), sha256(stream));
}

// external_syncs 0 adds nothing after the name and command; a nonzero value adds the raw marker
// text, with no length prefix, then the value as a 32-bit little-endian word.
TEST(BuildDigest, ExternalSyncsAddAMarkerOnlyWhenPresent) {
    Application app;
    app.entry_points = {{.name = "e", .command = 5, .external_syncs = 0}};
    auto stream = default_stream();
    // Drops the entry and write counts so one entry can be spliced in before the write count is
    // put back.
    stream.resize(stream.size() - 16);  // entry and write counts
    // Entry count 1, then the name as length 1 and 'e', then command 5.
    append_le64(stream, 1);
    append_le64(stream, 1);
    stream.push_back('e');
    append_le32(stream, 5);
    const usize without_syncs = stream.size();
    append_le64(stream, 0);
    EXPECT_EQ(app.build_digest(), sha256(stream));

    app.entry_points[0].external_syncs = 1;
    stream.resize(without_syncs);
    const std::string_view marker = "external-syncs";
    stream.insert(stream.end(), marker.begin(), marker.end());
    // external_syncs 1 as a little-endian 32-bit word, followed by the write count.
    stream.insert(stream.end(), {1, 0, 0, 0});
    append_le64(stream, 0);
    EXPECT_EQ(app.build_digest(), sha256(stream));
}

// build_digest hashes each blob's digest rather than its bytes and ignores blob_indices; list
// order, segment flags and digest bytes all change it. The indexing needs realistic_package() to
// have at least two writes, four tiles with two segments on the fourth, and three blobs.
TEST(BuildDigest, CoversBlobDigestsAndListOrderButNotBlobBytesOrIndex) {
    const Application base = realistic_package();
    Application same = base;
    same.blob_indices.clear();
    same.blobs[0].bytes.push_back(1);
    EXPECT_EQ(same.build_digest(), base.build_digest());

    Application swapped = base;
    std::swap(swapped.device_config_writes[0], swapped.device_config_writes[1]);
    EXPECT_NE(swapped.build_digest(), base.build_digest());
    Application flagged = base;
    flagged.tiles[3].segments[1].flags ^= 0x80;
    EXPECT_NE(flagged.build_digest(), base.build_digest());
    Application renamed = base;
    renamed.blobs[2].digest[31] ^= 1;
    EXPECT_NE(renamed.build_digest(), base.build_digest());
}

// The image runs from the lowest address, 0x4c000 from the empty segment, to the highest end
// 0x4c020, so it is 32 bytes: 16 zeros, then the 16 blob bytes at 0x4c010.
TEST(TileImage, PlacesSegmentsFromTheLowestAddress) {
    Application app;
    app.add_blob({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
    app.tiles.push_back({.physical_tile = 3,
                         .entry_point = 0,
                         .command_address = 0,
                         .diagnostic_address = 0,
                         .segments = {segment(0x4c000, 0), segment(0x4c010, 16, 16)}});
    // Collects the log events emitted while it lives, so the trace from tile_image can be checked.
    log::Capture capture;
    const auto image = app.tile_image(3);
    ASSERT_TRUE(image) << image.error().display();
    std::vector<u8> expected(16, 0);
    for (u8 b = 1; b <= 16; ++b)
        expected.push_back(b);
    EXPECT_EQ(*image, expected);

    // Exactly one trace event, carrying the tile, the base as hex text and the image length.
    const auto events = capture.with_message("reconstructing tile image");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, log::Level::Trace);
    EXPECT_EQ(events[0].target, "vuq_package");
    EXPECT_EQ(events[0].fields, (std::vector<log::Field>{log::Field("physical_tile", u32{3}),
                                                         log::Field("load_base", "0x4c000"),
                                                         log::Field("image_bytes", usize{32})}));
}

// Segments are copied in list order onto a zeroed image from 0x4c000 to 0x4c010: bytes 8..11 get
// aa while 12..15 stay zero, bytes 0..1 get bb from blob offset 4, the empty segment writes
// nothing, and the last copies bb over 10..11.
TEST(TileImage, LaterSegmentsWinAndTailsStayZero) {
    Application app;
    app.add_blob({0xaa, 0xaa, 0xaa, 0xaa, 0xbb, 0xbb});
    app.tiles.push_back(
        {.physical_tile = 3,
         .entry_point = 0,
         .command_address = 0,
         .diagnostic_address = 0,
         .segments = {segment(0x4c008, 8, 4), segment(0x4c000, 4, 2, 4), segment(0x4c00a, 0, 0)}});
    // Overlapping segments cannot pass validate; the image still follows list order.
    app.tiles[0].segments.push_back(segment(0x4c00a, 2, 2, 4));
    const auto image = app.tile_image(3);
    ASSERT_TRUE(image);
    EXPECT_EQ(*image,
              (std::vector<u8>{0xbb, 0xbb, 0, 0, 0, 0, 0, 0, 0xaa, 0xaa, 0xbb, 0xbb, 0, 0, 0, 0}));
}

// An unknown tile and a tile with no loadable segments fail first; the last two stop reads outside
// the blobs, since 0x400 file bytes exceed the 256-byte blob and blob 5 does not exist.
TEST(TileImage, Failures) {
    Application app = one_tile();
    // The invalid prefix shows this error has the Invalid kind.
    EXPECT_EQ(app.tile_image(8).error().display(), "invalid package: unknown tile 8");
    EXPECT_EQ(app.tile_image(7).error().text(), "tile has no loadable segments");
    // An unvalidated package must not lead outside its blobs.
    app.tiles[0].segments = {segment(0x4c000, 0x400, 0x400)};
    EXPECT_EQ(app.tile_image(7).error().text(), "invalid segment on tile 7");
    app.tiles[0].segments = {segment(0x4c000, 0x10, 0x10)};
    app.tiles[0].segments[0].blob = 5;
    EXPECT_EQ(app.tile_image(7).error().text(), "invalid segment on tile 7");
}

// Each kind has its own display prefix and debug form; cause() yields the inner text for io and
// nothing for invalid.
TEST(PackageError, TextsAndCauses) {
    EXPECT_EQ(PackageError::schema_enum(2).display(),
              "unknown schema enum value: Enum value or union discriminant 2 was not present in "
              "the schema.");
    EXPECT_EQ(PackageError::schema_enum(2).debug(), "SchemaEnum(2)");
    EXPECT_EQ(PackageError::capnp("bad").display(), "Cap'n Proto error: bad");
    EXPECT_EQ(PackageError::io("disk").display(), "I/O error: disk");
    EXPECT_EQ(PackageError::utf8("byte 3").display(), "invalid UTF-8 text: byte 3");
    EXPECT_EQ(PackageError::invalid("x").debug(), "Invalid(\"x\")");
    EXPECT_EQ(PackageError::io("disk").cause(), "disk");
    EXPECT_EQ(PackageError::invalid("x").cause(), std::nullopt);
}

}  // namespace
}  // namespace vuq::package
