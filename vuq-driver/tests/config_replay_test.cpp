/*
 * Drives configuration replay, mark clearing, mark writes and mark waits against a fake device
 * that records every store, load and sleep. Each test checks the exact sequence of port calls and,
 * where it matters, the log events with their levels and fields. Images are built in memory with
 * an explicit record count, so headers that disagree with their records can be tested. Error text
 * is compared in full, including the category prefix.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "helpers.hpp"
#include "vuq/driver/config_replay.hpp"
#include "vuq/support/le.hpp"

namespace vuq::driver::testing {
namespace {

using Kind = PortCall::Kind;
using ::testing::ElementsAre;
using ::testing::Pair;

// Builds an 8-byte magic, a little-endian count, then offset/value pairs; the count is passed
// separately so it can differ from the records given.
std::vector<u8> image(u32 count, const std::vector<std::pair<u32, u32>>& records) {
    std::vector<u8> bytes = {'V', 'U', 'Q', 'C', 'F', 'G', '1', 0};
    append_le32(bytes, count);
    for (const auto& [offset, value] : records) {
        append_le32(bytes, offset);
        append_le32(bytes, value);
    }
    return bytes;
}

// Integer log fields are held as u128; this narrows them for comparison.
u64 field_u64(const log::Event& event, std::string_view name) {
    return static_cast<u64>(std::get<u128>(*event.field(name)));
}

class ConfigReplayTest : public FakeDeviceTest {};

// Both marks start nonzero so the test shows they are written to 0, with one read-back after each
// store.
TEST_F(ConfigReplayTest, AnEmptyImageOnlyClearsTheMarks) {
    fake().registers[0x302C] = 5;
    fake().registers[0x3030] = 6;
    log::Capture capture;
    ASSERT_TRUE(device().replay_configuration(image(0, {})));
    EXPECT_THAT(fake().stores(), ElementsAre(Pair(0x302C, 0), Pair(0x3030, 0)));
    EXPECT_EQ(fake().calls_of(Kind::Load).size(), 2u);
    const auto replaying = capture.with_message("replaying device configuration");
    ASSERT_EQ(replaying.size(), 1u);
    EXPECT_EQ(replaying[0].level, log::Level::Info);
    EXPECT_EQ(field_u64(replaying[0], "register_writes"), 0u);
    const auto discarded = capture.with_message("discarded captured HSP protocol writes");
    ASSERT_EQ(discarded.size(), 1u);
    EXPECT_EQ(discarded[0].level, log::Level::Debug);
    EXPECT_EQ(field_u64(discarded[0], "skipped_host_sync_writes"), 0u);
}

// Records for 0x3030 and 0x302C are skipped and counted as 2 host-sync writes; the others are
// stored in file order, and both marks are cleared afterwards, while register_writes still counts
// all 5 records.
TEST_F(ConfigReplayTest, ReplaysRecordsInFileOrderWithoutTheMarkRegisters) {
    log::Capture capture;
    ASSERT_TRUE(device().replay_configuration(
        image(5, {{0x2000, 0x403}, {0x3030, 1}, {0x3034, 9}, {0x302C, 0x17}, {0x2000, 0x1}})));
    EXPECT_THAT(fake().stores(), ElementsAre(Pair(0x2000, 0x403), Pair(0x3034, 9), Pair(0x2000, 1),
                                             Pair(0x302C, 0), Pair(0x3030, 0)));
    EXPECT_EQ(
        field_u64(capture.with_message("replaying device configuration")[0], "register_writes"),
        5u);
    EXPECT_EQ(field_u64(capture.with_message("discarded captured HSP protocol writes")[0],
                        "skipped_host_sync_writes"),
              2u);
}

// Images rejected on their header log nothing, while a count that disagrees with the size is
// logged first; none of them reaches the device.
TEST_F(ConfigReplayTest, RejectsImagesThatDoNotHoldTheirRecords) {
    struct Case {
        std::vector<u8> bytes;
        const char* text;
        bool logged;
    };
    std::vector<u8> trailing = image(1, {{0x2000, 1}});
    trailing.push_back(0);
    std::vector<u8> wrong_magic = image(0, {});
    // Changes the magic's final byte from 0 to '1'.
    wrong_magic[7] = '1';
    std::vector<u8> short_image = image(0, {});
    short_image.pop_back();
    const Case cases[] = {
        {short_image, "bad configuration image", false},
        {{}, "bad configuration image", false},
        {wrong_magic, "bad configuration image", false},
        {image(1, {}), "bad configuration image size", true},
        {trailing, "bad configuration image size", true},
        // A count whose records could never fit: nothing is allocated or read for it.
        {image(0xFFFFFFFF, {{0x2000, 1}}), "bad configuration image size", true},
    };
    for (const Case& c : cases) {
        fake().calls.clear();
        log::Capture capture;
        EXPECT_EQ(error_text(device().replay_configuration(c.bytes)),
                  std::string("invalid device data: ") + c.text);
        EXPECT_TRUE(fake().calls.empty());
        EXPECT_EQ(capture.with_message("replaying device configuration").size(),
                  c.logged ? 1u : 0u);
    }
}

// The second record's offset is out of range: the first record is already stored, the third never
// is, and the marks are not cleared, so 0x302C keeps 3.
TEST_F(ConfigReplayTest, StopsAtABadOffsetLeavingEarlierRecordsAndTheMarks) {
    fake().registers[0x302C] = 3;
    EXPECT_EQ(error_text(device().replay_configuration(
                  image(3, {{0x2000, 1}, {0x80000, 2}, {0x2004, 3}}))),
              "invalid device data: configuration offset 0x80000");
    EXPECT_THAT(fake().stores(), ElementsAre(Pair(0x2000, 1)));
    EXPECT_EQ(fake().reg(0x302C), 3u);
}

TEST_F(ConfigReplayTest, ClearingFailsOnAMarkThatStaysSet) {
    // The device keeps 1 in the low half of the doorbell whatever is written.
    fake().on_store = [](u32 offset, u32) {
        if (offset == 0x302C)
            fake().registers[offset] = 0xABCD0001;
    };
    // Only the low half, 1, is reported, with the register printed in lowercase hex.
    EXPECT_EQ(error_text(device().clear_host_sync_marks()),
              "invalid device data: HSP register 0x302c did not clear: observed 1");
    EXPECT_THAT(fake().stores(), ElementsAre(Pair(0x302C, 0)));

    fake().calls.clear();
    fake().on_store = [](u32 offset, u32) {
        if (offset == 0x3030)
            fake().registers[offset] = 0x10000;  // only the upper half set: cleared
    };
    EXPECT_TRUE(device().clear_host_sync_marks());
}

// The mark's range is checked before the register, so 0x3034 with 0x10000 reports the range error;
// an accepted write is one store followed by one read-back.
TEST_F(ConfigReplayTest, WriteSyncMarkChecksTheMarkThenTheRegister) {
    const std::tuple<u32, u32, const char*> rejected[] = {
        {0x302C, 0x10000, "HSP mark out of range"},
        {0x3034, 0x10000, "HSP mark out of range"},
        {0x3034, 1, "0x3034 is not an HSP synchronization control register"},
    };
    for (const auto& [reg, mark, text] : rejected) {
        EXPECT_EQ(error_text(device().write_sync_mark(reg, mark)),
                  std::string("invalid device data: ") + text);
    }
    EXPECT_TRUE(fake().calls.empty());

    ASSERT_TRUE(device().write_sync_mark(0x3030, 0xFFFF));
    ASSERT_EQ(fake().calls.size(), 2u);
    EXPECT_EQ(fake().calls[0], (PortCall{Kind::Store, 0x3030, 0xFFFF}));
    EXPECT_EQ(fake().calls[1], (PortCall{Kind::Load, 0x3030}));

    fake().calls.clear();
    // set_mark stores the value into the doorbell register 0x302C.
    ASSERT_TRUE(device().set_mark(23));
    EXPECT_THAT(fake().stores(), ElementsAre(Pair(0x302C, 23)));
}

// The low half of 0xFFFF0000 is 0, so a single read ends the wait without sleeping.
TEST_F(ConfigReplayTest, WaitMarkComparesTheLowHalfOnly) {
    fake().registers[0x3030] = 0xFFFF0000;
    log::Capture capture;
    ASSERT_TRUE(device().wait_mark(0x3030, 0, std::chrono::seconds(10)));
    EXPECT_EQ(fake().calls_of(Kind::Load).size(), 1u);

    const auto waiting = capture.with_message("waiting for HSP mark");
    ASSERT_EQ(waiting.size(), 1u);
    EXPECT_EQ(waiting[0].level, log::Level::Trace);
    EXPECT_EQ(*waiting[0].field("register"), log::Value(std::string("0x3030")));
    EXPECT_EQ(*waiting[0].field("expected"), log::Value(u128{0}));
    EXPECT_EQ(*waiting[0].field("timeout_ms"), log::Value(u128{10000}));
    const auto observed = capture.with_message("observed HSP mark");
    ASSERT_EQ(observed.size(), 1u);
    EXPECT_EQ(*observed[0].field("observed"), log::Value(u128{0}));
}

// The value clears on the third read, so two sleeps of 100 µs (100'000 ns) come between the reads.
TEST_F(ConfigReplayTest, WaitMarkPollsEveryHundredMicrosecondsUntilTheDeadline) {
    fake().registers[0x302C] = 1;
    int reads = 0;
    fake().on_load = [&](u32) {
        if (++reads == 3)
            fake().registers[0x302C] = 0;
    };
    ASSERT_TRUE(device().wait_mark(0x302C, 0, std::chrono::seconds(10)));
    EXPECT_EQ(fake().calls_of(Kind::Sleep).size(), 2u);
    EXPECT_EQ(fake().calls_of(Kind::Sleep)[0].a, 100'000u);

    fake().on_load = nullptr;
    // The low half of 0x20007 is 7, never 0, so the wait runs until the fake clock has advanced by
    // at least 10 s.
    fake().registers[0x302C] = 0x20007;
    fake().calls.clear();
    const auto start = fake().clock;
    EXPECT_EQ(error_text(device().wait_mark(0x302C, 0, std::chrono::seconds(10))),
              "device timeout: HSP register 0x302c: expected 0, observed 7");
    EXPECT_GE(fake().clock - start, std::chrono::seconds(10));

    // No time at all: one read, and the answer at once.
    fake().calls.clear();
    // The expected value is printed as given, 65543 = 0x10007, while observed shows only the low
    // half.
    EXPECT_EQ(error_text(device().wait_mark(0x302C, 0x10007, std::chrono::seconds(0))),
              "device timeout: HSP register 0x302c: expected 65543, observed 7");
    EXPECT_EQ(fake().calls.size(), 1u);
}

// A failing register read ends the wait with the read's own error rather than a timeout.
TEST_F(ConfigReplayTest, WaitMarkPassesOnARegisterReadFailure) {
    EXPECT_EQ(error_text(device().wait_mark(0x80000, 0, std::chrono::seconds(1))),
              "invalid device data: configuration offset 0x80000");
}

}  // namespace
}  // namespace vuq::driver::testing
