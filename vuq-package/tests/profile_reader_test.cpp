/*
 * Tests the cycle- and memory-profile readers by writing sample records, reading them back, and
 * checking that each damaged or hostile file is refused with one exact error line. Bytes come from
 * the writer, from a written message changed through edit_message, from hand-laid Cap'n Proto
 * words, or from the fuzzers' regression files. They are fed through an in-memory file to
 * CycleProfileFile::read or MemoryProfileFile::read. Errors are compared by their debug form,
 * whose kind (Capnp, Invalid or Utf8) tells whether no profile was found, a record broke a rule,
 * or a text is not UTF-8. Accepted files are walked with for_each_sample or for_each_tile, often
 * more than once, and compared with what was written.
 */
#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>

#include <fmt/format.h>

#include "profile_inputs.hpp"
#include "test_support.hpp"
#include "vuq/package/cycle_profile.capnp.h"
#include "vuq/package/memory_profile.capnp.h"
#include "vuq/package/memory_profile.hpp"
#include "vuq/package/profile.hpp"
#include "vuq/support/le.hpp"

namespace vuq::package {
namespace {

using testing::edit_message;
using testing::empty_struct_tiles;
using testing::MemoryFile;

// Serialises any record with a write(handle) method into an in-memory file and returns that file's
// bytes. A failed write is reported as a test failure with the error's display form, and the
// file's bytes are still returned so the caller's checks go on.
template <typename Record>
std::vector<u8> written(const Record& record) {
    MemoryFile file;
    const auto result = record.write(file.handle());
    EXPECT_TRUE(result) << result.error().display();
    return file.bytes();
}

// The records a checked cycle profile hands out, copied.
ProfileReport records_of(const CycleProfileFile& file) {
    // fuzz::records_of gives an owning report, or nothing if a walk fails. In that case an empty
    // report is returned, so the caller's comparison fails instead of the test reading an empty
    // optional.
    std::optional<ProfileReport> report = fuzz::records_of(file);
    EXPECT_TRUE(report);
    return report.value_or(ProfileReport{});
}

// Builds an owning MemoryProfile from a checked memory file. The window comes from the file's
// header fields, then one TileMemory is added per visited tile, with each region's texts turned
// into std::string so the result can be compared after the walk ends.
MemoryProfile records_of(const MemoryProfileFile& file) {
    MemoryProfile profile{
        .memory_base = file.memory_base(), .memory_size = file.memory_size(), .tiles = {}};
    const auto walked = file.for_each_tile([&](const TileMemoryView& tile) {
        TileMemory record{
            .logical_tile = tile.logical_tile, .physical_tile = tile.physical_tile, .regions = {}};
        for (const MemoryRegionView& region : tile.regions) {
            record.regions.push_back({.address = region.address,
                                      .size = region.size,
                                      .category = std::string(region.category),
                                      .name = std::string(region.name),
                                      .tensor = region.tensor,
                                      .live_from = region.live_from,
                                      .live_until = region.live_until});
        }
        profile.tiles.push_back(std::move(record));
        // Returning true keeps the walk going, so every tile is copied.
        return true;
    });
    // The walk itself must succeed. Otherwise a walk that stopped on an error would give a short
    // profile that only the later comparison would reveal.
    EXPECT_TRUE(walked);
    return profile;
}

Result<CycleProfileFile> read_cycle(const std::vector<u8>& bytes) {
    return CycleProfileFile::read(MemoryFile(bytes).handle());
}

Result<MemoryProfileFile> read_memory(const std::vector<u8>& bytes) {
    return MemoryProfileFile::read(MemoryFile(bytes).handle());
}

// The sample cycle profile runs at a 1.5 GHz clock and has three tiles: 1471, an empty tile 0, and
// 64. Each non-empty tile has one sample for each step kind 0 to 3. Only kind 1 has an operation,
// kernel and metadata, including a non-ASCII value and an empty one.
ProfileReport sample_report() {
    ProfileReport report{.clock_hz = 1'500'000'000, .tiles = {}};
    TileProfile tile{.physical_tile = 1471, .samples = {}};
    // For kind k the sample runs from cycle 100·k to 100·k + 50, giving 0–50, 100–150 and 200–250,
    // then 250–250 for kind 3. The phase is 7 + k and the epoch goes 0, 1, 0, 1.
    for (u8 kind = 0; kind < 4; ++kind) {
        tile.samples.push_back(
            {.step = {.local_index = kind,
                      .phase = 7u + kind,
                      .epoch = kind % 2u,
                      .operation = kind == 1 ? "GEMM block (0, 0) inner block 0" : "",
                      .kind = static_cast<ProfileStepKind>(kind),
                      .kernel = kind == 1 ? "gemm_f32_init_large_rows" : "",
                      .metadata =
                          kind == 1 ? std::vector<ProfileMetadata>{{"role", "ïnner"}, {"note", ""}}
                                    : std::vector<ProfileMetadata>{}},
             // The idle step takes no cycles, from the end of the step before.
             .start_cycle = kind == 3 ? 250u : 100u * kind,
             .end_cycle = kind == 3 ? 250u : 100u * kind + 50});
    }
    // The third tile starts as a copy of the first, is renumbered 64, and gets the largest u32 as
    // its last end cycle, so the extreme value must survive a round trip; the sample count is 4 +
    // 0 + 4 = 8.
    report.tiles = {tile, {.physical_tile = 0, .samples = {}}, tile};
    report.tiles[2].physical_tile = 64;
    report.tiles[2].samples[3].end_cycle = ~u32{0};
    return report;
}

// The window 0x4c000 plus 0x9c000 bytes ends at 0xe8000. Region 0 sits at the window's first byte
// with size 0 and lives up to the largest u64. Region 1 ends exactly at 0xe8000, lives for phase 3
// alone, and has no tensor and an empty name. The two tiles swap the numbers 0 and 1471 between
// logical and physical.
MemoryProfile sample_memory() {
    return {.memory_base = 0x4c000,
            .memory_size = 0x9c000,
            .tiles = {{.logical_tile = 1471,
                       .physical_tile = 0,
                       .regions = {{.address = 0x4c000,
                                    .size = 0,
                                    .category = "home",
                                    .name = "left, output",
                                    .tensor = 0,
                                    .live_from = 0,
                                    .live_until = ~u64{0}},
                                   {.address = 0xe7000,
                                    .size = 0x1000,
                                    .category = "exchange_staging",
                                    .name = "",
                                    .tensor = std::nullopt,
                                    .live_from = 3,
                                    .live_until = 3}}},
                      {.logical_tile = 0, .physical_tile = 1471, .regions = {}}}};
}

// The cycle sample must come back with its count, tile order and every field as written.
TEST(CycleProfileFile, ReadsBackWhatTheWriterWrote) {
    const ProfileReport report = sample_report();
    const auto file = read_cycle(written(report));
    ASSERT_TRUE(file) << file.error().display();
    // 4 samples in tile 1471, none in tile 0, and 4 in tile 64.
    EXPECT_EQ(file->sample_count(), 8u);
    // Tiles are listed in the order written, not sorted.
    EXPECT_EQ(file->physical_tiles(), (std::vector<u32>{1471, 0, 64}));
    EXPECT_EQ(records_of(*file), report);
    // Every pass sees the whole profile again.
    EXPECT_EQ(records_of(*file), report);

    // A profile without tiles must also round-trip; its clock is 1 Hz because 0 Hz is refused.
    const ProfileReport empty{.clock_hz = 1, .tiles = {}};
    const auto none = read_cycle(written(empty));
    ASSERT_TRUE(none) << none.error().display();
    EXPECT_EQ(records_of(*none), empty);
}

// Reading spends the traversal limit, which grows with the message; each
// pass has a limit of its own, so a tool may walk a profile any number of
// times.
TEST(CycleProfileFile, EveryPassHasATraversalLimitOfItsOwn) {
    // 64 tiles of 64 samples, each with texts and one metadata entry, make a message whose
    // traversal budget matters; each of the eight passes below must still visit all 4096 samples.
    ProfileReport report{.clock_hz = 1, .tiles = {}};
    for (u32 tile = 0; tile < 64; ++tile) {
        report.tiles.push_back({.physical_tile = tile, .samples = {}});
        for (u32 k = 0; k < 64; ++k)
            report.tiles.back().samples.push_back({.step = {.local_index = k,
                                                            .phase = k,
                                                            .epoch = 0,
                                                            .operation = "step",
                                                            .kind = ProfileStepKind::Compute,
                                                            .kernel = "kernel",
                                                            .metadata = {{"name", "value"}}},
                                                   .start_cycle = k,
                                                   .end_cycle = k + 1});
    }
    const auto file = read_cycle(written(report));
    ASSERT_TRUE(file) << file.error().display();
    for (int pass = 0; pass < 8; ++pass) {
        u64 samples = 0;
        // The visit gets an index and a view of the sample; returning true asks for the next one.
        const auto walked = file->for_each_sample([&](usize, const CycleSampleView&) {
            ++samples;
            return true;
        });
        ASSERT_TRUE(walked) << pass << ": " << walked.error().display();
        EXPECT_EQ(samples, 64u * 64);
    }
}

TEST(CycleProfileFile, AVisitThatGivesFalseStopsThePass) {
    const auto file = read_cycle(written(sample_report()));
    ASSERT_TRUE(file);
    int visits = 0;
    // The visit returns true, true, then false on its third call, so only 3 of the 8 samples are
    // seen. Stopping early is not an error, and the pass still reports success.
    EXPECT_TRUE(file->for_each_sample([&](usize, const CycleSampleView&) { return ++visits < 3; }));
    EXPECT_EQ(visits, 3);
}

using ProfileEdit = std::function<void(wire::Profile::Builder)>;

// Each case changes one field of a valid message. The expected lines follow from sample_report:
// sample 1 of tile 64 starts at cycle 100, so an end of 99 is refused, and sample 1 of tile 1471
// ends at 150, so sample 2 starting at 149 overlaps by one cycle.
TEST(CycleProfileFile, RefusesWhatToolsCannotRelyOn) {
    // bytes is const, so every case starts from the unedited message and no edit carries into the
    // next.
    const auto bytes = written(sample_report());
    const std::pair<ProfileEdit, std::string> cases[] = {
        {[](auto root) { root.setSchemaVersion(2); }, "Invalid(\"schema version 2 is not 3\")"},
        {[](auto root) { root.setClockHz(0); }, "Invalid(\"clock rate is 0 Hz\")"},
        {[](auto root) { root.getTiles()[1].setPhysicalTile(1472); },
         "Invalid(\"physical tile 1472 is not below 1472\")"},
        {[](auto root) { root.getTiles()[2].setPhysicalTile(1471); },
         "Invalid(\"physical tile 1471 is listed twice\")"},
        {[](auto root) { root.getTiles()[2].getSamples()[1].setEndCycle(99); },
         "Invalid(\"sample 1 of tile 64 ends at cycle 99, before its start at cycle 100\")"},
        {[](auto root) {
             // Kind 4 is one past the kinds 0 to 3 the sample uses.
             root.getTiles()[0].getSamples()[2].getStep().setKind(static_cast<wire::StepKind>(4));
         },
         "Invalid(\"step kind 4 of sample 2 of tile 1471 is not one the schema defines\")"},
        {[](auto root) { root.getTiles()[0].getSamples()[1].getStep().setOperation("\xff"); },
         "Utf8(\"invalid byte sequence in the operation of sample 1 of tile 1471\")"},
        {[](auto root) { root.getTiles()[0].getSamples()[0].getStep().setKernel("\xc0\x80"); },
         "Utf8(\"invalid byte sequence in the kernel of sample 0 of tile 1471\")"},
        {[](auto root) {
             // Entry 1 exists because the third tile copied the first tile's kind-1 sample with
             // both entries. Errors name the physical tile 64, not the list index 2.
             root.getTiles()[2].getSamples()[1].getStep().getMetadata()[1].setName("\xed\xa0\x80");
         },
         "Utf8(\"invalid byte sequence in the metadata names of sample 1 of tile 64\")"},
        {[](auto root) {
             root.getTiles()[2].getSamples()[1].getStep().getMetadata()[0].setValue("a\x80");
         },
         "Utf8(\"invalid byte sequence in the metadata values of sample 1 of tile 64\")"},
        {[](auto root) { root.getTiles()[0].getSamples()[2].setStartCycle(149); },
         "Invalid(\"sample 2 of tile 1471 starts at cycle 149, before sample 1 ends at cycle "
         "150\")"},
        {[](auto root) { root.getTiles()[2].getSamples()[1].setStartCycle(0); },
         "Invalid(\"sample 1 of tile 64 starts at cycle 0, before sample 0 ends at cycle 50\")"},
        {[](auto root) {
             // Entry 1, "note", already has an empty value, which is accepted; only an empty name
             // is refused.
             root.getTiles()[0].getSamples()[1].getStep().getMetadata()[1].setName("");
         },
         "Invalid(\"metadata entry 1 of sample 1 of tile 1471 has no name\")"},
        {[](auto root) {
             // Renaming entry 1 to entry 0's name makes a pair, and the error names both indices,
             // the earlier first.
             root.getTiles()[2].getSamples()[1].getStep().getMetadata()[1].setName("role");
         },
         "Invalid(\"metadata entries 0 and 1 of sample 1 of tile 64 have the same name\")"},
    };
    // ASSERT stops at the first edit that is accepted and prints the line it expected.
    for (const auto& [edit, expected] : cases) {
        const auto result = read_cycle(edit_message<wire::Profile>(bytes, edit));
        ASSERT_FALSE(result) << expected;
        EXPECT_EQ(result.error().debug(), expected);
    }
}

// A cycle profile of tile 3 with one sample whose metadata names are "n0",
// "n1", ... (in base 36), no values, but for the entries in `repeats`, each
// named like an earlier one: `{again, first}`. Made by hand, word by word,
// so that a list of a million names takes no time to make.
std::vector<u8> named_metadata(u32 count, const std::map<u32, u32>& repeats) {
    using namespace testing;
    // From cycle 0 to 1, each entry a name and a value.
    std::vector<u64> words = one_sample_words(3, u64{1} << 32, count, 2);
    // The entry words follow the words one_sample_words gives, two per entry: a name pointer, then
    // a value pointer that stays zero.
    const usize entries = words.size();
    // After the 2·count entry words come count text words, one per name; each name with its NUL
    // fits one word for every count used here.
    const usize texts = entries + usize{2} * count;
    // resize fills with zeros, so every value pointer is null and every text word has zero bytes
    // after its name to serve as the NUL.
    words.resize(texts + count, 0);
    for (u32 i = 0; i < count; ++i) {
        std::string name = "n";
        // Digits go least significant first: entry 36 is "n01" because 36 = 0 + 1·36, and entry 37
        // is "n11".
        for (u32 rest = i;; rest /= 36) {
            name += "0123456789abcdefghijklmnopqrstuvwxyz"[rest % 36];
            // Breaking after the last digit, rather than when rest reaches 0, gives entry 0 the
            // name "n0" instead of a bare "n".
            if (rest < 36)
                break;
        }
        std::memcpy(&words[texts + i], name.data(), name.size());
    }
    for (u32 i = 0; i < count; ++i) {
        const auto repeat = repeats.find(i);
        // A repeated entry points at the earlier entry's text word, so both read as the same name;
        // the repeated entry's own text word stays written but is never used.
        const u32 named = repeat != repeats.end() ? repeat->second : i;
        // In this Cap'n Proto list pointer, bits 2–31 hold the offset to the text counted in words
        // from the word after the pointer. Bits 32–34 hold element size 2 (bytes), and bits 35 and
        // up hold the length.
        const usize pointer = entries + usize{2} * i;
        const usize text = texts + named;
        // The length counts the NUL, so "n0" gives 3.
        const u64 length = std::strlen(reinterpret_cast<const char*>(&words[text])) + 1;
        // A list pointer to bytes: the text and its NUL.
        words[pointer] = 1 | ((u64{text} - pointer - 1) << 2) | (u64{2} << 32) | (length << 35);
    }
    return testing::hand_made_message(words, 0);
}

// A step's names are searched pair by pair when there are few, else sorted,
// in blocks of 2^18 past that many; each way finds the first entry that gives
// an earlier entry's name, and names that earlier entry.
TEST(CycleProfileFile, RefusesTheFirstNameGivenTwice) {
    // The sorted search's block size is 2^18 = 262144 entries.
    constexpr u32 block = 1u << 18;
    struct Case {
        u32 count;
        // Maps the later entry to the earlier entry whose name it reuses.
        std::map<u32, u32> repeats;  // again: first
        // The pair the error must name, earlier entry first, or nothing when the step must be
        // accepted.
        std::optional<std::pair<u32, u32>> refused;
    };
    // The error names the first entry that repeats, not the earliest first entry. With 300
    // entries, 251 → 250 is named before 299 → 0 even though 0 is earlier, and 250 → 17 likewise.
    // With 2^18 + 3 entries, one repeat reaches back from the second block into the first, and one
    // stays in the second.
    const Case cases[] = {
        {2, {{1, 0}}, std::pair{0u, 1u}},
        {32, {{31, 30}}, std::pair{30u, 31u}},
        {32, {}, std::nullopt},
        {33, {{32, 5}}, std::pair{5u, 32u}},
        {300, {{251, 250}, {299, 0}}, std::pair{250u, 251u}},
        {300, {{250, 17}, {299, 0}}, std::pair{17u, 250u}},
        {300, {}, std::nullopt},
        {block + 3, {{block + 1, 7}, {block + 2, 0}}, std::pair{7u, block + 1}},
        {block + 3, {{block + 2, block}}, std::pair{block, block + 2}},
    };
    for (const auto& [count, repeats, refused] : cases) {
        // The trace gives the count and the number of repeats, so a failing case can be told
        // apart.
        SCOPED_TRACE(fmt::format("{} entries, {} repeats", count, repeats.size()));
        const auto result = read_cycle(named_metadata(count, repeats));
        if (!refused) {
            EXPECT_TRUE(result) << result.error().display();
            continue;
        }
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().debug(),
                  fmt::format("Invalid(\"metadata entries {} and {} of sample 0 of tile 3 have "
                              "the same name\")",
                              refused->first, refused->second));
    }
}

// A cycle profile of tile 3 with one sample whose `count` metadata entries
// all give the name "n", with no value.
std::vector<u8> one_name_metadata(u32 count) {
    using namespace testing;
    // Same layout as named_metadata, but one text word holds 'n' followed by zero bytes, and every
    // entry points at it with length 2, the letter and its NUL.
    std::vector<u64> words = one_sample_words(3, u64{1} << 32, count, 2);
    const usize entries = words.size();
    const usize text = entries + usize{2} * count;
    words.resize(text + 1, 0);
    words[text] = 'n';
    for (u32 i = 0; i < count; ++i) {
        const usize pointer = entries + usize{2} * i;
        // Each pointer's offset is counted from its own position, so the offsets differ, but all
        // reach the same word.
        words[pointer] = 1 | ((u64{text} - pointer - 1) << 2) | (u64{2} << 32) | (u64{2} << 35);
    }
    return testing::hand_made_message(words, 0);
}

// A step has at most four blocks of entries, so that its names are read again
// three times at most and the search stays well within the traversal limit:
// a step of as many is searched, one of more is refused for its count, naming
// the limit, before any of its entries is read.
TEST(CycleProfileFile, AStepHasAtMostFourBlocksOfEntries) {
    // 4·2^18 = 1048576 = 2^20 is the most entries a step may have; the second case's 1048577 is
    // one over.
    constexpr u32 most = 4u << 18;
    const std::pair<std::vector<u8>, std::string> cases[] = {
        {one_name_metadata(most),
         "Invalid(\"metadata entries 0 and 1 of sample 0 of tile 3 have the same name\")"},
        {one_name_metadata(most + 1),
         "Invalid(\"sample 0 of tile 3 has 1048577 metadata entries, more than the 1048576 a "
         "step may have\")"},
    };
    for (const auto& [bytes, expected] : cases) {
        const auto result = read_cycle(bytes);
        // Since every name is "n", the largest allowed step is searched and refused at its first
        // pair, entries 0 and 1. One more entry is refused by its count alone.
        EXPECT_EQ(result ? "accepted" : result.error().debug(), expected);
    }
}

// A text that does not end in its NUL is refused in the words of the file,
// named, in one line that shows nothing of the library's source and no byte
// of the file, whatever byte stands in the NUL's place.
TEST(ProfileFiles, ATextWithoutItsNulIsNamedInOneLine) {
    // Both files come from the writer, and each case damages a copy.
    const auto cycle = written(sample_report());
    const auto memory = written(sample_memory());
    struct Case {
        const std::vector<u8>* file;
        std::string text;
        std::string named;
        // Returns the error's debug line, or "accepted".
        std::string (*read)(const std::vector<u8>&);
    };
    const auto cycle_line = [](const std::vector<u8>& bytes) {
        const auto result = read_cycle(bytes);
        return result ? "accepted" : result.error().debug();
    };
    const auto memory_line = [](const std::vector<u8>& bytes) {
        const auto result = read_memory(bytes);
        return result ? "accepted" : result.error().debug();
    };
    // std::search finds the first copy of each text. In the cycle file that is tile 1471's, which
    // the expected line names. In the memory file it is region 1 of the tile with physical number
    // 0, which is how memory errors name tiles.
    const Case cases[] = {
        {&cycle, "gemm_f32_init_large_rows", "the kernel of sample 1 of tile 1471", cycle_line},
        {&cycle, "ïnner", "the metadata values of sample 1 of tile 1471", cycle_line},
        {&memory, "exchange_staging", "the category of region 1 of tile 0", memory_line},
    };
    for (const Case& c : cases) {
        // A byte that is not valid UTF-8 and four ASCII bytes each take the NUL's place, and every
        // one must give the same line.
        for (const char byte : {'\xfa', '\n', ']', ';', 'x'}) {
            SCOPED_TRACE(c.named + ", " + std::to_string(static_cast<u8>(byte)));
            std::vector<u8> file = *c.file;
            // Searching for the text together with its NUL makes the match the whole text, not the
            // start of a longer one.
            std::vector<u8> terminated(c.text.begin(), c.text.end());
            terminated.push_back(0);
            const auto at =
                std::search(file.begin(), file.end(), terminated.begin(), terminated.end());
            // The writer must have laid the text out with its NUL right after it.
            ASSERT_NE(at, file.end());
            // Overwrites exactly the NUL, which sits text.size() bytes past the match.
            at[static_cast<std::ptrdiff_t>(c.text.size())] = static_cast<u8>(byte);
            EXPECT_EQ(c.read(file), "Invalid(\"" + c.named +
                                        ": message contains text that is not NUL-terminated\")");
        }
    }
}

using MemoryEdit = std::function<void(wire::MemoryProfile::Builder)>;

TEST(MemoryProfileFile, ReadsBackWhatTheWriterWrote) {
    const MemoryProfile profile = sample_memory();
    const auto file = read_memory(written(profile));
    ASSERT_TRUE(file) << file.error().display();
    // Two tiles, the second with no regions.
    EXPECT_EQ(file->tile_count(), 2u);
    EXPECT_EQ(records_of(*file), profile);
    EXPECT_EQ(records_of(*file), profile);
    int visits = 0;
    // The visit returns false on its first call, so the walk stops after one tile and still
    // reports success.
    EXPECT_TRUE(file->for_each_tile([&](const TileMemoryView&) { return ++visits < 1; }));
    EXPECT_EQ(visits, 1);
}

TEST(MemoryProfileFile, RefusesWhatToolsCannotRelyOn) {
    const auto bytes = written(sample_memory());
    // Region k of the first tile, whose physical number 0 is the one the errors name.
    const auto region = [](auto root, u32 k) { return root.getTiles()[0].getRegions()[k]; };
    // The window must be exactly 0x4c000 with 0x9c000 bytes. Region 0 moved to 0x4bfff starts one
    // byte below it, and region 1 at 0xe7000 grown to 0x1001 bytes ends at 0xe8001. Logical and
    // physical tiles are both bounded by 1472, and region 1 made to live until phase 2 ends before
    // its first phase, 3.
    const std::pair<MemoryEdit, std::string> cases[] = {
        {[](auto root) { root.setSchemaVersion(3); }, "Invalid(\"schema version 3 is not 1\")"},
        {[](auto root) { root.setMemoryBase(0x4b000); },
         "Invalid(\"memory window from 0x4b000, 0x9c000 bytes, is not the card's tile memory "
         "(from 0x4c000, 0x9c000 bytes)\")"},
        {[](auto root) { root.setMemorySize(0x9c001); },
         "Invalid(\"memory window from 0x4c000, 0x9c001 bytes, is not the card's tile memory "
         "(from 0x4c000, 0x9c000 bytes)\")"},
        {[](auto root) { root.getTiles()[1].setLogicalTile(65536); },
         "Invalid(\"logical tile 65536 is not below 1472\")"},
        {[](auto root) { root.getTiles()[1].setPhysicalTile(1472); },
         "Invalid(\"physical tile 1472 is not below 1472\")"},
        {[](auto root) { root.getTiles()[1].setLogicalTile(1471); },
         "Invalid(\"logical tile 1471 is listed twice\")"},
        {[](auto root) { root.getTiles()[1].setPhysicalTile(0); },
         "Invalid(\"physical tile 0 is listed twice\")"},
        {[&](auto root) { region(root, 0).setAddress(0x4bfff); },
         "Invalid(\"region 0 of tile 0 at 0x4bfff, 0x0 bytes, lies outside tile memory "
         "0x4c000..0xe8000\")"},
        {[&](auto root) { region(root, 1).setSize(0x1001); },
         "Invalid(\"region 1 of tile 0 at 0xe7000, 0x1001 bytes, lies outside tile memory "
         "0x4c000..0xe8000\")"},
        {[&](auto root) {
             // Address plus size is 0x1fffffffe, beyond 32 bits, and the region must still be
             // refused as lying outside.
             region(root, 1).setAddress(0xffffffff);
             region(root, 1).setSize(0xffffffff);
         },
         "Invalid(\"region 1 of tile 0 at 0xffffffff, 0xffffffff bytes, lies outside tile "
         "memory 0x4c000..0xe8000\")"},
        {[&](auto root) { region(root, 1).setLiveUntil(2); },
         "Invalid(\"region 1 of tile 0 lives until phase 2, before its first phase 3\")"},
        {[&](auto root) { region(root, 1).setCategory("\xf8"); },
         "Utf8(\"invalid byte sequence in the category of region 1 of tile 0\")"},
        {[&](auto root) { region(root, 0).setName("\xe2\x82"); },
         "Utf8(\"invalid byte sequence in the name of region 0 of tile 0\")"},
    };
    // Each case starts from the unedited bytes and must give exactly its line.
    for (const auto& [edit, expected] : cases) {
        const auto result = read_memory(edit_message<wire::MemoryProfile>(bytes, edit));
        ASSERT_FALSE(result) << expected;
        EXPECT_EQ(result.error().debug(), expected);
    }
}

TEST(ProfileFiles, MessagesPastTheLimitAreRefusedBeforeTheirSegments) {
    // Under Cap'n Proto's stream framing, the first u32, 0 here, means one segment, and the next
    // u32 is that segment's size in words.
    std::vector<u8> claim(64, 0);
    // 2^27 words is 2^30 bytes, and with the 8-byte header the message claims 1073741832 bytes, 8
    // more than the 2^30 allowed. The file holds only 64 bytes, so the refusal comes from the
    // header alone.
    store_le32(claim, 4, 1u << 27);
    const std::string expected =
        "Cap'n Proto error: message of 1073741832 bytes is more than the 1073741824 bytes allowed";
    const auto cycle = read_cycle(claim);
    ASSERT_FALSE(cycle);
    // The display form carries the "Cap'n Proto error:" prefix, unlike the debug form used
    // elsewhere.
    EXPECT_EQ(cycle.error().display(), expected);
    const auto memory = read_memory(claim);
    ASSERT_FALSE(memory);
    EXPECT_EQ(memory.error().display(), expected);
}

// A file that holds no profile at all, because its framing cannot be read or
// its message holds no record, is a Capnp error; a record that breaks a rule,
// one that the message library refuses included, is Invalid.
TEST(ProfileFiles, AFileThatHoldsNoProfileIsACapnpError) {
    const auto cycle_bytes = written(sample_report());
    const auto memory_bytes = written(sample_memory());
    // Each written file is cut short, and the result goes to both readers, which must give the
    // same Capnp line.
    for (const auto* bytes : {&cycle_bytes, &memory_bytes}) {
        const std::pair<std::vector<u8>, std::string> inputs[] = {
            {{}, "Capnp(\"premature end of message\")"},
            {std::vector<u8>(bytes->begin(), bytes->end() - 1),
             "Capnp(\"premature end of message\")"},
            {std::vector<u8>(bytes->begin(), bytes->begin() + bytes->size() / 2),
             "Capnp(\"premature end of message\")"},
            // A file of zeros frames one message of no words.
            {std::vector<u8>(4096, 0), "Capnp(\"its message holds no record\")"},
        };
        for (const auto& [input, expected] : inputs) {
            const auto cycle = read_cycle(input);
            ASSERT_FALSE(cycle);
            EXPECT_EQ(cycle.error().debug(), expected);
            const auto memory = read_memory(input);
            ASSERT_FALSE(memory);
            EXPECT_EQ(memory.error().debug(), expected);
        }
    }
}

// A file that cannot be read keeps the system's error, for the caller's words.
TEST(ProfileFiles, AReadThatFailsKeepsItsError) {
    // Opening "." read-only gives a directory descriptor. Reading it fails with EISDIR, which must
    // reach the caller inside a Capnp error.
    const auto cycle = CycleProfileFile::read(UniqueFd(::open(".", O_RDONLY | O_CLOEXEC)));
    ASSERT_FALSE(cycle);
    EXPECT_EQ(cycle.error().kind(), PackageError::Kind::Capnp);
    EXPECT_EQ(cycle.error().os_error(), EISDIR);
    const auto memory = MemoryProfileFile::read(UniqueFd(::open(".", O_RDONLY | O_CLOEXEC)));
    ASSERT_FALSE(memory);
    EXPECT_EQ(memory.error().os_error(), EISDIR);
}

// empty_struct_tiles(2) has tiles of no data that both read as physical tile 0, so they are
// refused as a duplicate. With 0x1fffffff such tiles the count is refused first, since otherwise
// the second tile would again be reported as listed twice.
TEST(ProfileFiles, ListsOfEmptyStructsCannotClaimUnboundedRecords) {
    const auto twice = read_cycle(empty_struct_tiles(2));
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().debug(), "Invalid(\"physical tile 0 is listed twice\")");
    const auto result = read_cycle(empty_struct_tiles(0x1fffffff));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().debug(), "Invalid(\"lists claim more records than the file holds\")");
}

