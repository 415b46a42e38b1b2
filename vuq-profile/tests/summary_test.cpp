/*
 * Checks the cycle-profile summary from end to end. Each test builds a ProfileReport in memory,
 * writes it and reads it back as a CycleProfileFile, runs summarize on it, and compares either the
 * CycleSummary fields or the text that summary_text renders from them. The sample helper and the
 * step-kind aliases keep the profiles short. late_tile_profile and tied_profile are shared by
 * several tests, and the ahead profile and the table checks come from the test support header. The
 * cases cover start-up detection, phase spans, the critical path, tied figures, kernels, name
 * escaping, and profiles with no work or no samples.
 */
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

// Builds one step with local_index and epoch 0, operation "step" and no metadata, so only the
// phase, kind, cycle bounds and kernel vary. With the default kernel a compute step names no
// kernel; the Kernels test relies on this to show that such a step is not counted as a launch.
CycleSample sample(u32 phase, ProfileStepKind kind, u32 start, u32 end, std::string kernel = "") {
    // C++20 designated initializers must follow the members' declaration order, so any reordering
    // of CycleSample or its step struct must be mirrored here.
    return {.step = {.local_index = 0,
                     .phase = phase,
                     .epoch = 0,
                     .operation = "step",
                     .kind = kind,
                     .kernel = std::move(kernel),
                     .metadata = {}},
            .start_cycle = start,
            .end_cycle = end};
}

// The kind_cycles arrays below use the same order as the summary's table: exchange, compute,
// synchronization, idle.
constexpr auto sync = ProfileStepKind::Synchronization;
constexpr auto exchange = ProfileStepKind::Exchange;
constexpr auto compute = ProfileStepKind::Compute;
constexpr auto idle = ProfileStepKind::Idle;

// Round-trips the report through the file format so that every test also exercises serialization.
// On failure the EXPECT records the error, and a default summary is returned so the test goes on
// without dereferencing an empty result.
CycleSummary summary_of(const ProfileReport& report) {
    auto summary = summarize(read_back<CycleProfileFile>(report));
    EXPECT_TRUE(summary);
    return summary ? *std::move(summary) : CycleSummary{};
}

// Fails for every output line longer than 100 characters and prints the offending line.
void expect_narrow(const std::string& text) {
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        EXPECT_LE(line.size(), 100u) << line;
}

// Three tiles at 1 MHz, so that a cycle is a microsecond, listed out of
// order. They start at 10, 0 and 60 and wait until 100; then an exchange, a
// compute phase in which tile 4 computes 30 cycles longer than tile 1 and
// tile 7 none, and an exchange that every tile waits for until 205:
//   tile 4: sync 10-100, exchange 100-120 (0), gemm 120-200 (1), sync 200-205, exchange 205-215 (2)
//   tile 1: sync  0-100, exchange 100-120 (0), gemm 120-170 (1), sync 170-205, exchange 205-215 (2)
//   tile 7: sync 60-100, exchange 100-120 (0), idle 120-120 (1), sync 120-205, exchange 205-215 (2)
ProfileReport late_tile_profile() {
    // Phase 0 runs sync from start to 100, then exchange to 120. Phase 1 computes "gemm" until
    // compute_end if that is past 120; otherwise it is a zero-length idle at 120. Phase 2 syncs
    // until 205 and exchanges to 215. For example, tile(7, 60, 120) gets idle 120-120 and sync
    // 120-205, which is 85 cycles.
    const auto tile = [](u32 physical, u32 start, u32 compute_end) {
        std::vector<CycleSample> samples = {sample(0, sync, start, 100),
                                            sample(0, exchange, 100, 120)};
        samples.push_back(compute_end > 120 ? sample(1, compute, 120, compute_end, "gemm")
                                            : sample(1, idle, 120, 120));
        samples.push_back(sample(2, sync, compute_end, 205));
        samples.push_back(sample(2, exchange, 205, 215));
        return package::TileProfile{.physical_tile = physical, .samples = std::move(samples)};
    };
    // The tiles are listed as 4, 1, 7, so any tile lists in the results come out sorted by tile
    // number rather than input order.
    return {.clock_hz = 1'000'000, .tiles = {tile(4, 10, 200), tile(1, 0, 170), tile(7, 60, 120)}};
}

