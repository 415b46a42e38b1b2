#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "profile_test_support.hpp"
#include "vuq/profile/step_kinds.hpp"
#include "vuq/profile/summary.hpp"
#include "vuq/profile/timeline.hpp"

namespace vuq::profile {
namespace {

using package::CycleProfileFile;
using package::CycleSample;
using package::ProfileReport;
using package::ProfileStepKind;
using testing::read_back;
using testing::written_text;

constexpr auto sync = ProfileStepKind::Synchronization;
constexpr auto exchange = ProfileStepKind::Exchange;
constexpr auto compute = ProfileStepKind::Compute;
constexpr auto idle = ProfileStepKind::Idle;

CycleSample sample(u32 phase, ProfileStepKind kind, u32 start, u32 end, std::string operation = "",
                   std::string kernel = "") {
    return {.step = {.local_index = 0,
                     .phase = phase,
                     .epoch = 0,
                     .operation = std::move(operation),
                     .kind = kind,
                     .kernel = std::move(kernel),
                     .metadata = {}},
            .start_cycle = start,
            .end_cycle = end};
}

std::string picture(const ProfileReport& report, TimelineOptions options = {}) {
    const CycleProfileFile file = read_back<CycleProfileFile>(report);
    return written_text(
        [&](TextSink& out) { return write_timeline_svg(file, "p.bin", options, out); });
}

// The rectangles that hovering shows: place, size and tooltip.
std::vector<std::string> hover_rectangles(const std::string& svg) {
    std::vector<std::string> found;
    const std::regex rectangle(R"re(<rect x="([^"]*)" y="([^"]*)" width="([^"]*)" )re"
                               R"re(height="([^"]*)"><title>([^<]*)</title>)re");
    for (std::sregex_iterator at(svg.begin(), svg.end(), rectangle), end; at != end; ++at) {
        const std::smatch& m = *at;
        found.push_back(fmt::format("x={} y={} w={} h={} {}", m[1].str(), m[2].str(), m[3].str(),
                                    m[4].str(), m[5].str()));
    }
    return found;
}

// The coloured stretches of the rows, "k{kind} y={middle of the row} x={x}
// w={width}", in the order of the paths: each row's kinds in order.
std::vector<std::string> colour_strokes(const std::string& svg) {
    std::vector<std::string> found;
    const std::regex path(R"re(<path class="k(\d)" d="([^"]*)"/>)re");
    const std::regex stroke(R"re(([Mm])(-?[\d.]+) (-?[\d.]+)h([\d.]+))re");
    for (std::sregex_iterator at(svg.begin(), svg.end(), path), end; at != end; ++at) {
        const std::string kind = (*at)[1].str();
        const std::string d = (*at)[2].str();
        double x = 0;
        double y = 0;
        for (std::sregex_iterator s(d.begin(), d.end(), stroke), s_end; s != s_end; ++s) {
            const double dx = std::stod((*s)[2].str());
            const double width = std::stod((*s)[4].str());
            if ((*s)[1].str() == "M") {
                x = dx;
                y = std::stod((*s)[3].str());
            } else {
                x += dx;
            }
            found.push_back(fmt::format("k{} y={} x={} w={}", kind, y, x, width));
            x += width;
        }
    }
    return found;
}

// Three tiles in the profile's order 5, 0, 9: rows 0 (tile 0), 1 (5) and 2
// (9), 24 units high from y = 124. The tiles start at cycles 0, 100 and 3000
// and wait in a first synchronization until cycle 6400, the start-up: 64
// columns of 100 cycles from x = 80. The run after it, to cycle 20400, is
// 1400 columns of 10 cycles from x = 160, past a break of 16.
ProfileReport staggered_profile() {
    return {.clock_hz = 1'000'000,
            .tiles = {{.physical_tile = 5,
                       .samples = {sample(0, sync, 0, 6400, "wait"),
                                   sample(1, compute, 6400, 10400, "gemm", "gemm_f32"),
                                   sample(1, exchange, 10400, 10400, "nothing"),
                                   sample(2, idle, 10400, 10600, "rest")}},
                      {.physical_tile = 0,
                       .samples = {sample(0, sync, 100, 6400, "wait"),
                                   sample(1, exchange, 6400, 6700, "send <a & b>", "copy_u64")}},
                      {.physical_tile = 9,
                       .samples = {sample(0, sync, 3000, 6400, "wait"),
                                   sample(1, compute, 6400, 20400, "gemm", "gemm_f32")}}}};
}

TEST(Timeline, StepsAtTheirPlacesInTheirColours) {
    const std::string svg = picture(staggered_profile());
    EXPECT_EQ(hover_rectangles(svg),
              (std::vector<std::string>{
                  "x=80 y=148 w=64 h=24 tile 5: synchronization, wait, 6400 cycles from 0 to "
                  "6400, phase 0",
                  "x=160 y=148 w=400 h=24 tile 5: compute, gemm, kernel gemm_f32, 4000 cycles "
                  "from 6400 to 10400, phase 1",
                  "x=560 y=148 w=20 h=24 tile 5: idle, rest, 200 cycles from 10400 to 10600, "
                  "phase 2",
                  "x=81 y=124 w=63 h=24 tile 0: synchronization, wait, 6300 cycles from 100 "
                  "to 6400, phase 0",
                  "x=160 y=124 w=30 h=24 tile 0: exchange, send &lt;a &amp; b&gt;, kernel "
                  "copy_u64, 300 cycles from 6400 to 6700, phase 1",
                  "x=110 y=172 w=34 h=24 tile 9: synchronization, wait, 3400 cycles from 3000 "
                  "to 6400, phase 0",
                  "x=160 y=172 w=1400 h=24 tile 9: compute, gemm, kernel gemm_f32, 14000 "
                  "cycles from 6400 to 20400, phase 1",
              }));
    // Strokes as high as a row through its middle.
    EXPECT_NE(svg.find(".c{fill:none;stroke-width:24px;"), std::string::npos);
    EXPECT_EQ(colour_strokes(svg), (std::vector<std::string>{
                                       "k1 y=160 x=160 w=400",
                                       "k2 y=160 x=80 w=64",
                                       "k3 y=160 x=560 w=20",
                                       "k0 y=136 x=160 w=30",
                                       "k2 y=136 x=81 w=63",
                                       "k1 y=184 x=160 w=1400",
                                       "k2 y=184 x=110 w=34",
                                   }));
    // The colours and the legend in the kinds' order.
    EXPECT_NE(svg.find(".k0{stroke:#f28e2b} .k1{stroke:#4e79a7} .k2{stroke:#c7c2bc} "
                       ".k3{stroke:#ece3b8}"),
              std::string::npos);
    const std::regex legend(R"re(<rect [^>]* fill="([^"]*)" [^>]*/><text [^>]*>([^<]*)</text>)re");
    std::vector<std::string> entries;
    for (std::sregex_iterator at(svg.begin(), svg.end(), legend), end; at != end; ++at)
        entries.push_back((*at)[1].str() + " " + (*at)[2].str());
    EXPECT_EQ(entries, (std::vector<std::string>{"#f28e2b exchange", "#4e79a7 compute",
                                                 "#c7c2bc synchronization", "#ece3b8 idle"}));
    // Phases 1 and 2 end at cycles 20400 and 10600: one line each over the
    // rows, through the middle of the phase's last pixel. Phase 1 is
    // numbered in the middle of its span from the start-up's end; phase 2,
    // which ends before phase 1, has no room. Phase 0 is only the first
    // synchronizations, the start-up's: no line and no number.
    EXPECT_NE(svg.find("<path d=\"M1559.5 124v72M579.5 124v72\""), std::string::npos);
    EXPECT_EQ(svg.find("middle\">0</text>"), std::string::npos);
    EXPECT_NE(svg.find("x=\"860\" y=\"118\" text-anchor=\"middle\">1</text>"), std::string::npos);
    EXPECT_EQ(svg.find("middle\">2</text>"), std::string::npos);
    // The break: two strokes across each edge of the plot at x = 144 and 160.
    EXPECT_NE(svg.find("<line x1=\"140\" y1=\"130\" x2=\"148\" y2=\"118\""), std::string::npos);
    EXPECT_NE(svg.find("<line x1=\"156\" y1=\"202\" x2=\"164\" y2=\"190\""), std::string::npos);
    // Ticks every 2000 us (200 units), in cycles above and microseconds below,
    // the start of each stretch of time too.
    for (const char* label : {">0<", ">6400<", ">8000<", ">20000<", ">physical tile<", ">9<"})
        EXPECT_NE(svg.find(label), std::string::npos) << label;
    EXPECT_EQ(svg.find(">22000<"), std::string::npos);
    EXPECT_TRUE(
        svg.starts_with("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"1600\" "
                        "height=\"260\""));
    EXPECT_TRUE(svg.ends_with("</svg>\n"));
    EXPECT_NE(svg.find("<title>Every tile's steps over time: p.bin</title>"), std::string::npos);
}

TEST(Timeline, TheStartUpToScale) {
    // 20400 cycles over 1480 columns: column 464 holds cycles 6396 to 6410,
    // mostly of the steps after the start-up; column 754, 10393 to 10407,
    // as many of tile 5's compute as of its idle.
    const std::string svg = picture(staggered_profile(), {.start_up_to_scale = true});
    const std::vector<std::string> rectangles = hover_rectangles(svg);
    ASSERT_EQ(rectangles.size(), 8u);
    EXPECT_TRUE(rectangles[0].starts_with("x=80 y=148 w=464 h=24 tile 5: synchronization"))
        << rectangles[0];
    EXPECT_TRUE(rectangles[1].starts_with("x=544 y=148 w=290 h=24 tile 5: compute"))
        << rectangles[1];
    EXPECT_EQ(rectangles[2],
              "x=834 y=148 w=1 h=24 tile 5: several steps from cycle 10393 to 10407: compute "
              "7 cycles, idle 7 cycles");
    EXPECT_TRUE(rectangles[7].starts_with("x=544 y=172 w=1016 h=24 tile 9: compute"))
        << rectangles[7];
    const std::vector<std::string> strokes = colour_strokes(svg);
    ASSERT_EQ(strokes.size(), 7u);
    EXPECT_EQ(strokes[0], "k1 y=160 x=544 w=291");
    EXPECT_EQ(strokes[2], "k3 y=160 x=835 w=14");
    EXPECT_EQ(svg.find("<line x1=\"140\""), std::string::npos);
    // No break, and the start-up's figures all the same.
    EXPECT_EQ(svg.find("left of the break"), std::string::npos);
    EXPECT_NE(svg.find(">The start-up, until the last tile to start joins the first "
                       "synchronization, is drawn to scale: cycle 0 to 6400, 6400.000 us.</text>"),
              std::string::npos);
}

TEST(Timeline, AStartUpNarrowerToScaleIsNotSetApart) {
    // The first synchronization ends at cycle 10 of 14800: 1 unit to scale.
    ProfileReport report = staggered_profile();
    report.tiles.resize(1);
    report.tiles[0].samples = {sample(0, sync, 0, 10, "wait"),
                               sample(1, compute, 10, 14800, "gemm", "gemm_f32")};
    const std::string svg = picture(report);
    EXPECT_EQ(hover_rectangles(svg),
              (std::vector<std::string>{
                  "x=80 y=124 w=1 h=24 tile 5: synchronization, wait, 10 cycles from 0 to 10, "
                  "phase 0",
                  "x=81 y=124 w=1479 h=24 tile 5: compute, gemm, kernel gemm_f32, 14790 cycles "
                  "from 10 to 14800, phase 1"}));
    EXPECT_NE(svg.find("is drawn to scale: cycle 0 to 10, 10.000 us.</text>"), std::string::npos);
}

// When a tile begins with another step, the start-up is not told apart, as
// in the summary: no break, and the heading says why in the summary's words.
TEST(Timeline, WithoutAStartUpNoBreak) {
    ProfileReport report = staggered_profile();
    report.tiles[1].samples.front().step.kind = exchange;
    const std::string svg = picture(report);
    EXPECT_EQ(svg.find("<line "), std::string::npos);
    EXPECT_EQ(svg.find("left of the break"), std::string::npos);
    EXPECT_NE(svg.find(">start-up: not told apart, as not every tile begins with a "
                       "synchronization; the whole run is drawn to one scale.</text>"),
              std::string::npos);
    // One stretch: the run's 20400 cycles over 1480 units.
    EXPECT_TRUE(hover_rectangles(svg).front().starts_with("x=80 y=148 w=464 h=24 tile 5: "))
        << hover_rectangles(svg).front();
    // A start-up told apart says nothing of the kind.
    EXPECT_EQ(picture(staggered_profile()).find("not told apart"), std::string::npos);
}

// Phase 0 goes on after the start-up, to cycle 1100: its number stands over
// its span from the start-up's end at 1000, x = 160 to 860, not over the
// start-up.
TEST(Timeline, APhaseIsNumberedOverItsSpan) {
    const ProfileReport report = testing::ahead_profile();
    const std::string svg = picture(report);
    EXPECT_NE(svg.find("x=\"510\" y=\"118\" text-anchor=\"middle\">0</text>"), std::string::npos)
        << svg;
    EXPECT_NE(svg.find("x=\"1210\" y=\"118\" text-anchor=\"middle\">1</text>"), std::string::npos)
        << svg;
}

// The picture's phase numbers, "{number} at x={middle}", and the path of its
// phase lines.
std::vector<std::string> phase_labels(const std::string& svg) {
    std::vector<std::string> found;
    const std::regex label(
        R"re(<text class="t" x="([^"]*)" y="118" text-anchor="middle">(\d+)</text>)re");
    for (std::sregex_iterator at(svg.begin(), svg.end(), label), end; at != end; ++at)
        found.push_back(fmt::format("{} at x={}", (*at)[2].str(), (*at)[1].str()));
    return found;
}

std::string phase_lines(const std::string& svg) {
    std::smatch m;
    const std::regex lines(R"re(<path d="([^"]*)" stroke="#222" stroke-opacity="0.5")re");
    return std::regex_search(svg, m, lines) ? m[1].str() : "none";
}

// The picture numbers the phases that the summary has rows for, over the
// spans it gives them, and ends them where it does: first synchronizations
// are the start-up's, in either. The start-up is cycles 0 to 1000, 64 units
// from x = 80; the run after it, to 2000, 1400 units from x = 160.
TEST(Timeline, NamesThePhasesOfTheSummary) {
    struct Case {
        const char* what;
        std::vector<package::TileProfile> tiles;
        std::vector<std::array<u32, 3>> phases;  // the summary's: phase, start, end
        std::vector<std::string> labels;
        std::string lines;
    };
    const Case cases[] = {
        {"a phase that only first synchronizations carry is none",
         {{.physical_tile = 0,
           .samples = {sample(0, sync, 0, 1000), sample(1, compute, 1000, 2000)}},
          {.physical_tile = 7, .samples = {}},
          {.physical_tile = 1,
           .samples = {sample(0, sync, 500, 1000), sample(1, exchange, 1000, 1500)}}},
         {{1, 1000, 2000}},
         {"1 at x=860"},
         "M1559.5 124v72"},
        {"a phase whose work ends inside the start-up spans nothing, at its end",
         {{.physical_tile = 0,
           .samples = {sample(0, sync, 0, 1000), sample(1, compute, 1000, 2000)}},
          {.physical_tile = 1,
           .samples = {sample(0, sync, 0, 100), sample(0, exchange, 100, 500),
                       sample(1, compute, 500, 2000)}}},
         {{0, 500, 500}, {1, 1000, 2000}},
         {"0 at x=99.2", "1 at x=860"},
         "M111.5 124v48M1559.5 124v48"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ProfileReport report{.clock_hz = 1'000'000, .tiles = c.tiles};
        const auto summary = summarize(read_back<CycleProfileFile>(report));
        ASSERT_TRUE(summary);
        std::vector<std::array<u32, 3>> phases;
        for (const PhaseFigures& phase : summary->phases)
            phases.push_back({phase.phase, phase.start, phase.end});
        EXPECT_EQ(phases, c.phases);
        const std::string svg = picture(report);
        EXPECT_EQ(phase_labels(svg), c.labels);
        EXPECT_EQ(phase_lines(svg), c.lines);
    }
}

// One tile whose run after a start-up of 6400 cycles packs steps of a few
// cycles into columns of 10, from x = 160.
TEST(Timeline, PixelsOfSeveralStepsShowTheDominantKind) {
    std::vector<CycleSample> samples = {sample(0, sync, 0, 6400, "wait")};
    u32 at = 6400;
    const auto steps = [&](ProfileStepKind kind, std::vector<u32> lengths) {
        for (const u32 length : lengths) {
            samples.push_back(sample(1, kind, at, at + length, "op"));
            at += length;
        }
    };
    // Columns 0 and 1: compute 6 cycles in two steps, exchange 4 in four.
    for (int column = 0; column < 2; ++column) {
        steps(exchange, {1, 1});
        steps(compute, {3, 3});
        steps(exchange, {1, 1});
    }
    // Column 2: exchange 6 in two steps, compute 4 in two.
    steps(exchange, {3, 3});
    steps(compute, {2, 2});
    // Column 3: compute and synchronization 5 each: the first kind of the
    // legend among equals.
    steps(sync, {5});
    steps(compute, {5});
    // Column 4: one step of 6 cycles among four of 1 shows itself.
    steps(idle, {1, 1});
    steps(exchange, {6});
    steps(idle, {1, 1});
    // Columns 5 to 904: 9000 steps, compute 6 or 7 cycles of every 10.
    for (int i = 0; i < 3000; ++i) {
        steps(compute, {1});
        steps(exchange, {1});
        steps(compute, {1});
    }
    // The rest of the run, to cycle 20400, idle.
    steps(idle, {20400 - at});
    const ProfileReport report{.clock_hz = 1'000'000,
                               .tiles = {{.physical_tile = 7, .samples = std::move(samples)}}};
    const std::string svg = picture(report);
    const std::vector<std::string> rectangles = hover_rectangles(svg);
    EXPECT_EQ(std::vector<std::string>(rectangles.begin() + 1, rectangles.end()),
              (std::vector<std::string>{
                  "x=160 y=124 w=2 h=24 tile 7: several steps from cycle 6400 to 6420: compute "
                  "12 cycles, exchange 8 cycles",
                  "x=162 y=124 w=1 h=24 tile 7: several steps from cycle 6420 to 6430: exchange "
                  "6 cycles, compute 4 cycles",
                  "x=163 y=124 w=1 h=24 tile 7: several steps from cycle 6430 to 6440: compute "
                  "5 cycles, synchronization 5 cycles",
                  "x=164 y=124 w=1 h=24 tile 7: exchange, op, 6 cycles from 6442 to 6448, "
                  "phase 1",
                  "x=165 y=124 w=900 h=24 tile 7: several steps from cycle 6450 to 15450: "
                  "compute 6000 cycles, exchange 3000 cycles",
                  "x=1065 y=124 w=495 h=24 tile 7: idle, op, 4950 cycles from 15450 to 20400, "
                  "phase 1",
              }));
    EXPECT_EQ(colour_strokes(svg), (std::vector<std::string>{
                                       "k0 y=136 x=162 w=1",
                                       "k0 y=136 x=164 w=1",
                                       "k1 y=136 x=160 w=2",
                                       "k1 y=136 x=163 w=1",
                                       "k1 y=136 x=165 w=900",
                                       "k2 y=136 x=80 w=64",
                                       "k3 y=136 x=1065 w=495",
                                   }));
    EXPECT_NE(svg.find("Hovering over a step shows it; over pixels of several steps, their cycles "
                       "by kind."),
              std::string::npos);
}

// 1472 tiles of 120 steps each: more tooltips than a browser opens quickly
// if each had one. The start-up's step, wider than 32 pixels, keeps a
// tooltip of its own; the steps of the run after it, 9 and 14 pixels wide,
// share those of 44 stretches of at most 32 pixels, which give each kind's
// cycles. Each step keeps its colour.
TEST(Timeline, ManyStepsShareTheirTooltips) {
    ProfileReport report{.clock_hz = 1'000'000, .tiles = {}};
    for (u32 tile = 0; tile < package::profile_tile_count; ++tile) {
        std::vector<CycleSample> samples = {sample(0, sync, 0, 6400)};
        for (u32 at = 6400; at < 21400; at += 250) {
            samples.push_back(sample(1, compute, at, at + 150));
            samples.push_back(sample(2, exchange, at + 150, at + 250));
        }
        report.tiles.push_back({.physical_tile = tile, .samples = std::move(samples)});
    }
    const std::string svg = picture(report);
    EXPECT_NE(svg.find("Hovering shows a step at least 32 pixels wide; over narrower steps, what a "
                       "stretch of up to 32 pixels holds, by kind."),
              std::string::npos);
    usize tooltips = 0;
    for (usize at = 0; (at = svg.find("</title></rect>", at)) != std::string::npos; ++at)
        ++tooltips;
    EXPECT_EQ(tooltips, 1472u * 45);
    // Tile 0: the start-up's step, then 1400 pixels in 44 stretches: the first,
    // of 31 pixels, to cycle 6733, holds compute 150 + 83 and exchange 100.
    const usize row_begin = svg.find("<g class=\"c\">");
    const std::string row =
        svg.substr(row_begin, svg.find("<g class=\"c\">", row_begin + 1) - row_begin);
    const std::vector<std::string> rectangles = hover_rectangles(row);
    ASSERT_EQ(rectangles.size(), 45u);
    EXPECT_EQ(rectangles[0],
              "x=80 y=124 w=64 h=1 tile 0: synchronization, 6400 cycles from 0 to 6400, phase 0");
    EXPECT_EQ(rectangles[1],
              "x=160 y=124 w=31 h=1 tile 0: several steps from cycle 6400 to 6733: compute 233 "
              "cycles, exchange 100 cycles");
    EXPECT_TRUE(rectangles[44].starts_with("x=1528 y=124 w=32 h=1 tile 0: several steps"))
        << rectangles[44];
    const std::vector<std::string> strokes = colour_strokes(row);
    ASSERT_EQ(strokes.size(), 121u);
    EXPECT_EQ(strokes[0], "k0 y=124.5 x=174 w=9");
    EXPECT_EQ(strokes[60], "k1 y=124.5 x=160 w=14");
    EXPECT_EQ(strokes[120], "k2 y=124.5 x=80 w=64");
}

// 1472 tiles with steps as wide as a stretch of 32 pixels among narrower
// ones, each tile's shifted by some cycles so that the steps fall across the
// pixels in other ways: every coloured pixel lies under a title that names
// its kind, and every step at least 32 pixels wide has a title of its own.
TEST(Timeline, EveryTitleNamesWhatIsDrawnUnderIt) {
    ProfileReport report{.clock_hz = 1'000'000, .tiles = {}};
    for (u32 tile = 0; tile < package::profile_tile_count; ++tile) {
        std::vector<CycleSample> samples = {sample(0, sync, 0, 6400, "wait")};
        u32 at = 6400;
        const auto step = [&](u32 phase, ProfileStepKind kind, u32 cycles) {
            samples.push_back(sample(phase, kind, at, at + cycles, "op"));
            at += cycles;
        };
        step(1, exchange, 1 + tile % 7 * 13);
        for (u32 group = 0; group < 25; ++group) {
            // 350 cycles of some 15,000 over 1400 pixels: 32.5 pixels.
            step(2 * group + 2, compute, 350);
            step(2 * group + 3, exchange, 37);
            step(2 * group + 3, compute, 23);
            step(2 * group + 3, exchange, 41);
            step(2 * group + 3, sync, 19);
            step(2 * group + 3, idle, 130);
        }
        report.tiles.push_back({.physical_tile = tile, .samples = std::move(samples)});
    }
    const std::string svg = picture(report);
    EXPECT_NE(svg.find("at least 32 pixels wide"), std::string::npos);
    const std::regex stroke_text(R"(k(\d) y=\S+ x=(\S+) w=(\S+))");
    const std::regex rectangle_text(R"(x=(\S+) y=\S+ w=(\S+) h=\S+ (.*))");
    usize row_begin = svg.find("<g class=\"c\">");
    for (u32 row = 0; row < 7; ++row) {
        SCOPED_TRACE(fmt::format("row {}", row));
        const usize row_end = svg.find("<g class=\"c\">", row_begin + 1);
        const std::string row_text = svg.substr(row_begin, row_end - row_begin);
        row_begin = row_end;
        struct Rectangle {
            double x;
            double width;
            std::string title;
        };
        std::vector<Rectangle> rectangles;
        for (const std::string& text : hover_rectangles(row_text)) {
            std::smatch m;
            ASSERT_TRUE(std::regex_match(text, m, rectangle_text)) << text;
            rectangles.push_back({std::stod(m[1].str()), std::stod(m[2].str()), m[3].str()});
        }
        for (const std::string& text : colour_strokes(row_text)) {
            std::smatch m;
            ASSERT_TRUE(std::regex_match(text, m, stroke_text)) << text;
            const std::string kind(step_kind_name(static_cast<ProfileStepKind>(std::stoi(m[1]))));
            const std::regex names_kind("(: |, )" + kind + "(,| \\d+ cycles)");
            const double x = std::stod(m[2].str());
            for (double pixel = x; pixel < x + std::stod(m[3].str()); ++pixel) {
                const auto over = std::ranges::find_if(rectangles, [&](const Rectangle& r) {
                    return r.x <= pixel && pixel < r.x + r.width;
                });
                ASSERT_NE(over, rectangles.end()) << "nothing over the pixel at " << pixel;
                EXPECT_TRUE(std::regex_search(over->title, names_kind))
                    << "the pixel at " << pixel << " is " << kind << ": " << over->title;
            }
        }
        // The compute steps of 350 cycles.
        usize own = 0;
        for (const Rectangle& r : rectangles)
            own += r.title.find(": compute, op, 350 cycles from ") != std::string::npos;
        EXPECT_EQ(own, 25u);
    }
}

// A start-up of nearly every cycle a counter holds, then a run of one cycle:
// the narrow start-up has no room for a tick between its ends, however many
// cycles it stands for, and the picture is drawn at once.
TEST(Timeline, ALongStartUpBeforeAShortRunHasTicksOnlyAtItsEnds) {
    const ProfileReport report{
        .clock_hz = 1'500'000'000,
        .tiles = {{.physical_tile = 0,
                   .samples = {sample(0, sync, 0, 4'294'967'294),
                               sample(1, compute, 4'294'967'294, 4'294'967'295)}}}};
    const std::string svg = picture(report);
    usize ticks = 0;
    for (usize at = 0; (at = svg.find("v-5\" stroke=", at)) != std::string::npos; ++at)
        ++ticks;
    // The start of each stretch, and the one-cycle run's own ticks.
    EXPECT_LE(ticks, 2u + 1400 / 77) << svg;
    EXPECT_NE(svg.find(">4294967294<"), std::string::npos);
    EXPECT_TRUE(svg.ends_with("</svg>\n"));
}

// A count of one takes the singular.
TEST(Timeline, OneIsSingular) {
    const std::string svg = picture(
        {.clock_hz = 1'000'000,
         .tiles = {{.physical_tile = 4,
                    .samples = {sample(0, compute, 0, 1, "a"), sample(0, idle, 1, 3, "b")}}}});
    EXPECT_NE(svg.find(">1 tile, clock 1000000 Hz. "), std::string::npos) << svg;
    EXPECT_NE(svg.find("<title>tile 4: compute, a, 1 cycle from 0 to 1, phase 0</title>"),
              std::string::npos)
        << svg;
}

TEST(Timeline, AProfileWithoutSamplesIsAnEmptyPicture) {
    const ProfileReport report{
        .clock_hz = 1'000'000,
        .tiles = {{.physical_tile = 3, .samples = {}},
                  {.physical_tile = 1, .samples = {sample(0, compute, 50, 50, "nothing")}}}};
    const std::string svg = picture(report);
    EXPECT_EQ(hover_rectangles(svg), std::vector<std::string>{});
    EXPECT_NE(svg.find(">2 tiles, a row each"), std::string::npos);
    EXPECT_TRUE(svg.ends_with("</svg>\n"));
}

}  // namespace
}  // namespace vuq::profile