// A list's count is a claim of the file: 2^24 entries or regions of no size
// cost a file of 32 MiB, which the traversal limit lets the reader walk. The
// reader sets nothing aside for them before it has checked them: the regions'
// first is refused, and the entries for their count before any is read, in an
// address space far smaller than the claim.
TEST(ProfileFiles, ClaimedCountsCostNothingBeforeTheirEntriesAreChecked) {
    // 2^24 = 16777216 entries, sixteen times the 1048576 a step may have.
    const std::pair<std::vector<u8>, std::string> cycle = {
        testing::empty_metadata_entries(1u << 24),
        "Invalid(\"sample 0 of tile 0 has 16777216 metadata entries, more than the 1048576 a "
        "step may have\")"};
    // The first region, at address 0 with size 0, starts below the window's start, 0x4c000.
    const std::pair<std::vector<u8>, std::string> memory = {
        testing::empty_regions(1u << 24),
        "Invalid(\"region 0 of tile 0 at 0x0, 0x0 bytes, lies outside tile memory "
        "0x4c000..0xe8000\")"};
    // Wraps a read in a callable that returns its line, so the same check runs here and again
    // under status_in_small_address_space.
    const auto refused = [](const auto& read) {
        return [read] {
            const auto result = read();
            return !result ? result.error().debug() : std::string("accepted");
        };
    };
    const auto read_claims = refused([&] { return read_cycle(cycle.first); });
    const auto read_regions = refused([&] { return read_memory(memory.first); });
    // Without a limit, both reads must first give their lines.
    EXPECT_EQ(read_claims(), cycle.second);
    EXPECT_EQ(read_regions(), memory.second);
    // The limit is 160 MiB (160·2^20 bytes), and each check must give status 0 when run under it.
    constexpr rlim_t headroom = rlim_t{160} << 20;
    EXPECT_EQ(testing::status_in_small_address_space(headroom,
                                                     [&] { return read_claims() == cycle.second; }),
              0);
    EXPECT_EQ(testing::status_in_small_address_space(
                  headroom, [&] { return read_regions() == memory.second; }),
              0);
}