TEST(Summary, StartUpApartAndALateTile) {
    const CycleSummary summary = summary_of(late_tile_profile());
    // Three tiles with five samples each make 15.
    EXPECT_EQ(summary.tiles, 3u);
    EXPECT_EQ(summary.samples, 15u);
    EXPECT_EQ(summary.first_start, 0u);
    EXPECT_EQ(summary.last_end, 215u);
    // Start-up ends at 100, where every tile's first synchronization ends. A TiedTiles holds the
    // figure, how many tiles share it, and the lowest of those tiles: tile 1 starts first at 0 and
    // tile 7 last at 60.
    EXPECT_EQ(summary.start_up,
              (StartUp{.end = 100, .first_to_start = {0, 1, {1}}, .last_to_start = {60, 1, {7}}}));
    // After start-up: exchange 3 * 20 + 3 * 10, compute 80 + 50, sync 5 + 35 + 85.
    EXPECT_EQ(summary.kind_cycles, (std::array<u64, 4>{90, 130, 125, 0}));
    // Tile 7 has only a zero-length idle in phase 1, so two of the three tiles count as computing.
    EXPECT_EQ(summary.computing_tiles, 2u);
    // Phase 1 takes from the end of phase 0 to tile 4's end, 80 cycles, and
    // tile 4 works all of them: 30 more than the median (the lower of 50 and
    // 80). Phase 2 waits 5 cycles for the synchronization of tile 4.
    EXPECT_EQ(summary.phases, (std::vector<PhaseFigures>{{.phase = 0,
                                                          .start = 100,
                                                          .end = 120,
                                                          .busiest = TiedTiles{20, 3, {1, 4, 7}},
                                                          .busiest_compute = 0,
                                                          .busiest_exchange = 20,
                                                          .median_work = 20},
                                                         {.phase = 1,
                                                          .start = 120,
                                                          .end = 200,
                                                          .busiest = TiedTiles{80, 1, {4}},
                                                          .busiest_compute = 80,
                                                          .busiest_exchange = 0,
                                                          .median_work = 50},
                                                         {.phase = 2,
                                                          .start = 200,
                                                          .end = 215,
                                                          .busiest = TiedTiles{10, 3, {1, 4, 7}},
                                                          .busiest_compute = 0,
                                                          .busiest_exchange = 10,
                                                          .median_work = 10}}));
    // The spans add up to the run after start-up, 100 to 215.
    EXPECT_EQ(critical_path(summary.phases),
              (CriticalPath{.compute = 80, .exchange = 30, .rest = 5, .span = 115}));
    // Per-tile compute totals from the highest down; tile 7, with no compute, gets no row.
    EXPECT_EQ(summary.most_compute, (std::vector<TiedTiles>{{80, 1, {4}}, {50, 1, {1}}}));
    // The waits of start-up are not in here.
    EXPECT_EQ(summary.most_synchronization,
              (std::vector<TiedTiles>{{85, 1, {7}}, {35, 1, {1}}, {5, 1, {4}}}));
    // Figures are name, launches, total cycles, then minimum, median and maximum per launch. The
    // two gemm launches take 80 (tile 4) and 50 (tile 1), giving 130 in all, and the lower median
    // of the two is 50.
    EXPECT_EQ(summary.kernels, (std::vector<KernelFigures>{{"gemm", 2, 130, 50, 50, 80}}));
}

