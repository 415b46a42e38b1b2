/*
 * Tests AllocationIndex lookups over a list of Allocations. at returns pointers into the list, in
 * list order, for one tensor on one tile. home_address takes the first Home entry.
 * compute_input_address takes the first staged copy whose lifetime covers the phase and otherwise
 * falls back to the home address. A missing home becomes a memory CompileError with a fixed
 * message. The file also checks AllocationKind equality, the deep copy of a Schedule, and
 * plain-number formatting of ids.
 */
#include "vuq/compiler/schedule.hpp"

#include <gtest/gtest.h>

namespace vuq::compiler {
namespace {

// Most cases share this id; the 7 reappears in the expected error text.
constexpr TensorId tensor{7};

// Builds a 64-byte Home entry living from 0 to whole_run; HomeIgnoresItsLifetime shows that the
// span does not affect lookups.
Allocation home(TensorId t, u16 tile, u32 address) {
    return {t, tile, address, 64, 0, whole_run, AllocationKind::home()};
}

// from and until bound the compute phases that may read the copy; phase is only stored in the
// kind, and StagedCopyUsedWhateverItsStagingPhase shows that lookups ignore it.
Allocation staged(TensorId t, u16 tile, u32 address, u64 from, u64 until, u64 phase) {
    return {t, tile, address, 64, from, until, AllocationKind::exchange_staging(phase)};
}

TEST(AllocationIndex, MissingLocationIsAMemoryError) {
    const std::vector<Allocation> allocations = {home(tensor, 1, 0xA0000)};
    const AllocationIndex index(allocations);
    // at returns an empty list for an unknown tile or tensor; only the address lookups report
    // failure.
    EXPECT_TRUE(index.at(tensor, 2).empty());
    EXPECT_TRUE(index.at(TensorId{8}, 1).empty());
    const CompileError missing =
        CompileError::memory("missing home allocation for tensor 7 on tile 2");
    EXPECT_EQ(index.home_address(tensor, 2), std::unexpected(missing));
    // With no staged copy either, compute_input_address falls through to the same missing-home
    // error as home_address.
    EXPECT_EQ(index.compute_input_address(tensor, 2, 5), std::unexpected(missing));
    // display prefixes the memory category text to the message.
    EXPECT_EQ(missing.display(),
              "SRAM allocation failed: missing home allocation for tensor 7 on tile 2");
}

TEST(AllocationIndex, AtKeepsScheduleOrder) {
    const std::vector<Allocation> allocations = {
        home(tensor, 1, 0x100), home(TensorId{8}, 1, 0x200), staged(tensor, 1, 0x300, 0, 1, 0),
        home(tensor, 2, 0x400)};
    const AllocationIndex index(allocations);
    const auto found = index.at(tensor, 1);
    // The tensor 8 entry and the tile 2 entry are skipped; the Home and staged entries for tile 1
    // come back as pointers into the original vector, in list order.
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0], &allocations[0]);
    EXPECT_EQ(found[1], &allocations[2]);
}

TEST(AllocationIndex, StagedCopyLifetimeBoundsForComputePhases) {
    // The staged copy lives from phase 4 to 6: compute phases 5 and 6 read it.
    const std::vector<Allocation> allocations = {home(tensor, 3, 0xA0000),
                                                 staged(tensor, 3, 0x50000, 4, 6, 4)};
    const AllocationIndex index(allocations);
    // The copy with from 4 and until 6 serves phases above 4 up to and including 6, so phase 4 and
    // phase 7 both fall back to home.
    const std::pair<u64, u32> cases[] = {
        {3, 0xA0000}, {4, 0xA0000}, {5, 0x50000}, {6, 0x50000}, {7, 0xA0000}};
    for (auto [phase, address] : cases) {
        EXPECT_EQ(index.compute_input_address(tensor, 3, phase), address) << phase;
    }
}

TEST(AllocationIndex, StagedCopyUsedWhateverItsStagingPhase) {
    const std::vector<Allocation> allocations = {staged(tensor, 0, 0x51000, 1, 9, 42)};
    const AllocationIndex index(allocations);
    // The staging phase 42 lies outside the lifetime from 1 to 9, yet the copy is still chosen for
    // phase 5.
    EXPECT_EQ(index.compute_input_address(tensor, 0, 5), 0x51000u);
    // Without a Home allocation a phase outside the lifetime has nowhere to read.
    EXPECT_FALSE(index.compute_input_address(tensor, 0, 9 + 1).has_value());
}

