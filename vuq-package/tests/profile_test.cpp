/*
 * Writes cycle and memory profiles to an in-memory file, reads the bytes back as one flat Cap'n
 * Proto message through the generated schema readers, and checks each field against the value
 * written. The tests also check that empty texts and lists are written as present pointers and
 * that an enumerant lands at its expected data offset. Two failure paths are covered: a device
 * that refuses writes, and a child process whose address space runs out while a long text is
 * built.
 */
#include <capnp/any.h>
#include <capnp/serialize.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>

#include "test_support.hpp"
#include "vuq/package/cycle_profile.capnp.h"
#include "vuq/package/memory_profile.capnp.h"
#include "vuq/package/memory_profile.hpp"
#include "vuq/package/profile.hpp"
#include "vuq/support/le.hpp"

namespace vuq::package {
namespace {

using testing::MemoryFile;

// The words of a written file, for reading it back with the schema.
std::vector<capnp::word> written_words(const MemoryFile& file) {
    const auto bytes = file.bytes();
    // Division drops any trailing partial word; the check below catches that, since a whole
    // message is always a whole number of words.
    std::vector<capnp::word> words(bytes.size() / sizeof(capnp::word));
    // Copying into a word vector gives the reader word-aligned memory, which a byte vector does
    // not promise.
    std::memcpy(words.data(), bytes.data(), words.size() * sizeof(capnp::word));
    EXPECT_EQ(words.size() * sizeof(capnp::word), bytes.size());
    return words;
}

TEST(CycleProfile, EmptyReportHasVersionClockAndEmptyTiles) {
    MemoryFile file;
    // The extra parentheses keep the commas of the designated initializer from splitting the
    // macro's arguments.
    ASSERT_TRUE((ProfileReport{.clock_hz = 1500000000, .tiles = {}}.write(file.handle())));
    const auto words = written_words(file);
    capnp::FlatArrayMessageReader reader(kj::arrayPtr(words.data(), words.size()));
    const auto root = reader.getRoot<wire::Profile>();
    EXPECT_EQ(root.getSchemaVersion(), 3u);
    EXPECT_EQ(root.getClockHz(), 1500000000u);
    // A report with no tiles still gets a present, zero-length tiles list.
    EXPECT_TRUE(root.hasTiles());
    EXPECT_EQ(root.getTiles().size(), 0u);
}

TEST(CycleProfile, EveryFieldListAndTextIsWritten) {
    ProfileReport report{.clock_hz = 0, .tiles = {}};
    TileProfile tile{.physical_tile = 65535, .samples = {}};
    // Kinds 0 to 3: kind 1 alone carries texts and metadata, including an entry with an empty name
    // and value, and kind 3 ends at cycle 5, before its start of 300, so the writer is shown to
    // copy cycles as given.
    for (u8 kind = 0; kind < 4; ++kind) {
        tile.samples.push_back(CycleSample{
            .step = {.local_index = kind,
                     .phase = 10u + kind,
                     .epoch = kind == 0 ? 0u : 1u,
                     .operation = kind == 1 ? "gemm block 0,0" : "",
                     .kind = static_cast<ProfileStepKind>(kind),
                     .kernel = kind == 1 ? "vuq_stack_gemm" : "",
                     .metadata = kind == 1 ? std::vector<ProfileMetadata>{{"rows", "64"}, {"", ""}}
                                           : std::vector<ProfileMetadata>{}},
            .start_cycle = 100u * kind,
            .end_cycle = kind == 3 ? 5u : 100u * kind + 50});
    }
    // `tile` is copied into the report, so its samples stay available as the expected values; the
    // second tile has no samples, to test an empty list.
    report.tiles = {tile, TileProfile{.physical_tile = 4, .samples = {}}};
    MemoryFile file;
    ASSERT_TRUE(report.write(file.handle()));
    const auto words = written_words(file);
    capnp::FlatArrayMessageReader reader(kj::arrayPtr(words.data(), words.size()));
    const auto root = reader.getRoot<wire::Profile>();
    ASSERT_EQ(root.getTiles().size(), 2u);
    const auto tile0 = root.getTiles()[0];
    EXPECT_EQ(tile0.getPhysicalTile(), 65535u);
    ASSERT_EQ(tile0.getSamples().size(), 4u);
    for (u32 k = 0; k < 4; ++k) {
        const auto sample = tile0.getSamples()[k];
        const auto& expected = tile.samples[k];
        EXPECT_EQ(sample.getStartCycle(), expected.start_cycle);
        EXPECT_EQ(sample.getEndCycle(), expected.end_cycle);
        const auto step = sample.getStep();
        EXPECT_EQ(step.getLocalIndex(), expected.step.local_index);
        EXPECT_EQ(step.getPhase(), expected.step.phase);
        EXPECT_EQ(step.getEpoch(), expected.step.epoch);
        EXPECT_EQ(static_cast<u16>(step.getKind()), k);
        EXPECT_EQ(std::string(step.getOperation().cStr()), expected.step.operation);
        EXPECT_EQ(std::string(step.getKernel().cStr()), expected.step.kernel);
        // Empty texts and lists are present, never absent pointers.
        EXPECT_TRUE(step.hasOperation());
        EXPECT_TRUE(step.hasKernel());
        EXPECT_TRUE(step.hasMetadata());
        ASSERT_EQ(step.getMetadata().size(), expected.step.metadata.size());
        for (u32 m = 0; m < expected.step.metadata.size(); ++m) {
            EXPECT_EQ(std::string(step.getMetadata()[m].getName().cStr()),
                      expected.step.metadata[m].name);
            // Only the presence of each value is checked, so the entry with an empty value must
            // still hold a text pointer.
            EXPECT_TRUE(step.getMetadata()[m].hasValue());
        }
    }
    EXPECT_EQ(root.getTiles()[1].getPhysicalTile(), 4u);
    EXPECT_TRUE(root.getTiles()[1].hasSamples());
    // Idle is enumerant 3 at data bytes 12..14 of the step.
    const auto data = capnp::AnyStruct::Reader(tile0.getSamples()[3].getStep()).getDataSection();
    ASSERT_EQ(data.size(), 16u);
    // Kind 3 is stored as a little-endian u16 at bytes 12 and 13, and bytes 14 and 15 stay zero.
    EXPECT_EQ(load_le16({data.begin(), data.size()}, 12), 3u);
    EXPECT_EQ(load_le16({data.begin(), data.size()}, 14), 0u);
}

TEST(MemoryProfile, RegionsAndOptionalTensors) {
    // The first region keeps a tensor of 0 and an all-ones live_until; the second has no tensor
    // and an empty name; the second tile has no regions.
    MemoryProfile profile{
        .memory_base = 0x4c000,
        .memory_size = 0x9c000,
        .tiles = {{.logical_tile = 65535,
                   .physical_tile = 65534,
                   .regions = {{.address = 0xa0000,
                                .size = 0x4000,
                                .category = "home",
                                .name = "lhs[0,0]",
                                .tensor = 0,
                                .live_from = 0,
                                .live_until = ~u64{0}},
                               {.address = 0x50000,
                                .size = 0x100,
                                .category = "exchange_staging",
                                .name = "",
                                .tensor = std::nullopt,
                                .live_from = 3,
                                .live_until = 4}}},
                  {.logical_tile = 1, .physical_tile = 2, .regions = {}}},
    };
    MemoryFile file;
    ASSERT_TRUE(profile.write(file.handle()));
    const auto words = written_words(file);
    capnp::FlatArrayMessageReader reader(kj::arrayPtr(words.data(), words.size()));
    const auto root = reader.getRoot<wire::MemoryProfile>();
    EXPECT_EQ(root.getSchemaVersion(), 1u);
    EXPECT_EQ(root.getMemoryBase(), 0x4c000u);
    EXPECT_EQ(root.getMemorySize(), 0x9c000u);
    ASSERT_EQ(root.getTiles().size(), 2u);
    const auto tile = root.getTiles()[0];
    EXPECT_EQ(tile.getLogicalTile(), 65535u);
    EXPECT_EQ(tile.getPhysicalTile(), 65534u);
    ASSERT_EQ(tile.getRegions().size(), 2u);
    const auto home = tile.getRegions()[0];
    EXPECT_TRUE(home.getHasTensor());
    EXPECT_EQ(home.getTensor(), 0u);
    EXPECT_EQ(home.getLiveUntil(), ~u64{0});
    EXPECT_EQ(std::string(home.getCategory().cStr()), "home");
    const auto staging = tile.getRegions()[1];
    EXPECT_FALSE(staging.getHasTensor());
    // An absent tensor is written as 0, with the flag telling it apart from tensor 0.
    EXPECT_EQ(staging.getTensor(), 0u);
    EXPECT_EQ(staging.getLiveFrom(), 3u);
    EXPECT_TRUE(staging.hasName());
    EXPECT_TRUE(root.getTiles()[1].hasRegions());
}

TEST(ProfileFiles, FailingStreamIsACapnpError) {
    // Writes to /dev/full fail with no space left, and both writers report that stream failure as
    // the Capnp kind; even an empty profile must write a message, so it reaches the failure.
    const auto result = MemoryProfile{}.write(UniqueFd(::open("/dev/full", O_WRONLY | O_CLOEXEC)));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), PackageError::Kind::Capnp);
    const auto cycle = ProfileReport{}.write(UniqueFd(::open("/dev/full", O_WRONLY | O_CLOEXEC)));
    ASSERT_FALSE(cycle);
    EXPECT_EQ(cycle.error().kind(), PackageError::Kind::Capnp);
}