TEST(Summary, TheTable) {
    // The name passed in is echoed in the first line as the file the profile came from.
    const std::string text = summary_text(summary_of(late_tile_profile()), "p.bin");
    // Traced shares: start-up is 100 of 215 = 46.5%. Critical path is 80/115 = 69.6%, 30/115 =
    // 26.1% and 5/115 = 4.3%. Step kinds are 90, 130 and 125 out of 345, or 26.1%, 37.7% and
    // 36.2%. In phase 2 the busiest tile works 10 of a 15-cycle span, so its "no work" is 5/15 =
    // 33.3%.
    EXPECT_EQ(text,
              "cycle profile p.bin: 3 tiles, 15 samples, clock 1000000 Hz\n"
              "run: cycle 0 to 215, 215 cycles, 215.000 us\n"
              "\n"
              "start-up: cycle 0 to 100, 100 cycles, 100.000 us, 46.5% of the run\n"
              "  first to start  cycle 0              1 tile  1\n"
              "  last to start   cycle 60             1 tile  7\n"
              "\n"
              "after start-up: cycle 100 to 215, 115 cycles, 115.000 us\n"
              "\n"
              "critical path: bound by compute; the busiest tile of each phase computes 69.6% of "
              "it\n"
              "  over the phases                                   cycles     share\n"
              "  busiest tile's compute                                80     69.6%\n"
              "  busiest tile's exchange                               30     26.1%\n"
              "  synchronization and imbalance                          5      4.3%\n"
              "  the phases' spans                                    115    100.0%\n"
              "\n"
              "tiles that compute: 2; tiles that only exchange or wait: 1\n"
              "\n"
              "step kinds, summed over all 3 tiles, the 1 that only exchanges or waits "
              "included\n"
              "step kind            cycles over all tiles     share\n"
              "exchange                                90     26.1%\n"
              "compute                                130     37.7%\n"
              "synchronization                        125     36.2%\n"
              "idle                                     0      0.0%\n"
              "all                                    345    100.0%\n"
              "\n"
              "phases, each from the end of the one before; busiest work: the most compute and\n"
              "exchange cycles of a tile within the span; tiles as busy: how many tiles do as "
              "much;\n"
              "median work: over the tiles that compute; no work: the share of the span in which\n"
              "the busiest tile does none\n"
              "phase   span cycles  span us  busiest work  kind      on tile  tiles as busy  "
              "median work  no work\n"
              "0                20   20.000            20  exchange        1              3      "
              "     20     0.0%\n"
              "1                80   80.000            80  compute         4              1      "
              "     50     0.0%\n"
              "2                15   15.000            10  exchange        1              3      "
              "     10    33.3%\n"
              "\n"
              "most cycles in compute         tiles  lowest tiles\n"
              "                          80       1  4\n"
              "                          50       1  1\n"
              "\n"
              "longest in synchronization     tiles  lowest tiles\n"
              "                          85       1  7\n"
              "                          35       1  1\n"
              "                           5       1  4\n"
              "\n"
              "kernels: cycles over all tiles; per launch the minimum, median and maximum\n"
              " launches         cycles         min      median         max  kernel\n"
              "        2            130          50          50          80  gemm\n");
    // Even the full table must keep every line within 100 characters.
    expect_narrow(text);
}

// Whatever their widths, the entries of every table stay apart and its
// columns aligned: a column is as wide as its widest entry.
TEST(Summary, ColumnsStayApartWhateverTheirWidth) {
    // Wraps the given samples in a report for a single tile 0 at the given clock.
    const auto one_tile = [](u64 clock_hz, std::vector<CycleSample> samples) {
        return ProfileReport{.clock_hz = clock_hz,
                             .tiles = {{.physical_tile = 0, .samples = std::move(samples)}}};
    };
    // Stretches the figure widths. At 1.5 GHz, 15,000,000 cycles is 10,000 us and 150,000,000
    // cycles is 100,000 us. At 1 Hz a cycle is a second, the phase numbers jump to 7 and ten
    // digits, and the end 4,294,967,295 is the largest value a u32 cycle can hold.
    const ProfileReport profiles[] = {
        late_tile_profile(),
        // Phases of 10,000 and 100,000 us.
        one_tile(1'500'000'000,
                 {sample(0, sync, 0, 100), sample(0, compute, 100, 15'000'100, "gemm"),
                  sample(1, exchange, 15'000'100, 165'000'100)}),
        // A one-cycle phase of a second, and a phase of ten digits whose
        // kernel takes the most cycles a sample can.
        one_tile(1, {sample(0, sync, 0, 1), sample(7, exchange, 1, 2),
                     sample(1'234'567'890, compute, 2, 4'294'967'295, "k")}),
    };
    // Each profile is summarized, and each of its five tables is checked on its own.
    for (const ProfileReport& report : profiles) {
        const std::string text = summary_text(summary_of(report), "p.bin");
        // On any failure the whole rendered text is printed, so the broken table can be seen.
        SCOPED_TRACE(text);
        // table_lines picks out the table that begins with the given header. The pattern gives one
        // letter per column; the phase table has nine columns.
        testing::expect_apart_and_aligned(testing::table_lines(text, "phase "), "lrrrlrrrr");
        testing::expect_apart_and_aligned(testing::table_lines(text, "step kind "), "lrr");
        testing::expect_apart_and_aligned(testing::table_lines(text, "  over the phases"), "lrr");
        testing::expect_apart_and_aligned(testing::table_lines(text, "most cycles in compute"),
                                          "-rl");
        testing::expect_apart_and_aligned(testing::table_lines(text, " launches"), "rrrrrl");
    }
}

