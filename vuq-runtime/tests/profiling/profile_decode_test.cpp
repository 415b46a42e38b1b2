/*
 * Checks how ProfileLayout::decode splits a host result of little-endian words into a
 * ProfileReport. The layout gives the byte offset past the graph's own outputs and, for each tile,
 * an offset from there, its steps and whether it samples at boundaries. A boundary-sampled tile
 * reads one word more than it has steps and chains them, so each step ends where the next begins.
 * Any other tile reads a start word and an end word per step.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vuq/runtime/profiling/profile_layout.hpp"
#include "vuq/support/le.hpp"

namespace vuq::runtime {
namespace {

using package::CycleSample;
using package::ProfileReport;
using package::ProfileStep;
using package::ProfileStepKind;

// Sets both local_index and phase to index, with epoch 0, no kernel and no metadata.
ProfileStep step(u32 index, std::string operation) {
    return {index, index, 0, std::move(operation), ProfileStepKind::Compute, "", {}};
}

// Each value becomes four little-endian bytes, so words({1, 2}) is eight bytes long.
std::vector<u8> words(std::initializer_list<u32> values) {
    std::vector<u8> bytes;
    for (const u32 value : values)
        append_le32(bytes, value);
    return bytes;
}

// Decodes at clock rate 1 and gives the error's display text, or an empty string when decoding
// succeeds.
std::string decode_error(const ProfileLayout& layout, std::span<const u8> host_result) {
    const auto report = layout.decode(host_result, 1);
    return report ? std::string() : report.error().display();
}

// Two tiles after 8 bytes of the graph's own outputs: tile 64 with three
// boundary-sampled steps, then tile 65 with the one Graph step.
struct Profiled {
    ProfileLayout layout{
        8,
        {
            {64, 0, {step(0, "a"), step(1, "b"), step(2, "c")}, true},
            {65, 16, {step(0, "graph")}, false},
        },
    };
    // Words 0 and 1 are the graph's outputs. Tile 64 starts at byte 8 and reads four words. Tile
    // 65 starts at 8 + 16 = 24, which is word 6, and reads 7 and 9.
    std::vector<u8> host_result = words({0xdead, 0xbeef, 100, 150, 170, 400, 7, 9});
};

TEST(ProfileDecode, ConsecutiveBoundaryStepsShareASample) {
    const Profiled profiled;
    const auto report = profiled.layout.decode(profiled.host_result, 1'500'000'000);
    ASSERT_TRUE(report) << report.error().display();

    const ProfileLayout& layout = profiled.layout;
    // Tile 64's words 100, 150, 170 and 400 give the spans (100, 150), (150, 170) and (170, 400).
    const ProfileReport expected = {
        1'500'000'000,
        {
            {64,
             {CycleSample{layout.tiles[0].steps[0], 100, 150},
              CycleSample{layout.tiles[0].steps[1], 150, 170},
              CycleSample{layout.tiles[0].steps[2], 170, 400}}},
            {65, {CycleSample{layout.tiles[1].steps[0], 7, 9}}},
        },
    };
    EXPECT_EQ(*report, expected);
}

TEST(ProfileDecode, AGivenUpLayoutMovesItsStepsIntoTheSameReport) {
    Profiled profiled;
    const auto copied = profiled.layout.decode(profiled.host_result, 1'500'000'000);
    // The rvalue-qualified decode gives up the layout, and its report must equal the one decoded
    // from the intact layout.
    const auto moved = std::move(profiled.layout).decode(profiled.host_result, 1'500'000'000);
    ASSERT_TRUE(copied && moved);
    EXPECT_EQ(*moved, *copied);
}

TEST(ProfileDecode, HostResultMustHoldEveryTileRange) {
    Profiled profiled;
    EXPECT_EQ(decode_error(profiled.layout, profiled.host_result), "");
    // Bytes that no tile range covers are ignored.
    profiled.host_result.push_back(0xff);
    EXPECT_EQ(decode_error(profiled.layout, profiled.host_result), "");
    // Cutting 33 bytes down to 31 leaves tile 65's last word, bytes 28 to 31, one byte short.
    profiled.host_result.resize(profiled.host_result.size() - 2);
    EXPECT_EQ(decode_error(profiled.layout, profiled.host_result),
              "profile tile range exceeds host result");
    // Seven bytes do not reach the 8-byte output offset, and that error is reported before any
    // tile range is checked.
    profiled.host_result.resize(7);
    EXPECT_EQ(decode_error(profiled.layout, profiled.host_result),
              "profile output offset exceeds host result");
}

TEST(ProfileDecode, LayoutWithoutTilesKeepsTheClockRate) {
    const ProfileLayout layout{4, {}};
    const std::vector<u8> host_result = words({1});
    const auto report = layout.decode(host_result, 0);
    ASSERT_TRUE(report) << report.error().display();
    EXPECT_EQ(*report, (ProfileReport{0, {}}));
}

TEST(ProfileDecode, TileWithoutStepsTakesOnlyItsInitialSampleUnderBoundaries) {
    const struct {
        bool boundary_samples;
        usize bytes_taken;
    } cases[] = {{true, 4}, {false, 0}};
    // A boundary-sampled tile with no steps still reads its initial word, and any other tile reads
    // nothing. Either way the report lists the tile with no samples.
    for (const auto& c : cases) {
        const ProfileLayout layout{0, {{3, 0, {}, c.boundary_samples}}};
        const std::vector<u8> host_result(c.bytes_taken, 0);
        const auto report = layout.decode(host_result, 1);
        ASSERT_TRUE(report) << report.error().display();
        EXPECT_EQ(*report, (ProfileReport{1, {{3, {}}}}));
        if (c.bytes_taken > 0) {
            // One byte short of the initial word must fail.
            EXPECT_EQ(decode_error(layout, std::span(host_result).first(c.bytes_taken - 1)),
                      "profile tile range exceeds host result");
        }
    }
}

TEST(ProfileDecode, OffsetsPastTheEndAreRefusedWithoutWrapping) {
    const std::vector<u8> host_result = words({1, 2});
    // An offset of max - 2 plus the four-byte initial sample goes past usize's maximum, so it must
    // be refused rather than wrap around to a small end.
    const ProfileLayout far_tile{0, {{3, std::numeric_limits<usize>::max() - 2, {}, true}}};
    EXPECT_EQ(decode_error(far_tile, host_result), "profile tile range exceeds host result");
    const ProfileLayout far_output{std::numeric_limits<usize>::max(), {}};
    EXPECT_EQ(decode_error(far_output, host_result), "profile output offset exceeds host result");
}

}  // namespace
}  // namespace vuq::runtime