// What the reader makes of a file: "accepted", or the error's debug form.
template <typename File>
std::string outcome_of(const std::vector<u8>& bytes) {
    // The same as cycle_line and memory_line, but generic over the file type so a fuzz target can
    // name it.
    const auto read = File::read(MemoryFile(bytes).handle());
    return read ? "accepted" : read.error().debug();
}

using Lines = std::map<std::string, std::string>;

// Expected lines for the cycle-profile fuzzer's regression inputs, keyed by file name. The
// "accepted-" and ".profile" inputs must read cleanly. For the rest, each name's prefix (capnp-,
// invalid- or utf8-) matches the kind of its error.
Lines cycle_regression_lines() {
    return {
        {"accepted-bidi-controls-and-backslashes-in-texts", "accepted"},
        {"accepted-controls-in-texts", "accepted"},
        {"accepted-long-start-up", "accepted"},
        {"accepted-minimal", "accepted"},
        {"capnp-message-has-too-many-segments", R"-(Capnp("message has too many segments"))-"},
        {"capnp-message-past-the-limit",
         R"-(Capnp("message of 15361846200 bytes is more than the 1073741824 bytes allowed"))-"},
        {"capnp-no-root-pointer", R"-(Capnp("its message holds no record"))-"},
        {"capnp-premature-end-of-message", R"-(Capnp("premature end of message"))-"},
        {"capnp-zeros", R"-(Capnp("its message holds no record"))-"},
        {"empty.profile", "accepted"},
        {"graph.profile", "accepted"},
        {"invalid-bit-list-where-struct-list-expected",
         R"-(Invalid("found bit list where struct list was expected"))-"},
        {"invalid-clock-rate-0", R"-(Invalid("clock rate is 0 Hz"))-"},
        {"invalid-metadata-entries-without-names",
         R"-(Invalid("metadata entry 0 of sample 0 of tile 0 has no name"))-"},
        {"invalid-metadata-name-twice",
         R"-(Invalid("metadata entries 0 and 1 of sample 1 of tile 0 have the same name"))-"},
        {"invalid-sample-ends-before-start",
         R"-(Invalid("sample 10 of tile 1 ends at cycle 0, before its start at cycle 6815744"))-"},
        {"invalid-samples-overlap",
         R"-(Invalid("sample 1 of tile 0 starts at cycle 399, before sample 0 ends at cycle 400"))-"},
        {"invalid-schema-version", R"-(Invalid("schema version 0 is not 3"))-"},
        {"invalid-step-kind-69",
         R"-(Invalid("step kind 69 of sample 2 of tile 0 is not one the schema defines"))-"},
        {"invalid-step-kind-7",
         R"-(Invalid("step kind 7 of sample 0 of tile 0 is not one the schema defines"))-"},
        {"invalid-struct-pointer-out-of-bounds",
         R"-(Invalid("message contained out-of-bounds struct pointer"))-"},
        {"invalid-struct-where-list-expected",
         R"-(Invalid("the operation of sample 0 of tile 980: message contains non-list pointer where text was expected"))-"},
        {"invalid-text-without-nul-1",
         R"-(Invalid("the metadata names of sample 1 of tile 0: message contains text that is not NUL-terminated"))-"},
        {"invalid-text-without-nul-2",
         R"-(Invalid("the operation of sample 3 of tile 0: message contains text that is not NUL-terminated"))-"},
        {"invalid-tile-listed-twice", R"-(Invalid("physical tile 0 is listed twice"))-"},
        {"invalid-tile-out-of-range", R"-(Invalid("physical tile 65536 is not below 1472"))-"},
        {"invalid-words-where-text-expected",
         R"-(Invalid("the operation of sample 0 of tile 1: message contains list pointer of non-bytes where text was expected"))-"},
        {"phase.profile", "accepted"},
        {"step.profile", "accepted"},
        {"utf8-kernel", R"-(Utf8("invalid byte sequence in the kernel of sample 0 of tile 0"))-"},
        {"utf8-metadata-name",
         R"-(Utf8("invalid byte sequence in the metadata names of sample 1 of tile 0"))-"},
        {"utf8-metadata-value",
         R"-(Utf8("invalid byte sequence in the metadata values of sample 0 of tile 0"))-"},
        {"utf8-operation",
         R"-(Utf8("invalid byte sequence in the operation of sample 0 of tile 0"))-"},
    };
}