// Of tile 0's compute ahead in phase 1, from 1050, only the 70 cycles within
// the phase's span, from 1100, count.
TEST(Summary, WorkAheadOfTheSpanIsLeftOff) {
    // The shared profile is one in which tile 0 starts phase 1's compute at 1050, before phase 0
    // ends at 1100.
    const ProfileReport report = testing::ahead_profile();
    const CycleSummary summary = summary_of(report);
    // In phase 1, tile 0's compute is cut to the 70 cycles inside the 1100-1200 span. That gives
    // the median of 70, while tile 1's 100 cycles make it the busiest tile.
    EXPECT_EQ(summary.phases, (std::vector<PhaseFigures>{{.phase = 0,
                                                          .start = 1000,
                                                          .end = 1100,
                                                          .busiest = TiedTiles{100, 1, {1}},
                                                          .busiest_compute = 0,
                                                          .busiest_exchange = 100,
                                                          .median_work = 50},
                                                         {.phase = 1,
                                                          .start = 1100,
                                                          .end = 1200,
                                                          .busiest = TiedTiles{100, 1, {1}},
                                                          .busiest_compute = 100,
                                                          .busiest_exchange = 0,
                                                          .median_work = 70}}));
    // Compute is phase 1's busiest 100 and exchange is phase 0's busiest 100. Together they fill
    // the 200-cycle span, so nothing is left for the rest.
    EXPECT_EQ(critical_path(summary.phases),
              (CriticalPath{.compute = 100, .exchange = 100, .rest = 0, .span = 200}));
    // The totals count every cycle.
    EXPECT_EQ(summary.kind_cycles, (std::array<u64, 4>{150, 220, 30, 0}));
    // Tile 0's 120 compute cycles include the 50 from 1050 to 1100 that the phase figures leave
    // off.
    EXPECT_EQ(summary.most_compute, (std::vector<TiedTiles>{{120, 1, {0}}, {100, 1, {1}}}));
}

// The critical path says first what bounds the run: the largest of its parts.
TEST(Summary, WhatBoundsTheRun) {
    // Wraps the given samples in a report for a single tile 0 at 1 MHz, so a cycle is a
    // microsecond.
    const auto one_tile = [](std::vector<CycleSample> samples) {
        return ProfileReport{.clock_hz = 1'000'000,
                             .tiles = {{.physical_tile = 0, .samples = std::move(samples)}}};
    };
    // Each case pairs a report with the verdict line expected. Exchange 10-30 against compute
    // 30-40 gives exchange 20 of 30, or 66.7%. Replacing that exchange with idle leaves 20 cycles
    // of phase 0 without work, so imbalance bounds the run. Exchange and compute of 10 each tie,
    // and compute wins at 50.0%. A zero-length compute after start-up spans nothing.
    const struct {
        ProfileReport report;
        std::string verdict;
    } cases[] = {
        {late_tile_profile(),
         "critical path: bound by compute; the busiest tile of each phase computes 69.6% of it\n"},
        {one_tile(
             {sample(0, sync, 0, 10), sample(0, exchange, 10, 30), sample(1, compute, 30, 40)}),
         "critical path: bound by exchange; the busiest tile of each phase exchanges 66.7% of "
         "it\n"},
        {one_tile({sample(0, sync, 0, 10), sample(0, idle, 10, 30), sample(1, compute, 30, 40)}),
         "critical path: bound by imbalance; the busiest tile of each phase waits 66.7% of it\n"},
        // Equal parts: compute before exchange.
        {one_tile(
             {sample(0, sync, 0, 10), sample(0, exchange, 10, 20), sample(1, compute, 20, 30)}),
         "critical path: bound by compute; the busiest tile of each phase computes 50.0% of it\n"},
        {one_tile({sample(0, sync, 0, 10), sample(1, compute, 10, 10)}),
         "critical path: the phases span no cycles\n"},
    };
    // The verdict is the first line of the critical-path section.
    for (const auto& c : cases) {
        const std::string text = summary_text(summary_of(c.report), "p.bin");
        // Right after the start-up.
        const usize after = text.find("\n\ncritical path: ");
        // Stops this case before npos would be used as an offset below.
        ASSERT_NE(after, std::string::npos) << text;
        // after + 2 skips the blank line's two newlines, landing on the verdict's first character.
        EXPECT_EQ(text.substr(after + 2, c.verdict.size()), c.verdict) << text;
        // The after-start-up section must come before the critical path.
        EXPECT_LT(text.find("after start-up: "), after);
    }
}