// Runs `write` in a child whose address space ends a little above what it
// has mapped, and gives the child's exit status: 0 when `write` gave the
// out-of-memory error.
int status_of_write_out_of_memory(const std::function<Result<void>()>& write) {
    // The child may map only 32 MiB beyond what it already has.
    return testing::status_in_small_address_space(32u << 20, [&] {
        const Result<void> written = write();
        // Any other error, or a success, makes the child exit with 1, so the caller can tell the
        // expected error apart.
        return !written && written.error() == PackageError::io("Cannot allocate memory");
    });
}

TEST(ProfileFiles, MemoryThatRunsOutWhileWritingIsAnIoError) {
    // A text longer than the memory left needs a message segment as long.
    const std::string long_text(64u << 20, 'x');
    MemoryProfile memory{.memory_base = 0, .memory_size = 0, .tiles = {}};
    memory.tiles.push_back({.logical_tile = 0, .physical_tile = 0, .regions = {}});
    MemoryRegion region;
    region.name = long_text;
    memory.tiles[0].regions.push_back(region);
    ProfileReport cycle{.clock_hz = 0, .tiles = {}};
    cycle.tiles.push_back({.physical_tile = 0, .samples = {}});
    CycleSample sample;
    sample.step.operation = long_text;
    cycle.tiles[0].samples.push_back(sample);
    // Each write opens its own descriptor inside the child, because `write` takes ownership of it.
    const auto to_null = [] { return UniqueFd(::open("/dev/null", O_WRONLY | O_CLOEXEC)); };
    // Status 1 means another result, 90 that the limit could not be set, and 128 plus a signal
    // number that the child crashed.
    EXPECT_EQ(status_of_write_out_of_memory([&] { return memory.write(to_null()); }), 0);
    EXPECT_EQ(status_of_write_out_of_memory([&] { return cycle.write(to_null()); }), 0);
}

}  // namespace
}  // namespace vuq::package
