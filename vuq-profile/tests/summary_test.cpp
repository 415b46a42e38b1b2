#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "profile_test_support.hpp"
#include "vuq/profile/summary.hpp"

namespace vuq::profile {
namespace {

using package::CycleProfileFile;
using package::CycleSample;
using package::ProfileReport;
using package::ProfileStepKind;
using testing::read_back;

CycleSample sample(u32 phase, ProfileStepKind kind, u32 start, u32 end) {
    return {.step = {.local_index = 0,
                     .phase = phase,
                     .epoch = 0,
                     .operation = "step",
                     .kind = kind,
                     .kernel = "",
                     .metadata = {}},
            .start_cycle = start,
            .end_cycle = end};
}

constexpr auto sync = ProfileStepKind::Synchronization;
constexpr auto exchange = ProfileStepKind::Exchange;
constexpr auto compute = ProfileStepKind::Compute;
constexpr auto idle = ProfileStepKind::Idle;

// Three tiles at 1 MHz, so that a cycle is a microsecond.
//   tile 5: sync 0-100, exchange 100-130 (phase 0), compute 130-330 (1), idle 330-340 (2)
//   tile 3: sync 10-150, exchange 150-160 (0), compute 160-260 (1), compute 260-300 (2)
//   tile 9: sync 0-300, exchange 300-310 (0), idle 310-320 (1)
ProfileReport small_profile() {
    return {.clock_hz = 1'000'000,
            .tiles = {{.physical_tile = 5,
                       .samples = {sample(0, sync, 0, 100), sample(0, exchange, 100, 130),
                                   sample(1, compute, 130, 330), sample(2, idle, 330, 340)}},
                      {.physical_tile = 3,
                       .samples = {sample(0, sync, 10, 150), sample(0, exchange, 150, 160),
                                   sample(1, compute, 160, 260), sample(2, compute, 260, 300)}},
                      {.physical_tile = 9,
                       .samples = {sample(0, sync, 0, 300), sample(0, exchange, 300, 310),
                                   sample(1, idle, 310, 320)}}}};
}

TEST(Summary, FiguresWorkedOutByHand) {
    const auto summary = summarize(read_back<CycleProfileFile>(small_profile()));
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->tiles, 3u);
    EXPECT_EQ(summary->samples, 11u);
    EXPECT_EQ(summary->first_start, 0u);
    EXPECT_EQ(summary->last_end, 340u);
    // exchange 30 + 10 + 10, compute 200 + 100 + 40, sync 100 + 140 + 300, idle 10 + 10.
    EXPECT_EQ(summary->kind_cycles, (std::array<u64, 4>{50, 340, 540, 20}));
    // Phase 0 from tile 9's start at 0 to its exchange's end at 310; phase 1
    // from tile 5's compute at 130 to its end at 330; phase 2 from tile 3's
    // compute at 260 to tile 5's idle end at 340.
    EXPECT_EQ(summary->phases,
              (std::vector<PhaseSpan>{{0, 0, 310, 9}, {1, 130, 330, 5}, {2, 260, 340, 5}}));
    // Tile 9 computes nothing and is left out.
    EXPECT_EQ(summary->most_compute, (std::vector<TileCycles>{{5, 200}, {3, 140}}));
    EXPECT_EQ(summary->most_synchronization,
              (std::vector<TileCycles>{{9, 300}, {3, 140}, {5, 100}}));
}

TEST(Summary, TheTable) {
    const auto summary = summarize(read_back<CycleProfileFile>(small_profile()));
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary_text(*summary, "p.bin"),
              "cycle profile p.bin: 3 tiles, 11 samples, clock 1000000 Hz\n"
              "run span: cycle 0 to 340, 340 cycles, 340.000 us\n"
              "\n"
              "step kind            cycles over all tiles     share\n"
              "exchange                                50      5.3%\n"
              "compute                                340     35.8%\n"
              "synchronization                        540     56.8%\n"
              "idle                                    20      2.1%\n"
              "all                                    950    100.0%\n"
              "\n"
              "phase        first start      last end   span cycles         span us"
              "   ends last on tile\n"
              "0                      0           310           310         310.000"
              "                   9\n"
              "1                    130           330           200         200.000"
              "                   5\n"
              "2                    260           340            80          80.000"
              "                   5\n"
              "\n"
              "most cycles in compute                  longest in synchronization\n"
              "tile              cycles                tile              cycles\n"
              "5                    200                9                    300\n"
              "3                    140                3                    140\n"
              "                                        5                    100\n");
}

TEST(Summary, TenTilesAtMostTheLowerFirstAmongEquals) {
    ProfileReport report{.clock_hz = 1'500'000'000, .tiles = {}};
    for (u32 tile = 0; tile < 12; ++tile) {
        // Tiles 10 and 11 compute as long as tile 9.
        const u32 cycles = std::min(tile, 9u) * 1000 + 1000;
        report.tiles.push_back(
            {.physical_tile = tile * 64,
             .samples = {sample(0, compute, 4'000'000'000, 4'000'000'000 + cycles)}});
    }
    const auto summary = summarize(read_back<CycleProfileFile>(report));
    ASSERT_TRUE(summary);
    std::vector<u32> ranked;
    for (const TileCycles& tile : summary->most_compute)
        ranked.push_back(tile.physical_tile);
    EXPECT_EQ(ranked, (std::vector<u32>{576, 640, 704, 512, 448, 384, 320, 256, 192, 128}));
    EXPECT_TRUE(summary->most_synchronization.empty());
    // Every line of the table fits in 100 columns.
    std::istringstream lines(summary_text(*summary, std::string(40, 'x')));
    for (std::string line; std::getline(lines, line);)
        EXPECT_LE(line.size(), 100u) << line;
}

TEST(Summary, AProfileWithoutSamples) {
    const auto summary = summarize(read_back<CycleProfileFile>(
        ProfileReport{.clock_hz = 7, .tiles = {{.physical_tile = 1, .samples = {}}}}));
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary_text(*summary, "p.bin"),
              "cycle profile p.bin: 1 tiles, 0 samples, clock 7 Hz\nno samples\n");
}

}  // namespace
}  // namespace vuq::profile