// Twelve tiles, 0 to 110, listed from the highest: all start at 0 and wait
// until 50, compute for cycles that two, five or one tiles share, then wait
// 10 cycles each and exchange 7.
ProfileReport tied_profile() {
    // Tiles 0 to 110 in steps of 10.
    const std::array<u32, 12> computes = {200, 200, 200, 500, 300, 200,
                                          100, 500, 450, 400, 200, 50};
    ProfileReport report{.clock_hz = 1'000'000, .tiles = {}};
    // Counts t from 11 down to 0, so the tiles are pushed highest first and the results must sort
    // them. Tile numbers are 10 * t.
    for (u32 t = 12; t-- > 0;) {
        // For example, t = 3 computes 500 and ends at 550. Tiles 30 and 70 (t = 3 and 7) share the
        // longest compute, 500.
        const u32 end = 50 + computes[t];
        report.tiles.push_back(
            {.physical_tile = 10 * t,
             .samples = {sample(0, sync, 0, 50), sample(1, compute, 50, end),
                         sample(2, sync, end, end + 10), sample(2, exchange, end + 10, end + 17)}});
    }
    return report;
}

TEST(Summary, EqualFiguresAreOneRow) {
    const CycleSummary summary = summary_of(tied_profile());
    // All twelve tiles share the figure 0. The list of lowest tiles holds at most four of them.
    const TiedTiles all = {0, 12, {0, 10, 20, 30}};
    // Every tile starts its sync at 0, so the first and last to start are the same single row.
    EXPECT_EQ(summary.start_up, (StartUp{.end = 50, .first_to_start = all, .last_to_start = all}));
    // Five figures at most: the five tiles at 200 are one row, 100 and 50 are left out.
    EXPECT_EQ(summary.most_compute, (std::vector<TiedTiles>{{500, 2, {30, 70}},
                                                            {450, 1, {80}},
                                                            {400, 1, {90}},
                                                            {300, 1, {40}},
                                                            {200, 5, {0, 10, 20, 50}}}));
    // Every tile waits the same 10 cycles after computing, so one row covers all twelve.
    EXPECT_EQ(summary.most_synchronization, (std::vector<TiedTiles>{{10, 12, {0, 10, 20, 30}}}));
    // Phase 0 holds only the start-up, leaving phases 1 and 2. The size is asserted before the
    // entries are indexed.
    ASSERT_EQ(summary.phases.size(), 2u);
    // phases[0] is phase 1, which ends at 550 with tiles 30 and 70.
    EXPECT_EQ(summary.phases[0].busiest, (TiedTiles{500, 2, {30, 70}}));
    // The lower median of twelve: the sixth, 200.
    EXPECT_EQ(summary.phases[0].median_work, 200u);
    // Phase 2 spans from the end of the longest compute, at 550: only the two
    // tiles that end it exchange within the span; the others went ahead.
    EXPECT_EQ(summary.phases[1].busiest, (TiedTiles{7, 2, {30, 70}}));

    // A 40-character file name lengthens the header line, which must still fit within 100
    // characters.
    const std::string text = summary_text(summary, std::string(40, 'x'));
    // A tie of more than four tiles is shown as its lowest four followed by "...".
    EXPECT_NE(text.find("  first to start  cycle 0              12 tiles  0, 10, 20, 30, ...\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("most cycles in compute         tiles  lowest tiles\n"
                        "                         500       2  30, 70\n"
                        "                         450       1  80\n"
                        "                         400       1  90\n"
                        "                         300       1  40\n"
                        "                         200       5  0, 10, 20, 50, ...\n"
                        "\n"
                        "longest in synchronization     tiles  lowest tiles\n"
                        "                          10      12  0, 10, 20, 30, ...\n"),
              std::string::npos)
        << text;
    expect_narrow(text);
}