// Expected lines for the memory-profile fuzzer, whose seeds end in ".memory". The library's
// out-of-bounds struct pointer message is Capnp here and Invalid in the cycle list, because the
// kind depends on whether a profile was found, not on the message.
Lines memory_regression_lines() {
    return {
        {"accepted-bidi-controls-and-backslashes-in-texts", "accepted"},
        {"accepted-minimal", "accepted"},
        {"capnp-message-has-too-many-segments", R"-(Capnp("message has too many segments"))-"},
        {"capnp-message-past-the-limit",
         R"-(Capnp("message of 15496276488 bytes is more than the 1073741824 bytes allowed"))-"},
        {"capnp-no-root-pointer", R"-(Capnp("its message holds no record"))-"},
        {"capnp-premature-end-of-message", R"-(Capnp("premature end of message"))-"},
        // Its first record lies outside the file: no profile at all.
        {"capnp-struct-pointer-out-of-bounds",
         R"-(Capnp("message contained out-of-bounds struct pointer"))-"},
        {"capnp-zeros", R"-(Capnp("its message holds no record"))-"},
        {"empty.memory", "accepted"},
        {"invalid-bit-list-where-struct-list-expected",
         R"-(Invalid("found bit list where struct list was expected"))-"},
        {"invalid-logical-tile-listed-twice", R"-(Invalid("logical tile 0 is listed twice"))-"},
        {"invalid-logical-tile-out-of-range",
         R"-(Invalid("logical tile 2164262334 is not below 1472"))-"},
        {"invalid-memory-window",
         R"-(Invalid("memory window from 0x4c00027, 0x0 bytes, is not the card's tile memory (from 0x4c000, 0x9c000 bytes)"))-"},
        {"invalid-physical-tile-out-of-range",
         R"-(Invalid("physical tile 2164262334 is not below 1472"))-"},
        {"invalid-region-lifetime",
         R"-(Invalid("region 0 of tile 1471 lives until phase 3, before its first phase 248489627877378"))-"},
        {"invalid-region-outside-1",
         R"-(Invalid("region 0 of tile 0 at 0x0, 0x0 bytes, lies outside tile memory 0x4c000..0xe8000"))-"},
        {"invalid-region-outside-2",
         R"-(Invalid("region 1 of tile 0 at 0xb4df, 0x10002 bytes, lies outside tile memory 0x4c000..0xe8000"))-"},
        {"invalid-region-outside-3",
         R"-(Invalid("region 2 of tile 0 at 0xf3f3f3f3, 0xf3f3f3f3 bytes, lies outside tile memory 0x4c000..0xe8000"))-"},
        {"invalid-regions-at-address-0",
         R"-(Invalid("region 0 of tile 0 at 0x0, 0x0 bytes, lies outside tile memory 0x4c000..0xe8000"))-"},
        {"invalid-schema-version", R"-(Invalid("schema version 0 is not 1"))-"},
        {"invalid-struct-where-list-expected",
         R"-(Invalid("message contains non-list pointer where list pointer was expected"))-"},
        {"invalid-text-without-nul-1",
         R"-(Invalid("the category of region 2 of tile 1471: message contains text that is not NUL-terminated"))-"},
        {"invalid-text-without-nul-2",
         R"-(Invalid("the name of region 2 of tile 1471: message contains text that is not NUL-terminated"))-"},
        {"invalid-traversal-limit", R"-(Invalid("lists claim more records than the file holds"))-"},
        {"invalid-words-where-text-expected",
         R"-(Invalid("the category of region 0 of tile 0: message contains list pointer of non-bytes where text was expected"))-"},
        {"regions.memory", "accepted"},
        {"utf8-category",
         R"-(Utf8("invalid byte sequence in the category of region 0 of tile 1471"))-"},
        {"utf8-name", R"-(Utf8("invalid byte sequence in the name of region 1 of tile 1471"))-"},
    };
}

// The fuzzers' regression inputs, one for each way the readers end and the
// seeds of each kind of profile, run as the fuzzers run them (a reader that
// broke a promise aborts) and read once more for the line that each gives.
// Every input has its line here, and every line its input.
TEST(ProfileFiles, FuzzRegressionInputs) {
    namespace fs = std::filesystem;
    // A fuzz target: its directory name, the fuzzer's entry point, the function that gives the
    // reader's line, and the expected lines.
    struct Target {
        const char* name;
        void (*run)(std::span<const u8>);
        std::string (*outcome)(const std::vector<u8>&);
        Lines lines;
    };
    const Target targets[] = {{"cycle-profile", fuzz::read_cycle_profile,
                               outcome_of<CycleProfileFile>, cycle_regression_lines()},
                              {"memory-profile", fuzz::read_memory_profile,
                               outcome_of<MemoryProfileFile>, memory_regression_lines()}};
    for (const Target& target : targets) {
        std::set<std::string> inputs;
        // VUQ_PACKAGE_FUZZ_REGRESSIONS holds one subdirectory per target. Lines are found by file
        // name, so directory order does not matter.
        for (const auto& entry :
             fs::directory_iterator(fs::path(VUQ_PACKAGE_FUZZ_REGRESSIONS) / target.name)) {
            std::ifstream in(entry.path(), std::ios::binary);
            // Reads the whole file as raw bytes; istreambuf_iterator skips no whitespace.
            const std::vector<u8> bytes(std::istreambuf_iterator<char>(in), {});
            const std::string name = entry.path().filename().string();
            SCOPED_TRACE(entry.path().string());
            // The fuzz entry runs first, on the same bytes that the line is then taken from.
            target.run(bytes);
            const auto line = target.lines.find(name);
            if (line == target.lines.end())
                ADD_FAILURE() << "no line for this input";
            else
                EXPECT_EQ(target.outcome(bytes), line->second);
            // Each name is recorded so that the loop below can find lines that have no input.
            inputs.insert(name);
        }
        // The reverse check: a line whose file is gone or renamed fails here.
        for (const auto& [name, line] : target.lines)
            EXPECT_TRUE(inputs.contains(name)) << target.name << "/" << name << " is missing";
    }
}

}  // namespace
}  // namespace vuq::package
