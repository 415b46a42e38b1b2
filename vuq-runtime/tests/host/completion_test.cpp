/*
 * Tests the host-side completion checks against the fake card: completion_reached reads one tile's
 * supervisor state, finish_host_graph writes the final acknowledgements, verify_runtime_completion
 * waits for the trap and the completion word, and the two summaries build the diagnostic text used
 * in their failures. Each test starts from a fresh 16-tile card and a device opened through the
 * card's path. Because the card's clock is virtual, waits are checked by comparing clock readings,
 * and the order of host steps is checked through the card's log of acknowledgement writes.
 */
#include "vuq/runtime/host/completion.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "host/fake_card.hpp"
#include "host/host_test_package.hpp"

namespace vuq::runtime {
namespace {

using namespace std::chrono_literals;
using testing::completion_address;
using testing::fake_card;
using testing::fake_card_path;
using testing::FakeCard;

// A tile list of these physical tiles, each with its completion word at the
// usual address, and the completion binding on tile 0.
package::Application tiles_application(std::vector<u32> tiles) {
    package::Application app;
    // Each tile's diagnostic address is the completion address; the summaries read a milestone 4
    // bytes past it, which is why the tests below write completion_address + 4 and why 0xFFFFFFFE
    // overflows.
    for (const u32 tile : tiles) {
        package::TileImage image;
        image.physical_tile = tile;
        image.diagnostic_address = completion_address;
        app.tiles.push_back(image);
    }
    // The completion binding: a single u32 slice on tile 0 at completion_address, offset 0, 4
    // bytes; tests remove or change it to reach each refusal.
    app.outputs.push_back({"runtime-completion", "u32", {1}, {{0, completion_address, 0, 4}}});
    return app;
}

class CompletionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Sixteen tiles, so tile 6000 falls outside the fake's debug registers and the driver's
        // own error is what the tests see.
        card().reset(16);
        // card() has already registered the fake port in the line above, so this open reaches
        // FakeCard::open instead of a real device.
        auto opened = driver::Device::open(fake_card_path);
        ASSERT_TRUE(opened) << opened.error().display();
        device.emplace(std::move(*opened));
    }

    static FakeCard& card() { return fake_card(); }

    // Counts every logged write to the acknowledge register, zero writes included, because store32
    // logs each write before looking at its value.
    usize acknowledgement_writes() const {
        return std::ranges::count_if(card().register_writes(), [](const auto& write) {
            return write.first == driver::hsp_acknowledge_register;
        });
    }

    // Held in an optional because a Device only exists once open has succeeded.
    std::optional<driver::Device> device;
};

TEST_F(CompletionTest, CompletionIsTheSupervisorsStateThree) {
    // Each tile's context 0 is set through all four 2-bit states in turn; only state 3 counts as
    // completion.
    for (const u32 state : {0u, 1u, 2u, 3u}) {
        card().tile(4).states[0] = state;
        const auto reached = completion_reached(*device, 4);
        ASSERT_TRUE(reached);
        EXPECT_EQ(*reached, state == 3);
    }
    // Tiles beyond the register window fail with the driver's error.
    const auto outside = completion_reached(*device, 6000);
    ASSERT_FALSE(outside);
    EXPECT_EQ(outside.error().display(), "invalid device data: configuration offset 0x8dc00");
}

TEST_F(CompletionTest, APackageWithoutACompletionSliceIsRefusedBeforeAnyMark) {
    package::Application missing = tiles_application({0});
    missing.outputs.clear();
    package::Application empty = tiles_application({0});
    empty.outputs.front().slices.clear();
    // Only the first binding of the name counts.
    package::Application empty_first = empty;
    empty_first.outputs.push_back(tiles_application({0}).outputs.front());
    for (const package::Application& app : {missing, empty, empty_first}) {
        for (const auto& outcome :
             {finish_host_graph(*device, app), verify_runtime_completion(*device, app)}) {
            ASSERT_FALSE(outcome);
            EXPECT_EQ(outcome.error().display(), "application has no runtime completion binding");
        }
    }
    // No acknowledgement written proves that the binding check happens before any mark is sent.
    EXPECT_EQ(acknowledgement_writes(), 0u);
}

TEST_F(CompletionTest, AnAlreadyTrappedTileNeedsNoFinalAcknowledgement) {
    // Trapped and with its completion word set, tile 0 is finished before the host does anything,
    // so neither call writes an acknowledgement.
    card().tile(0).states[0] = 3;
    card().tile(0).memory[completion_address] = 1;
    const package::Application app = tiles_application({0});
    EXPECT_TRUE(finish_host_graph(*device, app));
    EXPECT_TRUE(verify_runtime_completion(*device, app));
    EXPECT_EQ(acknowledgement_writes(), 0u);
}