// Without a synchronization first on every tile (graph granularity: one
// sample a tile) the start-up cannot be told apart, and every figure covers
// the whole run.
TEST(Summary, WithoutAStartUp) {
    // Each case holds its expected figures next to the report, since the two profiles differ.
    struct Case {
        const char* name;
        ProfileReport report;
        std::array<u64, 4> kind_cycles;
        std::vector<PhaseFigures> phases;
        std::vector<TiedTiles> most_synchronization;
    };
    // Graph granularity gives one compute sample per tile with no leading sync: 2271 + 800 + 801 =
    // 3872 compute cycles, and the lower median of three is 801. In the second case only tile 0
    // syncs first, so its 10 sync cycles stay in the figures, and the lower median of 20 and 25 is
    // 20.
    const std::vector<Case> cases = {
        {"graph granularity",
         {.clock_hz = 1'500'000'000,
          .tiles = {{.physical_tile = 1471, .samples = {sample(0, compute, 100, 2371)}},
                    {.physical_tile = 0, .samples = {sample(0, compute, 100, 900)}},
                    {.physical_tile = 1, .samples = {sample(0, compute, 100, 901)}}}},
         {0, 3872, 0, 0},
         {{0, 100, 2371, TiedTiles{2271, 1, {1471}}, 2271, 0, 801}},
         {}},
        {"one tile without",
         {.clock_hz = 1'000'000,
          .tiles = {{.physical_tile = 0,
                     .samples = {sample(0, sync, 0, 10), sample(0, compute, 10, 30)}},
                    {.physical_tile = 1, .samples = {sample(0, compute, 5, 30)}}}},
         {0, 45, 10, 0},
         {{0, 0, 30, TiedTiles{25, 1, {1}}, 25, 0, 20}},
         {{10, 1, {0}}}},
    };
    // With no start-up, the totals and phases start at the first sample, not after a
    // synchronization.
    for (const Case& c : cases) {
        // Failures name the case they come from.
        SCOPED_TRACE(c.name);
        const CycleSummary summary = summary_of(c.report);
        EXPECT_EQ(summary.start_up, std::nullopt);
        EXPECT_EQ(summary.kind_cycles, c.kind_cycles);
        // Both cases compute on every tile.
        EXPECT_EQ(summary.computing_tiles, summary.tiles);
        EXPECT_EQ(summary.phases, c.phases);
        EXPECT_EQ(summary.most_synchronization, c.most_synchronization);
        // No sample here names a kernel.
        EXPECT_TRUE(summary.kernels.empty());
        // The text says why the start-up is missing instead of leaving the section out.
        EXPECT_NE(summary_text(summary, "p.bin")
                      .find("start-up: not told apart, as not every tile begins with a "
                            "synchronization\n"),
                  std::string::npos);
    }
}

TEST(Summary, Kernels) {
    // A 50-character name checks that the kernel column takes any width without breaking the row.
    const std::string long_name(50, 'k');
    const ProfileReport report = {
        .clock_hz = 1'000'000,
        .tiles = {
            {.physical_tile = 0,
             .samples = {sample(0, compute, 0, 30, "gemm"), sample(1, compute, 30, 35, "copy"),
                         sample(2, compute, 35, 36, long_name)}},
            {.physical_tile = 1,
             .samples = {sample(0, compute, 0, 10, "gemm"), sample(1, compute, 10, 17, "copy")}},
            // A compute step without a kernel is no launch.
            {.physical_tile = 2,
             .samples = {sample(0, compute, 0, 20, "gemm"), sample(1, compute, 20, 32, "add"),
                         sample(2, compute, 32, 72)}}}};
    // gemm takes 30 + 10 + 20 = 60 cycles. Its minimum is 10, its median 20 and its maximum 30.
    // copy takes 5 + 7, and its lower median is 5. Tile 2's final compute, 32-72, names no kernel
    // and is no launch.
    const CycleSummary summary = summary_of(report);
    // The most cycles first; add and copy, at 12 each, by name.
    EXPECT_EQ(summary.kernels, (std::vector<KernelFigures>{{"gemm", 3, 60, 10, 20, 30},
                                                           {"add", 1, 12, 12, 12, 12},
                                                           {"copy", 2, 12, 5, 5, 7},
                                                           {long_name, 1, 1, 1, 1, 1}}));
    // Tile 2 goes ahead into phases 1 and 2 (at 20 and 32) before tile 0
    // ends the phases before them (at 30 and 35); the critical path counts
    // its work only within the spans, 5 and 37 cycles.
    EXPECT_EQ(critical_path(summary.phases),
              (CriticalPath{.compute = 72, .exchange = 0, .rest = 0, .span = 72}));
    // Spans are 30, then 5 (30-35), then 37 (35-72). Tile 2's compute is cut to each span, adding
    // up to 72.
    const std::string text = summary_text(summary, "p.bin");
    // The name last: every row is one line, its figures in their columns,
    // however long the name.
    EXPECT_NE(
        text.find("kernels: cycles over all tiles; per launch the minimum, median and maximum\n"
                  " launches         cycles         min      median         max  kernel\n"
                  "        3             60          10          20          30  gemm\n"
                  "        1             12          12          12          12  add\n"
                  "        2             12           5           5           7  copy\n"
                  "        1              1           1           1           1  " +
                  long_name + "\n"),
        std::string::npos)
        << text;
}

