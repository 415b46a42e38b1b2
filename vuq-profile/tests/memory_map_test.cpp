#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <regex>
#include <string>

#include "memory_peaks.hpp"
#include "profile_test_support.hpp"
#include "vuq/profile/memory_map.hpp"

namespace vuq::profile {
namespace {

using package::MemoryProfile;
using package::MemoryProfileFile;
using package::MemoryRegion;
using package::MemoryRegionView;
using testing::read_back;
using testing::written_text;

constexpr u64 forever = std::numeric_limits<u64>::max();

MemoryRegion region(u32 address, u32 size, std::string category, std::string name,
                    std::optional<u64> tensor, u64 from, u64 until) {
    return {.address = address,
            .size = size,
            .category = std::move(category),
            .name = std::move(name),
            .tensor = tensor,
            .live_from = from,
            .live_until = until};
}

// Tile 5 (logical 0): "left" lives throughout, "in" in phases 1 and 2, "in2"
// in 2 and 3, and "acc part" inside "in" in phase 2 only: 4096 bytes in phase
// 0, 12288 in 1, 25600 in 2 (its peak), 16384 in 3; "acc part" shares its
// bytes with "in", so 24576 are covered. Tile 2 (logical 1) peaks in phase 4
// with a region of a category of its own. Tile 0 (logical 2) has none.
MemoryProfile small_profile() {
    return {
        .memory_base = 0x4c000,
        .memory_size = 0x9c000,
        .tiles = {
            {.logical_tile = 0,
             .physical_tile = 5,
             .regions = {region(0x4c000, 0x1000, "home", "left", 1, 0, forever),
                         region(0x50000, 0x2000, "exchange_staging", "in", 2, 1, 2),
                         region(0x50800, 0x400, "home", "acc part", 4, 2, 2),
                         region(0x52000, 0x3000, "exchange_staging", "in2", 3, 2, 3)}},
            {.logical_tile = 1,
             .physical_tile = 2,
             .regions = {region(0xa0000, 0x100, "home", "<b> & \"c\"", std::nullopt, 0, forever),
                         region(0xe0000, 0x8000, "scratch", "tmp", std::nullopt, 4, 4)}},
            {.logical_tile = 2, .physical_tile = 0, .regions = {}}}};
}

TEST(MemoryMap, PeaksAndCategoriesWorkedOutByHand) {
    const auto report = memory_report(read_back<MemoryProfileFile>(small_profile()));
    ASSERT_TRUE(report);
    ASSERT_EQ(report->tiles.size(), 3u);
    EXPECT_EQ(report->tiles[0],
              (TilePeak{.logical_tile = 0,
                        .physical_tile = 5,
                        .phase = 2,
                        .bytes = 25600,
                        .free_bytes = 638976 - 24576,
                        .category_bytes = {{"exchange_staging", 20480}, {"home", 5120}}}));
    EXPECT_EQ(report->tiles[1], (TilePeak{.logical_tile = 1,
                                          .physical_tile = 2,
                                          .phase = 4,
                                          .bytes = 33024,
                                          .free_bytes = 638976 - 33024,
                                          .category_bytes = {{"home", 256}, {"scratch", 32768}}}));
    EXPECT_EQ(report->tiles[2], (TilePeak{.logical_tile = 2,
                                          .physical_tile = 0,
                                          .phase = std::nullopt,
                                          .bytes = 0,
                                          .free_bytes = 638976,
                                          .category_bytes = {}}));
    EXPECT_EQ(report->categories,
              (std::vector<std::string>{"home", "exchange_staging", "scratch"}));
    EXPECT_EQ(report->summed_bytes,
              (std::map<std::string, u64>{
                  {"home", 5376}, {"exchange_staging", 20480}, {"scratch", 32768}}));
    EXPECT_EQ(report->fullest, 1u);
    EXPECT_EQ(report->fullest_tiles,
              (std::vector<Tied<PeakBytes>>{{{33024, 638976 - 33024}, 1, {2}},
                                            {{25600, 638976 - 24576}, 1, {5}},
                                            {{0, 638976}, 1, {0}}}));
}

TEST(MemoryMap, ThePeakIsTheEarliestPhaseWithTheMostBytes) {
    struct Case {
        std::vector<MemoryRegionView> regions;
        std::optional<u64> phase;
        u64 bytes;
    };
    const auto view = [](u32 size, u64 from, u64 until) {
        return MemoryRegionView{.address = 0x4c000,
                                .size = size,
                                .category = "home",
                                .name = "",
                                .tensor = std::nullopt,
                                .live_from = from,
                                .live_until = until};
    };
    const Case cases[] = {
        {{}, std::nullopt, 0},
        {{view(0, 0, forever)}, std::nullopt, 0},
        // Two phases with 8 bytes: the first.
        {{view(8, 3, 3), view(8, 5, 6)}, 3, 8},
        // A region ends after its last phase: 4 + 4 in phase 2 only.
        {{view(4, 0, 2), view(4, 2, 9)}, 2, 8},
        {{view(4, 0, 1), view(4, 2, 9)}, 0, 4},
        // Living to the last phase there is, it never ends.
        {{view(1, forever, forever), view(2, 0, forever)}, forever, 3},
    };
    for (usize i = 0; i < std::size(cases); ++i) {
        const Peak peak = peak_of(cases[i].regions);
        EXPECT_EQ(peak.phase, cases[i].phase) << i;
        EXPECT_EQ(peak.bytes, cases[i].bytes) << i;
    }
}

TEST(MemoryMap, TheTable) {
    const auto report = memory_report(read_back<MemoryProfileFile>(small_profile()));
    ASSERT_TRUE(report);
    EXPECT_EQ(memory_table(*report, "m.bin"),
              "memory profile m.bin: 3 tiles, tile memory 0x4c000 to 0xe8000 (638976 bytes)\n"
              "\n"
              "Bytes the compiler allocated (the profile holds no code and no runtime data), at "
              "each\n"
              "tile's peak: the phase at which the regions live on the tile add up to the most "
              "bytes.\n"
              "category                           summed over tiles     on the fullest tile\n"
              "home                                            5376                     256\n"
              "exchange_staging                               20480                       0\n"
              "scratch                                        32768                   32768\n"
              "all categories                                 58624                   33024\n"
              "fullest tile: 2 (logical 1), peak at phase 4\n"
              "\n"
              "the fullest tiles at their peak\n"
              "     allocated bytes    free bytes   tiles  lowest tiles\n"
              "               33024        605952       1  2\n"
              "               25600        614400       1  5\n"
              "                   0        638976       1  0\n");
}

// The table of the small profile with the category of its scratch region
// named otherwise.
std::string table_with_category(std::string category) {
    MemoryProfile profile = small_profile();
    profile.tiles[1].regions[1].category = std::move(category);
    const auto report = memory_report(read_back<MemoryProfileFile>(profile));
    EXPECT_TRUE(report);
    return report ? memory_table(*report, "m.bin") : "";
}

// The table and the picture of a profile, as read back from its file.
struct Drawn {
    std::string table;
    std::string picture;
};

Drawn drawn(const MemoryProfile& profile) {
    const MemoryProfileFile file = read_back<MemoryProfileFile>(profile);
    const auto report = memory_report(file);
    EXPECT_TRUE(report);
    if (!report)
        return {};
    return {.table = memory_table(*report, "m.bin"),
            .picture = written_text(
                [&](TextSink& out) { return write_memory_svg(file, *report, "m.bin", out); })};
}

// A category is a text of the file: whatever it holds, its row of the table
// is one line of printable text, drawn in the order of its bytes, and shows
// apart from every other.
TEST(MemoryMap, ACategoryRowIsOneLine) {
    const std::string table = table_with_category(
        "evil\x1b[31mRED\nfake row 999\r\xc2\x9b \xe2\x80\xae"
        "321\xe2\x81\xa9 a\\nb");
    const std::vector<std::string> rows = testing::table_lines(table, "category ");
    ASSERT_GE(rows.size(), 4u);
    EXPECT_THAT(rows[3], ::testing::MatchesRegex(
                             R"(evil\\u\{1b\}\[31mRED\\nfake row 999\\r\\u\{9b\} \\u\{202e\}321)"
                             R"(\\u\{2069\} a\\\\nb +32768 +32768)"))
        << table;
    for (const char c : table) {
        const auto byte = static_cast<unsigned char>(c);
        EXPECT_TRUE(c == '\n' || (byte >= 0x20 && byte < 0x7f)) << int{byte};
    }
}

// Two categories that differ by a space at an end are two rows that show
// apart where the column pads them: a name whose ends are spaces, or that
// holds a quote, is quoted as a shell would quote it.
TEST(MemoryMap, CategoriesThatDifferAtTheirEndsShowApart) {
    MemoryProfile profile = small_profile();
    profile.tiles[0].regions[2].category = "home ";
    profile.tiles[1].regions[0].category = " home";
    profile.tiles[1].regions[1].category = "it's";
    const Drawn shown = drawn(profile);
    const std::vector<std::string> rows = testing::table_lines(shown.table, "category ");
    ASSERT_GE(rows.size(), 6u);
    EXPECT_THAT(rows[1], ::testing::StartsWith("home   "));
    EXPECT_THAT(rows[2], ::testing::StartsWith("exchange_staging   "));
    EXPECT_THAT(rows[3], ::testing::StartsWith("' home' "));
    EXPECT_THAT(rows[4], ::testing::StartsWith("'home ' "));
    EXPECT_THAT(rows[5], ::testing::StartsWith("\"it's\" "));
    // The picture names them as the table does, in its tooltips and legend.
    for (const std::string name : {"acc part ('home ')", "(' home')", "tmp (&quot;it's&quot;)",
                                   ">'home '</text>", ">&quot;it's&quot;</text>"})
        EXPECT_NE(shown.picture.find(name), std::string::npos) << name;
}

// The total row is told apart from a category of the file's, whatever its
// name: one named as the row is quoted.
TEST(MemoryMap, ACategoryNamedAsTheTotalRowShowsApartFromIt) {
    const std::string table = table_with_category("all categories");
    SCOPED_TRACE(table);
    const std::vector<std::string> rows = testing::table_lines(table, "category ");
    ASSERT_GE(rows.size(), 5u);
    EXPECT_THAT(rows[3], ::testing::MatchesRegex("'all categories' +32768 +32768"));
    EXPECT_THAT(rows[4], ::testing::MatchesRegex("all categories +58624 +33024"));
}

// U+FFFE and U+FFFF are UTF-8 that XML refuses: the picture shows them as
// escapes, apart from U+FFFD and from each other.
TEST(MemoryMap, CharactersXmlRefusesShowAsEscapes) {
    MemoryProfile profile = small_profile();
    profile.tiles[0].regions[0].name = "x\xEF\xBF\xBE";
    profile.tiles[0].regions[1].name = "x\xEF\xBF\xBF";
    profile.tiles[0].regions[2].name = "x\xEF\xBF\xBD";
    const std::string svg = drawn(profile).picture;
    for (const std::string shown : {"tile 5: x\\u{fffe} (home)", "tile 5: x\\u{ffff} (exchange",
                                    "tile 5: x\xEF\xBF\xBD (home)"})
        EXPECT_NE(svg.find(shown), std::string::npos) << shown;
    EXPECT_EQ(svg.find("\xEF\xBF\xBE"), std::string::npos);
    EXPECT_EQ(svg.find("\xEF\xBF\xBF"), std::string::npos);
}

// A category named longer than its column widens it: the figures of every
// row stay in line.
TEST(MemoryMap, ColumnsStayAlignedWhateverTheirWidth) {
    const std::string table = table_with_category("a category named longer than its column is");
    SCOPED_TRACE(table);
    std::vector<std::string> categories = testing::table_lines(table, "category ");
    ASSERT_TRUE(categories.back().starts_with("fullest tile: "));
    categories.pop_back();
    testing::expect_apart_and_aligned(categories, "lrr");
    testing::expect_apart_and_aligned(testing::table_lines(table, "     allocated bytes"), "rrrl");
}

// A tile whose regions all start at the base of tile memory and live
// throughout: regions of equal size cover the same bytes.
package::TileMemory stacked_tile(u16 physical_tile, std::vector<u32> sizes) {
    package::TileMemory tile{.logical_tile = static_cast<u16>(physical_tile + 100),
                             .physical_tile = physical_tile,
                             .regions = {}};
    for (const u32 size : sizes)
        tile.regions.push_back(region(0x4c000, size, "home", "r", std::nullopt, 0, forever));
    return tile;
}

TEST(MemoryMap, TheFullestTilesShareARowPerFigure) {
    struct Case {
        std::vector<package::TileMemory> tiles;
        std::string ranking;
    };
    const Case cases[] = {
        // Every tile alike: one row, naming the lowest four.
        {{stacked_tile(9, {256}), stacked_tile(3, {256}), stacked_tile(7, {256}),
          stacked_tile(1, {256}), stacked_tile(5, {256}), stacked_tile(11, {256})},
         "                 256        638720       6  1, 3, 5, 7, ...\n"},
        // Two tiles alike; tile 20 allocates as many bytes but covers half
        // of them and comes after them; the sixth figure (tiles 34 and 33) is
        // left out.
        {{stacked_tile(34, {256}), stacked_tile(40, {2048}), stacked_tile(20, {1024, 1024}),
          stacked_tile(31, {768}), stacked_tile(8, {2048}), stacked_tile(30, {1024}),
          stacked_tile(33, {256}), stacked_tile(32, {512})},
         "                2048        636928       2  8, 40\n"
         "                2048        637952       1  20\n"
         "                1024        637952       1  30\n"
         "                 768        638208       1  31\n"
         "                 512        638464       1  32\n"},
        // Four alike, all of them named.
        {{stacked_tile(6, {}), stacked_tile(4, {}), stacked_tile(2, {}), stacked_tile(0, {})},
         "                   0        638976       4  0, 2, 4, 6\n"},
    };
    const std::string_view title =
        "the fullest tiles at their peak\n"
        "     allocated bytes    free bytes   tiles  lowest tiles\n";
    for (usize i = 0; i < std::size(cases); ++i) {
        const MemoryProfile profile{
            .memory_base = 0x4c000, .memory_size = 0x9c000, .tiles = cases[i].tiles};
        const auto report = memory_report(read_back<MemoryProfileFile>(profile));
        ASSERT_TRUE(report) << i;
        const std::string table = memory_table(*report, "m.bin");
        const usize at = table.find(title);
        ASSERT_NE(at, std::string::npos) << i;
        EXPECT_EQ(table.substr(at + title.size()), cases[i].ranking) << i;
    }
}

// A count of one takes the singular.
TEST(MemoryMap, OneIsSingular) {
    const MemoryProfile profile{
        .memory_base = 0x4c000,
        .memory_size = 0x9c000,
        .tiles = {{.logical_tile = 0,
                   .physical_tile = 3,
                   .regions = {region(0x4c000, 1, "home", "flag", std::nullopt, 2, 2)}}}};
    const Drawn shown = drawn(profile);
    EXPECT_TRUE(shown.table.starts_with("memory profile m.bin: 1 tile, "));
    const std::string& svg = shown.picture;
    EXPECT_NE(svg.find("<title>tile 3: flag (home) at 0x4c000, 1 byte, phase 2</title>"),
              std::string::npos)
        << svg;
}

// The rectangles of a picture, as their attributes and tooltip.
std::vector<std::string> region_rectangles(const std::string& svg) {
    std::vector<std::string> found;
    const std::regex rectangle(R"re(<rect class="region (c\d+)" x="([^"]*)" y="([^"]*)" )re"
                               R"re(width="([^"]*)" height="([^"]*)"><title>([^<]*)</title>)re");
    for (std::sregex_iterator at(svg.begin(), svg.end(), rectangle), end; at != end; ++at) {
        const std::smatch& m = *at;
        found.push_back(fmt::format("{} x={} y={} w={} h={} {}", m[1].str(), m[2].str(), m[3].str(),
                                    m[4].str(), m[5].str(), m[6].str()));
    }
    return found;
}

TEST(MemoryMap, TheRectanglesOfThePicture) {
    const std::string svg = drawn(small_profile()).picture;
    // Tiles in the profile's order, in columns in physical order (0, 2, 5),
    // 24 units wide from x = 90; tile memory 624 units high from y = 60, 1 KiB
    // a unit, the base at the bottom (y = 684); within a column, larger
    // regions first.
    EXPECT_EQ(region_rectangles(svg),
              (std::vector<std::string>{
                  "c1 x=138 y=648 w=24 h=12 tile 5: in2 (exchange_staging) at 0x52000, 12288 "
                  "bytes, tensor 3, phases 2 to 3",
                  "c1 x=138 y=660 w=24 h=8 tile 5: in (exchange_staging) at 0x50000, 8192 bytes, "
                  "tensor 2, phases 1 to 2",
                  "c0 x=138 y=680 w=24 h=4 tile 5: left (home) at 0x4c000, 4096 bytes, tensor 1, "
                  "from phase 0 on",
                  "c0 x=138 y=665 w=24 h=1 tile 5: acc part (home) at 0x50800, 1024 bytes, "
                  "tensor 4, phase 2",
                  "c2 x=114 y=60 w=24 h=32 tile 2: tmp (scratch) at 0xe0000, 32768 bytes, "
                  "phase 4",
                  "c0 x=114 y=347.75 w=24 h=0.25 tile 2: '&lt;b&gt; &amp; &quot;c&quot;' (home) at "
                  "0xa0000, 256 bytes, from phase 0 on",
              }));
    // The legend in the order of the colours, and the axes.
    EXPECT_NE(svg.find(".c0{fill:#4e79a7} .c1{fill:#f28e2b} .c2{fill:#e15759}"), std::string::npos);
    const std::regex legend(R"re(<rect class="(c\d)" [^>]*/><text [^>]*>([^<]*)</text>)re");
    std::vector<std::string> entries;
    for (std::sregex_iterator at(svg.begin(), svg.end(), legend), end; at != end; ++at)
        entries.push_back((*at)[1].str() + " " + (*at)[2].str());
    EXPECT_EQ(entries, (std::vector<std::string>{"c0 home", "c1 exchange_staging", "c2 scratch"}));
    for (const char* label : {">0x4c000<", ">0x50000<", ">0xe0000<", ">0xe8000<", ">tile address<",
                              ">physical tile<", ">0<", ">5<"})
        EXPECT_NE(svg.find(label), std::string::npos) << label;
    EXPECT_TRUE(
        svg.starts_with("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"402\" "
                        "height=\"744\""));
    EXPECT_TRUE(svg.ends_with("</svg>\n"));
}

}  // namespace
}  // namespace vuq::profile