// Tile 0 keeps running while tiles 1 and 2 are stopped, so both acknowledgements are consumed but
// no trap follows; verification waits at least a virtual second and then reports the supervisor
// state counts, tile 0's active contexts and its program counter 0x4d010.
TEST_F(CompletionTest, TwoConsumedAcknowledgementsWithoutTheTrapLeaveItToTheCompletionWait) {
    card().tile(0).states[0] = 1;
    card().tile(0).program_counters[0] = 0x4d010;
    for (u32 tile = 1; tile < 3; ++tile)
        card().tile(tile).states[0] = 2;
    const package::Application app = tiles_application({0, 1, 2});
    ASSERT_TRUE(finish_host_graph(*device, app));
    EXPECT_EQ(acknowledgement_writes(), 2u);

    const auto start = card().clock();
    const auto verified = verify_runtime_completion(*device, app);
    EXPECT_GE(card().clock() - start, 1s);
    ASSERT_FALSE(verified);
    EXPECT_EQ(
        verified.error().display(),
        R"t(host graph did not complete; HSP GS1=Ok(0) GS2=Ok(0); supervisor states: )t"
        R"t(0=0 [], 1=1 [0], 2=2 [1, 2], 3=0 [], errors=0, )t"
        R"t(active_contexts=["0:[1, 0, 0, 0, 0, 0, 0]/[]"], pc=["0:0x4d010", "1:0x0", "2:0x0"], )t"
        R"t(milestones=["0:0x0", "1:0x0", "2:0x0"]; device outputs: )t");
}

TEST_F(CompletionTest, AnAcknowledgementThatIsNeverConsumedFailsAfterASecond) {
    // Consumption 0 is stuck, so the first acknowledgement stays in its register; finishing must
    // give up after one to two virtual seconds and must not write it again.
    card().stick_acknowledgement(0);
    const auto start = card().clock();
    const auto finished = finish_host_graph(*device, tiles_application({0}));
    ASSERT_FALSE(finished);
    EXPECT_EQ(finished.error().display(), "host graph did not consume its final acknowledgement");
    EXPECT_GE(card().clock() - start, 1s);
    EXPECT_LT(card().clock() - start, 2s);
    EXPECT_EQ(acknowledgement_writes(), 1u);
}

TEST_F(CompletionTest, ATrapWithoutTheCompletionWordFailsAtOnce) {
    // State 3 with the completion word never written (it reads 0) is an immediate failure: under 1
    // ms of virtual clock means fewer than 1000 port calls and no sleeping.
    card().tile(0).states[0] = 3;
    const auto start = card().clock();
    const auto verified = verify_runtime_completion(*device, tiles_application({0}));
    ASSERT_FALSE(verified);
    EXPECT_EQ(verified.error().display(),
              "host graph reached its completion trap before storing completion");
    EXPECT_LT(card().clock() - start, 1ms);
}

TEST_F(CompletionTest, AFailedCompletionWordReadIsTheDriversError) {
    card().tile(0).states[0] = 3;
    package::Application app = tiles_application({0});
    // The driver refuses this address for the completion word read, and the error keeps the
    // driver's type beneath the runtime error.
    app.outputs.front().slices.front().tile_address = 0x4c822;
    const auto verified = verify_runtime_completion(*device, app);
    ASSERT_FALSE(verified);
    EXPECT_EQ(verified.error().display(),
              "invalid device data: invalid tile memory address 0x4c822");
    EXPECT_NE(verified.error().library_error<driver::DriverError>(), nullptr);
}

TEST_F(CompletionTest, HostSourcesShowTheFirstWordOfEverySlice) {
    package::Application app = tiles_application({0, 1, 2, 3});
    app.inputs.push_back({"left", "f32", {2}, {{1, 0xa0000, 0, 4}, {2, 0xa0010, 4, 4}}});
    app.outputs.insert(app.outputs.begin(), {"out", "f32", {1}, {{3, 0xa0000, 0, 4}}});
    // Tile 1 is stopped and read through context 0, tile 2 is inactive and read through worker
    // context 1, and tile 3's busy debug interface makes its read a timeout, shown in place and
    // not ending the summary.
    card().tile(1).states[0] = 2;
    card().tile(1).memory[0xa0000] = 0x3f800000;
    card().tile(2).states[0] = 0;  // inactive: read through worker 1
    card().tile(2).memory[0xa0010] = 0xab;
    card().tile(3).states[0] = 2;
    card().tile(3).tdi_busy = true;
    EXPECT_EQ(host_source_summary(*device, app),
              "left@1:0xa0000=0x3f800000, left@2:0xa0010=0x000000ab, "
              "out@3:0xa0000=error(device timeout: TDI instruction)");
    EXPECT_THAT(card().tile(1).instruction_contexts, ::testing::Each(0u));
    EXPECT_THAT(card().tile(2).instruction_contexts, ::testing::Each(1u));
    // Each() holds vacuously on an empty vector, so this confirms tile 2 ran instructions at all.
    EXPECT_FALSE(card().tile(2).instruction_contexts.empty());

    EXPECT_EQ(host_source_summary(*device, tiles_application({0})), "");
}