// Names come from the file: whatever they hold reaches the terminal escaped,
// a row stays one line, is drawn in the order of its bytes, and no two names
// show alike: a backslash and an n are not a line break.
TEST(Summary, NamesAreEscaped) {
    // The name holds bytes that must not reach a terminal raw, among them a line break and a
    // carriage return.
    const std::string evil = "evil\x1b[31mRED\nfake row 999\r\xc2\x9b\x7f";
    // "a\\nb" is a backslash followed by n, while "a\nb" holds a real newline. Both must render,
    // and differently.
    const ProfileReport report = {
        .clock_hz = 1'000'000,
        .tiles = {{.physical_tile = 0, .samples = {sample(0, compute, 0, 30, evil)}},
                  {.physical_tile = 1, .samples = {sample(0, compute, 0, 20, "a\\nb")}},
                  {.physical_tile = 2, .samples = {sample(0, compute, 0, 10, "a\nb")}},
                  {.physical_tile = 3,
                   .samples = {sample(0, compute, 0, 5,
                                      "gemm\xe2\x80\xae"
                                      "23_f\xe2\x81\xa6")}}}};
    // Rows are ordered by cycles, 30, 20, 10, 5, which matches the expected order below.
    const std::string text = summary_text(summary_of(report), "p.bin");
    EXPECT_NE(text.find("        1             30          30          30          30  "
                        "evil\\u{1b}[31mRED\\nfake row 999\\r\\u{9b}\\u{7f}\n"
                        "        1             20          20          20          20  a\\\\nb\n"
                        "        1             10          10          10          10  a\\nb\n"
                        "        1              5           5           5           5  "
                        "gemm\\u{202e}23_f\\u{2066}\n"),
              std::string::npos)
        << text;
    // The newline in the name never starts a new line of its own.
    EXPECT_EQ(text.find("fake row 999\n"), std::string::npos);
    // Every byte of the output is a newline or printable ASCII from 0x20 to 0x7e.
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        EXPECT_TRUE(c == '\n' || (byte >= 0x20 && byte < 0x7f)) << int{byte};
    }
}

// A kernel's name ends its row: one whose ends are spaces, or which holds a
// quote or nothing, is quoted as a shell would quote it, so that `gemm` and
// `gemm ` are two rows that show apart.
TEST(Summary, KernelsThatDifferAtTheirEndsShowApart) {
    // The names differ only by a leading or trailing space, or they hold quotes, and each must
    // show apart at the end of its row.
    const ProfileReport report = {
        .clock_hz = 1'000'000,
        .tiles = {{.physical_tile = 0, .samples = {sample(0, compute, 0, 50, "gemm")}},
                  {.physical_tile = 1, .samples = {sample(0, compute, 0, 40, "gemm ")}},
                  {.physical_tile = 2, .samples = {sample(0, compute, 0, 30, " gemm")}},
                  {.physical_tile = 3, .samples = {sample(0, compute, 0, 20, "''")}},
                  {.physical_tile = 4, .samples = {sample(0, compute, 0, 10, "it's \"x\"")}}}};
    const std::string text = summary_text(summary_of(report), "p.bin");
    // A plain name stays bare. A name with edge spaces is single-quoted. "''" is double-quoted. In
    // the last name, the single quote is written as '\'' while the double quotes stay inside
    // single quotes.
    EXPECT_NE(text.find("        1             50          50          50          50  gemm\n"
                        "        1             40          40          40          40  'gemm '\n"
                        "        1             30          30          30          30  ' gemm'\n"
                        "        1             20          20          20          20  \"''\"\n"
                        "        1             10          10          10          10  "
                        "'it'\\''s \"x\"'\n"),
              std::string::npos)
        << text;
}

