#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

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

template <typename Record>
std::vector<u8> written(const Record& record) {
    MemoryFile file;
    const auto result = record.write(file.handle());
    EXPECT_TRUE(result) << result.error().display();
    return file.bytes();
}

// The records a checked cycle profile hands out, copied.
ProfileReport records_of(const CycleProfileFile& file) {
    ProfileReport report{.clock_hz = file.clock_hz(), .tiles = {}};
    for (u32 tile : file.physical_tiles())
        report.tiles.push_back({.physical_tile = tile, .samples = {}});
    const auto walked = file.for_each_sample([&](usize tile, const CycleSampleView& sample) {
        std::vector<ProfileMetadata> metadata;
        for (const auto& entry : sample.metadata)
            metadata.push_back({std::string(entry.name), std::string(entry.value)});
        report.tiles[tile].samples.push_back({.step = {.local_index = sample.local_index,
                                                       .phase = sample.phase,
                                                       .epoch = sample.epoch,
                                                       .operation = std::string(sample.operation),
                                                       .kind = sample.kind,
                                                       .kernel = std::string(sample.kernel),
                                                       .metadata = std::move(metadata)},
                                              .start_cycle = sample.start_cycle,
                                              .end_cycle = sample.end_cycle});
        return true;
    });
    EXPECT_TRUE(walked);
    return report;
}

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
        return true;
    });
    EXPECT_TRUE(walked);
    return profile;
}

Result<CycleProfileFile> read_cycle(const std::vector<u8>& bytes) {
    return CycleProfileFile::read(MemoryFile(bytes).handle());
}

Result<MemoryProfileFile> read_memory(const std::vector<u8>& bytes) {
    return MemoryProfileFile::read(MemoryFile(bytes).handle());
}

ProfileReport sample_report() {
    ProfileReport report{.clock_hz = 1'500'000'000, .tiles = {}};
    TileProfile tile{.physical_tile = 1471, .samples = {}};
    for (u8 kind = 0; kind < 4; ++kind) {
        tile.samples.push_back(
            {.step = {.local_index = kind,
                      .phase = 7u + kind,
                      .epoch = kind % 2u,
                      .operation = kind == 1 ? "GEMM block (0, 0) inner block 0" : "",
                      .kind = static_cast<ProfileStepKind>(kind),
                      .kernel = kind == 1 ? "gemm_f32_init_large_rows" : "",
                      .metadata = kind == 1
                                      ? std::vector<ProfileMetadata>{{"role", "ïnner"}, {"", ""}}
                                      : std::vector<ProfileMetadata>{}},
             .start_cycle = 100u * kind,
             .end_cycle = kind == 3 ? 300u : 100u * kind + 50});
    }
    report.tiles = {tile, {.physical_tile = 0, .samples = {}}, tile};
    report.tiles[2].physical_tile = 64;
    report.tiles[2].samples[0].end_cycle = ~u32{0};
    return report;
}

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

TEST(CycleProfileFile, ReadsBackWhatTheWriterWrote) {
    const ProfileReport report = sample_report();
    const auto file = read_cycle(written(report));
    ASSERT_TRUE(file) << file.error().display();
    EXPECT_EQ(file->sample_count(), 8u);
    EXPECT_EQ(file->physical_tiles(), (std::vector<u32>{1471, 0, 64}));
    EXPECT_EQ(records_of(*file), report);
    // Every pass sees the whole profile again.
    EXPECT_EQ(records_of(*file), report);

    const ProfileReport empty{.clock_hz = 1, .tiles = {}};
    const auto none = read_cycle(written(empty));
    ASSERT_TRUE(none) << none.error().display();
    EXPECT_EQ(records_of(*none), empty);
}

// Reading spends the traversal limit, which grows with the message; each
// pass has a limit of its own, so a tool may walk a profile any number of
// times.
TEST(CycleProfileFile, EveryPassHasATraversalLimitOfItsOwn) {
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
    EXPECT_TRUE(file->for_each_sample([&](usize, const CycleSampleView&) { return ++visits < 3; }));
    EXPECT_EQ(visits, 3);
}

using ProfileEdit = std::function<void(wire::Profile::Builder)>;

TEST(CycleProfileFile, RefusesWhatToolsCannotRelyOn) {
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
             root.getTiles()[0].getSamples()[2].getStep().setKind(static_cast<wire::StepKind>(4));
         },
         "SchemaEnum(4)"},
        {[](auto root) { root.getTiles()[0].getSamples()[1].getStep().setOperation("\xff"); },
         "Utf8(\"invalid byte sequence in the operation of sample 1 of tile 1471\")"},
        {[](auto root) { root.getTiles()[0].getSamples()[0].getStep().setKernel("\xc0\x80"); },
         "Utf8(\"invalid byte sequence in the kernel of sample 0 of tile 1471\")"},
        {[](auto root) {
             root.getTiles()[2].getSamples()[1].getStep().getMetadata()[1].setName("\xed\xa0\x80");
         },
         "Utf8(\"invalid byte sequence in the metadata names of sample 1 of tile 64\")"},
        {[](auto root) {
             root.getTiles()[2].getSamples()[1].getStep().getMetadata()[0].setValue("a\x80");
         },
         "Utf8(\"invalid byte sequence in the metadata values of sample 1 of tile 64\")"},
    };
    for (const auto& [edit, expected] : cases) {
        const auto result = read_cycle(edit_message<wire::Profile>(bytes, edit));
        ASSERT_FALSE(result) << expected;
        EXPECT_EQ(result.error().debug(), expected);
    }
}