TEST(AllocationIndex, FirstMatchInScheduleOrderWins) {
    const std::vector<Allocation> allocations = {
        staged(tensor, 0, 0x50000, 0, 2, 0),  // does not cover phase 5
        home(tensor, 0, 0xA0000),
        staged(tensor, 0, 0x51000, 4, 6, 4),
        home(tensor, 0, 0xB0000),
        staged(tensor, 0, 0x52000, 3, 8, 3),
    };
    const AllocationIndex index(allocations);
    // The first Home entry in list order gives the address, even though a second one exists.
    EXPECT_EQ(index.home_address(tensor, 0), 0xA0000u);
    // A covering staged copy beats a Home entry listed before it. At phase 5 both the 4–6 and the
    // 3–8 copies cover, and the earlier one wins; at phase 7 only the 3–8 copy covers.
    EXPECT_EQ(index.compute_input_address(tensor, 0, 5), 0x51000u);
    EXPECT_EQ(index.compute_input_address(tensor, 0, 7), 0x52000u);
}

TEST(AllocationIndex, HomeIgnoresItsLifetime) {
    const std::vector<Allocation> allocations = {
        {tensor, 0, 0xA0000, 64, 10, 12, AllocationKind::home()}};
    const AllocationIndex index(allocations);
    // Phase 2 lies before the Home entry's span of 10 to 12, yet its address is still returned.
    EXPECT_EQ(index.compute_input_address(tensor, 0, 2), 0xA0000u);
    EXPECT_EQ(index.home_address(tensor, 0), 0xA0000u);
}

TEST(AllocationIndex, StagedCopyOnAnotherTileIsNotUsed) {
    const std::vector<Allocation> allocations = {staged(tensor, 1, 0x50000, 0, 9, 0),
                                                 home(tensor, 2, 0xA0000)};
    const AllocationIndex index(allocations);
    // The staged copy on tile 1 is never consulted for tiles 2 or 3; tile 3 has no home, so it
    // errors.
    EXPECT_EQ(index.compute_input_address(tensor, 2, 5), 0xA0000u);
    EXPECT_EQ(
        index.compute_input_address(tensor, 3, 5),
        std::unexpected(CompileError::memory("missing home allocation for tensor 7 on tile 3")));
}

TEST(AllocationKind, EqualityComparesVariantAndPhase) {
    EXPECT_EQ(AllocationKind::home(), AllocationKind::home());
    EXPECT_EQ(AllocationKind::exchange_staging(3), AllocationKind::exchange_staging(3));
    EXPECT_NE(AllocationKind::exchange_staging(3), AllocationKind::exchange_staging(4));
    // Staging in phase 0 differs from Home, so the variant is compared and not just a phase
    // number.
    EXPECT_NE(AllocationKind::exchange_staging(0), AllocationKind::home());
}

TEST(Schedule, CopyIsDeepAndIndependent) {
    Schedule source;
    source.tile_count = 2;
    source.allocations.push_back(home(tensor, 1, 0xA0000));
    source.phases.push_back({Phase::Exchange{{{0, 1, tensor, 64}}}});
    KernelCommand command{
        1, TensorId{9}, {tensor, tensor}, {1, 2}, {"copy_u64", {8}, 6, "r", 8}, {{"label", "x"}}};
    source.phases.push_back({Phase::Compute{OpId{1}, {command}}});

    // After copying, the nested metadata map, the specialization shape vector and the allocation
    // list of the copy are changed; the source keeps its values, so the copy shares no storage
    // with it.
    Schedule copy = source;
    EXPECT_EQ(copy, source);
    std::get<Phase::Compute>(copy.phases[1].value).commands[0].metadata["label"] = "y";
    std::get<Phase::Compute>(copy.phases[1].value).commands[0].specialization.shape.push_back(1);
    copy.allocations[0].address = 0;
    EXPECT_NE(copy, source);
    EXPECT_EQ(source.phases[1].compute()->commands[0].metadata.at("label"), "x");
    EXPECT_EQ(source.phases[1].compute()->commands[0].specialization.shape.size(), 1u);
    EXPECT_EQ(source.allocations[0].address, 0xA0000u);
    // compute() and exchange() return null for the variant a phase does not hold; phase 0 is an
    // exchange phase.
    EXPECT_EQ(source.phases[0].compute(), nullptr);
    EXPECT_EQ(source.phases[0].exchange()->transfers.size(), 1u);
}

TEST(TensorId, FormatsAsBareNumber) {
    EXPECT_EQ(fmt::format("{} {}", TensorId{2496}, OpId{65}), "2496 65");
}

}  // namespace
}  // namespace vuq::compiler
