/*
 * Checks how append_initial_segments turns one tile's byte arrays from the initializer map into
 * package segments. Each test fills the fixture's InitializerMap, keyed by tile and address, and
 * calls the function for a single tile. It then inspects the appended segments and the blobs added
 * to the shared Application. Touching or overlapping ranges must come out as one merged segment.
 * Disagreeing overlaps and address overflow must fail, and equal byte arrays must share one blob.
 */
#include "vuq/runtime/packaging/initializer_segments.hpp"

#include <vector>

#include <gtest/gtest.h>

namespace vuq::runtime {
namespace {

struct Expected {
    u32 address;
    std::vector<u8> bytes;
};

class InitializerSegments : public ::testing::Test {
  protected:
    // Appends into the fixture's own vector and app, so repeated calls accumulate segments and
    // blobs in the same place.
    Result<void> append(u16 tile) { return append_initial_segments(app, segments, initial, tile); }

    // Segments must appear in the listed order. Each must be a whole blob at offset 0, with equal
    // memory and file sizes and flags 3. The index streamed into each check tells which segment
    // failed.
    void expect_segments(const std::vector<Expected>& expected) {
        ASSERT_EQ(segments.size(), expected.size());
        for (usize i = 0; i < expected.size(); ++i) {
            const package::Segment& s = segments[i];
            const u32 size = static_cast<u32>(expected[i].bytes.size());
            EXPECT_EQ(s.address, expected[i].address) << i;
            EXPECT_EQ(s.memory_size, size) << i;
            EXPECT_EQ(s.file_size, size) << i;
            EXPECT_EQ(s.blob_offset, 0u) << i;
            EXPECT_EQ(s.flags, 3u) << i;
            ASSERT_LT(s.blob, app.blobs.size());
            EXPECT_EQ(app.blobs[s.blob].bytes, expected[i].bytes) << i;
        }
    }

    package::Application app;
    std::vector<package::Segment> segments;
    InitializerMap initial;
};

TEST_F(InitializerSegments, NoneOrOnlyEmptyInitializersAddNothing) {
    ASSERT_TRUE(append(0));
    // An empty byte array yields no segment. Tile 1's bytes are ignored when tile 0 is appended.
    initial[{0, 0xa0000}] = {};
    initial[{1, 0xa0000}] = {1, 2, 3, 4};
    ASSERT_TRUE(append(0));
    EXPECT_TRUE(segments.empty());
    EXPECT_TRUE(app.blobs.empty());
}

TEST_F(InitializerSegments, OverlappingOrTouchingInitializersMerge) {
    struct Case {
        const char* name;
        std::vector<std::pair<u32, std::vector<u8>>> entries;
        std::vector<Expected> expected;
    };
    const std::vector<u8> eight = {1, 2, 3, 4, 5, 6, 7, 8};
    // In "apart" the entries are given out of address order yet come back sorted. In the last
    // case, 0xa0000..0xa0004 and 0xa0008..0xa000c only join once 0xa0004..0xa0008 is added, giving
    // one 12-byte segment.
    const Case cases[] = {
        {"touching",
         {{0xa0000, eight}, {0xa0008, {9, 10, 11, 12}}},
         {{0xa0000, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}}}},
        {"overlapping and agreeing",
         {{0xa0000, eight}, {0xa0004, {5, 6, 7, 8, 9, 10, 11, 12}}},
         {{0xa0000, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}}}},
        {"apart",
         {{0xa0010, {3, 3, 3, 3}}, {0xa0000, {1, 1, 1, 1}}},
         {{0xa0000, {1, 1, 1, 1}}, {0xa0010, {3, 3, 3, 3}}}},
        {"nested", {{0xa0000, eight}, {0xa0002, {3, 4}}}, {{0xa0000, eight}}},
        {"gap filled by a later initializer",
         {{0xa0000, {1, 1, 1, 1}}, {0xa0008, {3, 3, 3, 3}}, {0xa0004, {2, 2, 2, 2}}},
         {{0xa0000, {1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Resets all fixture state so blobs and segments from the previous case do not count
        // toward this one.
        app = {};
        segments.clear();
        initial.clear();
        for (const auto& [address, bytes] : c.entries)
            initial[{2, address}] = bytes;
        ASSERT_TRUE(append(2));
        expect_segments(c.expected);
    }
}

TEST_F(InitializerSegments, DisagreeingOverlapIsAConflictNamingTheTile) {
    initial[{5, 0xa0000}] = {1, 2, 3, 4, 5, 6, 7, 8};
    // Both cover 0xa0004..0xa0008, but the byte at 0xa0007 is 8 in the first and 0 in the second.
    initial[{5, 0xa0004}] = {5, 6, 7, 0, 9, 10, 11, 12};
    const auto result = append(5);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), "conflicting initializers on tile 5");
}

TEST_F(InitializerSegments, OnlyTheGivenTilesInitializersAreUsed) {
    initial[{3, 0xa0000}] = {1, 2, 3, 4};
    initial[{4, 0xa0000}] = {9, 9, 9, 9};
    initial[{4, 0xa0004}] = {8, 8, 8, 8};
    ASSERT_TRUE(append(3));
    expect_segments({{0xa0000, {1, 2, 3, 4}}});
}

TEST_F(InitializerSegments, EqualBytesOnTwoTilesShareOneBlob) {
    initial[{0, 0xa0000}] = {1, 2, 3, 4};
    initial[{1, 0xb0000}] = {1, 2, 3, 4};
    ASSERT_TRUE(append(0));
    std::vector<package::Segment> other;
    // A second call with a fresh segment vector but the same app reuses the blob added for tile 0.
    ASSERT_TRUE(append_initial_segments(app, other, initial, 1));
    ASSERT_EQ(segments.size(), 1u);
    ASSERT_EQ(other.size(), 1u);
    EXPECT_EQ(app.blobs.size(), 1u);
    EXPECT_EQ(segments[0].blob, other[0].blob);
    EXPECT_EQ(other[0].address, 0xb0000u);
}

TEST_F(InitializerSegments, AnEndPastTheAddressSpaceIsARangeOverflow) {
    // 0xFFFFFFFC plus 8 bytes ends past the 32-bit address space, and the failure leaves segments
    // empty.
    initial[{0xffff, 0xFFFF'FFFC}] = {1, 2, 3, 4, 5, 6, 7, 8};
    const auto result = append(0xffff);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), "initializer range overflow");
    EXPECT_TRUE(segments.empty());
}

}  // namespace
}  // namespace vuq::runtime