using MemoryEdit = std::function<void(wire::MemoryProfile::Builder)>;

TEST(MemoryProfileFile, ReadsBackWhatTheWriterWrote) {
    const MemoryProfile profile = sample_memory();
    const auto file = read_memory(written(profile));
    ASSERT_TRUE(file) << file.error().display();
    EXPECT_EQ(file->tile_count(), 2u);
    EXPECT_EQ(records_of(*file), profile);
    EXPECT_EQ(records_of(*file), profile);
    int visits = 0;
    EXPECT_TRUE(file->for_each_tile([&](const TileMemoryView&) { return ++visits < 1; }));
    EXPECT_EQ(visits, 1);
}

TEST(MemoryProfileFile, RefusesWhatToolsCannotRelyOn) {
    const auto bytes = written(sample_memory());
    const auto region = [](auto root, u32 k) { return root.getTiles()[0].getRegions()[k]; };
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
    for (const auto& [edit, expected] : cases) {
        const auto result = read_memory(edit_message<wire::MemoryProfile>(bytes, edit));
        ASSERT_FALSE(result) << expected;
        EXPECT_EQ(result.error().debug(), expected);
    }
}

TEST(ProfileFiles, MessagesPastTheLimitAreRefusedBeforeTheirSegments) {
    std::vector<u8> claim(64, 0);
    store_le32(claim, 4, 1u << 27);
    const std::string expected =
        "Cap'n Proto error: message of 1073741832 bytes is more than the 1073741824 bytes allowed";
    const auto cycle = read_cycle(claim);
    ASSERT_FALSE(cycle);
    EXPECT_EQ(cycle.error().display(), expected);
    const auto memory = read_memory(claim);
    ASSERT_FALSE(memory);
    EXPECT_EQ(memory.error().display(), expected);
}

TEST(ProfileFiles, MalformedMessagesAreCapnpErrors) {
    const auto cycle_bytes = written(sample_report());
    const auto memory_bytes = written(sample_memory());
    for (const auto* bytes : {&cycle_bytes, &memory_bytes}) {
        const std::vector<std::vector<u8>> inputs = {
            {},
            std::vector<u8>(bytes->begin(), bytes->end() - 1),
            std::vector<u8>(bytes->begin(), bytes->begin() + bytes->size() / 2),
        };
        for (const auto& input : inputs) {
            const auto cycle = read_cycle(input);
            ASSERT_FALSE(cycle);
            EXPECT_EQ(cycle.error().kind(), PackageError::Kind::Capnp) << cycle.error().display();
            const auto memory = read_memory(input);
            ASSERT_FALSE(memory);
            EXPECT_EQ(memory.error().kind(), PackageError::Kind::Capnp) << memory.error().display();
        }
    }
}

TEST(ProfileFiles, ListsOfEmptyStructsCannotClaimUnboundedRecords) {
    EXPECT_EQ(read_cycle(empty_struct_tiles(2)).error().debug(),
              "Invalid(\"physical tile 0 is listed twice\")");
    const auto result = read_cycle(empty_struct_tiles(0x1fffffff));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), PackageError::Kind::Capnp) << result.error().display();
}

// What a regression input's name says the reader makes of it: accepted, or
// refused with an error of this kind.
std::string expected_outcome(const std::string& name) {
    for (const auto& [prefix, outcome] :
         {std::pair{"capnp-", "Capnp"}, std::pair{"invalid-", "Invalid"},
          std::pair{"utf8-", "Utf8"}, std::pair{"unknown-", "SchemaEnum"}}) {
        if (name.starts_with(prefix))
            return outcome;
    }
    return "accepted";
}

template <typename File>
std::string outcome_of(const std::vector<u8>& bytes) {
    const auto read = File::read(MemoryFile(bytes).handle());
    if (read)
        return "accepted";
    const std::string debug = read.error().debug();
    return debug.substr(0, debug.find('('));
}

// The fuzzers' regression inputs, one for each way the readers end and the
// seeds of each kind of profile, run as the fuzzers run them (a reader that
// broke a promise aborts) and read once more for the outcome that the
// input's name gives.
TEST(ProfileFiles, FuzzRegressionInputs) {
    namespace fs = std::filesystem;
    struct Target {
        const char* name;
        void (*run)(std::span<const u8>);
        std::string (*outcome)(const std::vector<u8>&);
    };
    const Target targets[] = {
        {"cycle-profile", fuzz::read_cycle_profile, outcome_of<CycleProfileFile>},
        {"memory-profile", fuzz::read_memory_profile, outcome_of<MemoryProfileFile>}};
    for (const Target& target : targets) {
        usize inputs = 0;
        for (const auto& entry :
             fs::directory_iterator(fs::path(VUQ_PACKAGE_FUZZ_REGRESSIONS) / target.name)) {
            std::ifstream in(entry.path(), std::ios::binary);
            const std::vector<u8> bytes(std::istreambuf_iterator<char>(in), {});
            SCOPED_TRACE(entry.path().string());
            target.run(bytes);
            EXPECT_EQ(target.outcome(bytes), expected_outcome(entry.path().filename().string()));
            ++inputs;
        }
        EXPECT_GT(inputs, 0u) << target.name;
    }
}

}  // namespace
}  // namespace vuq::package