// Every tile is counted by the state of its context 0 and any read errors, but program counters
// and milestones are listed for the first eight tiles only, here 6000 and 0 to 6.
TEST_F(CompletionTest, SupervisorStatesCountEveryTileAndSampleEight) {
    // 6000 lies beyond the register window; 0 is inactive; 1..9 stopped; 10,
    // 11 and 12 running; 13 trapped.
    package::Application app =
        tiles_application({6000, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13});
    // Tile 0's milestone word, 4 bytes past its diagnostic address, becomes the "0:0x77" entry.
    card().tile(0).memory[completion_address + 4] = 0x77;
    for (u32 tile = 1; tile <= 9; ++tile) {
        card().tile(tile).states[0] = 2;
        card().tile(tile).program_counters[0] = 0x4c100 + tile;
    }
    testing::FakeTile& faulted = card().tile(10);
    // Two faulted worker contexts, 1 and 4, each with its status and program counter; the summary
    // names their status values as shown in the expected text.
    faulted.states = {1, 3, 1, 0, 3, 0, 0};
    faulted.worker_status[1] = 0x80;
    faulted.program_counters[1] = 0x4d000;
    faulted.worker_status[4] = 0xf0;
    faulted.program_counters[4] = 0x4d100;
    // With its debug interface busy, tile 11's worker status and program counter reads both fail
    // with the TDI timeout.
    card().tile(11).states = {1, 3, 0, 0, 0, 0, 0};
    card().tile(11).tdi_busy = true;
    card().tile(12).states[0] = 1;
    card().tile(13).states[0] = 3;

    EXPECT_EQ(
        supervisor_state_summary(*device, app),
        R"t(0=1 [0], 1=3 [10, 11, 12], 2=9 [1, 2, 3, 4, 5, 6, 7, 8], 3=1 [13], errors=1, )t"
        R"t(active_contexts=["10:[1, 3, 1, 0, 3, 0, 0]/[\"c1:TEXCPT_INVALID_ADDR@0x4d000\", )t"
        R"t(\"c4:TEXCPT_IBRK@0x4d100\"]", )t"
        R"t("11:[1, 3, 0, 0, 0, 0, 0]/[\"c1:status=Err(Timeout(\\\"TDI instruction\\\")),)t"
        R"t(pc=Err(Timeout(\\\"TDI instruction\\\"))\"]", "12:[1, 0, 0, 0, 0, 0, 0]/[]"], )t"
        R"t(pc=["6000:error(invalid device data: configuration offset 0x8dc04)", )t"
        R"t("0:error(device timeout: stopping tile context)", "1:0x4c101", "2:0x4c102", )t"
        R"t("3:0x4c103", "4:0x4c104", "5:0x4c105", "6:0x4c106"], )t"
        R"t(milestones=["6000:error(invalid device data: configuration offset 0x8dc00)", )t"
        R"t("0:0x77", "1:0x0", "2:0x0", "3:0x0", "4:0x0", "5:0x0", "6:0x0"])t");
    // The running tiles run on after being read.
    EXPECT_EQ(card().tile(10).states[0], 1u);
    // Reading a running tile stops its context 0 through the break mask and resumes it afterwards;
    // the fake only resumes contexts it stopped itself, so state 1 here shows the resume happened.
    EXPECT_EQ(card().tile(12).states[0], 1u);
}

TEST_F(CompletionTest, FewerThanEightTilesGiveShorterLists) {
    package::Application app = tiles_application({0, 1});
    // Adding 4 to 0xFFFFFFFE overflows 32 bits, so tile 1's milestone is reported as an overflow
    // error while tile 0's reads normally.
    app.tiles[1].diagnostic_address = 0xFFFFFFFE;
    card().tile(0).states[0] = 2;
    card().tile(1).states[0] = 2;
    EXPECT_EQ(
        supervisor_state_summary(*device, app),
        R"t(0=0 [], 1=0 [], 2=2 [0, 1], 3=0 [], errors=0, active_contexts=[], )t"
        R"t(pc=["0:0x0", "1:0x0"], milestones=["0:0x0", "1:error(milestone address overflow)"])t");
}

}  // namespace
}  // namespace vuq::runtime