TEST(Summary, WithoutComputingTiles) {
    // Two tiles that only synchronize, exchange or idle. Start-up ends at 10, where tile 3's first
    // sync ends.
    const ProfileReport report = {
        .clock_hz = 1'000'000,
        .tiles = {{.physical_tile = 2,
                   .samples = {sample(0, sync, 0, 10), sample(0, exchange, 10, 14),
                               sample(1, idle, 14, 15), sample(2, sync, 15, 20)}},
                  {.physical_tile = 3,
                   .samples = {sample(0, sync, 5, 10), sample(0, exchange, 10, 16),
                               sample(1, idle, 16, 16), sample(2, sync, 16, 20)}}}};
    const CycleSummary summary = summary_of(report);
    // Idle steps do not make a tile a computing tile.
    EXPECT_EQ(summary.computing_tiles, 0u);
    // Exchange is 4 + 6 = 10. Sync after start-up is 5 (15-20) + 4 (16-20) = 9. Idle is tile 2's
    // 14-15.
    EXPECT_EQ(summary.kind_cycles, (std::array<u64, 4>{10, 0, 9, 1}));
    // No tile works in phases 1 and 2, and there is no median without computing tiles.
    EXPECT_EQ(summary.phases,
              (std::vector<PhaseFigures>{{0, 10, 16, TiedTiles{6, 1, {3}}, 0, 6, std::nullopt},
                                         {1, 16, 16, std::nullopt, 0, 0, std::nullopt},
                                         {2, 16, 20, std::nullopt, 0, 0, std::nullopt}}));
    // The span runs from 10 to 20, and phase 0's busiest exchange is 6, which leaves 4 as the
    // rest.
    EXPECT_EQ(critical_path(summary.phases),
              (CriticalPath{.compute = 0, .exchange = 6, .rest = 4, .span = 10}));
    // With no compute anywhere, the compute ranking and the kernel list are both empty.
    EXPECT_TRUE(summary.most_compute.empty());
    EXPECT_TRUE(summary.kernels.empty());
    const std::string text = summary_text(summary, "p.bin");
    // Both tiles count as only exchanging or waiting.
    EXPECT_NE(text.find("tiles that compute: 0; tiles that only exchange or wait: 2\n"),
              std::string::npos)
        << text;
    // A phase with no busiest tile prints dashes in every column from busiest work on.
    EXPECT_NE(
        text.find("1                 0    0.000             -  -               -              -"
                  "            -        -\n"),
        std::string::npos)
        << text;
    // An empty ranking still prints its header, followed by "none".
    EXPECT_NE(text.find("most cycles in compute         tiles  lowest tiles\n  none\n"),
              std::string::npos)
        << text;
    // The kernel section prints this line in place of an empty table.
    EXPECT_NE(text.find("  no sample names a kernel\n"), std::string::npos) << text;
}

TEST(Summary, WithoutSamplesAfterStartUpOrAtAll) {
    // A tile with no samples yields only the header line, with "tile" in the singular, followed by
    // "no samples".
    EXPECT_EQ(
        summary_text(summary_of({.clock_hz = 7, .tiles = {{.physical_tile = 1, .samples = {}}}}),
                     "p.bin"),
        "cycle profile p.bin: 1 tile, 0 samples, clock 7 Hz\nno samples\n");
    // A single sync sample makes the start-up the whole run, at 100.0%, so no section after the
    // start-up is rendered. Counts of one are written in the singular.
    EXPECT_EQ(summary_text(
                  summary_of({.clock_hz = 1'000'000,
                              .tiles = {{.physical_tile = 1, .samples = {sample(0, sync, 3, 4)}}}}),
                  "p.bin"),
              "cycle profile p.bin: 1 tile, 1 sample, clock 1000000 Hz\n"
              "run: cycle 3 to 4, 1 cycle, 1.000 us\n"
              "\n"
              "start-up: cycle 3 to 4, 1 cycle, 1.000 us, 100.0% of the run\n"
              "  first to start  cycle 3              1 tile  1\n"
              "  last to start   cycle 3              1 tile  1\n"
              "\n"
              "nothing after start-up\n");
}

}  // namespace
}  // namespace vuq::profile
