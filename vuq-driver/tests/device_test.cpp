/*
 * Tests `Device` and its helper functions against the fake port registered under "test:", and one
 * path that goes to the real Linux port. Each test resets the fake first, or inherits a freshly
 * opened device from `FakeDeviceTest`, so that the recorded `calls`, the failure counters and the
 * virtual clock start empty. Most checks compare the exact sequence of port calls and the error
 * display text. Log checks use `log::Capture` to find events by message and read their fields.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

#include "helpers.hpp"
#include "vuq/driver/device.hpp"

namespace vuq::driver::testing {
namespace {

using Kind = PortCall::Kind;
using ::testing::ElementsAre;

// Covers the whole life of a device. Opening issues four port calls in this order: open, map, and
// two ioctls. Leaving the scope releases the device in reverse order, so the window is unmapped
// before the node is closed.
TEST(DeviceOpen, OpensMapsAndAttachesThroughThePort) {
    fake().reset();
    log::Capture capture;
    {
        // The fake hands out descriptors counting up from 1000, so the first open after a reset
        // gets 1000.
        auto device = Device::open("test:vuq0");
        ASSERT_TRUE(device) << device.error().display();
        EXPECT_EQ(device->fd(), 1000);
        EXPECT_EQ(fake().open_descriptors(), 1);
        EXPECT_EQ(fake().mapped_windows, 1);
        ASSERT_EQ(fake().calls.size(), 4u);
        EXPECT_EQ(fake().calls[0], (PortCall{Kind::Open, O_RDWR | O_CLOEXEC, 0, 0, "test:vuq0"}));
        // Pins the combined flag value that the Open record compares against, so a change of flags
        // shows up as a number.
        EXPECT_EQ(O_RDWR | O_CLOEXEC, 0x80002);
        // The map record packs the descriptor and the offset into its path field as "fd@offset",
        // so "1000@0" means the whole window mapped from offset 0 of descriptor 1000.
        EXPECT_EQ(fake().calls[1],
                  (PortCall{Kind::Map, 0x80000, PROT_READ | PROT_WRITE, MAP_SHARED, "1000@0"}));
        EXPECT_EQ(fake().calls[2], (PortCall{Kind::Ioctl, 0xC008ED0A, 0, 1000}));
        EXPECT_EQ(fake().calls[3], (PortCall{Kind::Ioctl, 0xC008ED0E, 0, 1000}));
        // Clearing here leaves only the calls made by the destructor for the checks after the
        // scope.
        fake().calls.clear();
    }
    // Released: the window first, then the node.
    ASSERT_EQ(fake().calls.size(), 2u);
    // The second field of an Unmap record is 1 only when the address was the fake's own window, so
    // this checks that the pointer returned by map is the one unmapped.
    EXPECT_EQ(fake().calls[0], (PortCall{Kind::Unmap, 0x80000, 1}));
    EXPECT_EQ(fake().calls[1], (PortCall{Kind::Close, 1000}));
    EXPECT_EQ(fake().open_descriptors(), 0);
    EXPECT_EQ(fake().mapped_windows, 0);

    // The "opening" event carries the path as a std::string, while the "attached" event carries it
    // as a `log::Display`.
    const auto opening = capture.with_message("opening VUQ device");
    ASSERT_EQ(opening.size(), 1u);
    EXPECT_EQ(opening[0].level, log::Level::Info);
    EXPECT_EQ(opening[0].target, "vuq_driver");
    EXPECT_EQ(*opening[0].field("path"), log::Value(std::string("test:vuq0")));
    const auto attached = capture.with_message("VUQ device attached");
    ASSERT_EQ(attached.size(), 1u);
    EXPECT_EQ(*attached[0].field("path"), log::Value(log::Display{"test:vuq0"}));
}

// A path that is not valid UTF-8 still opens. The opening event keeps the raw byte 0xff, while the
// displayed path spells that byte as the escape text "\xff".
TEST(DeviceOpen, ShowsAPathThatIsNotUtf8ByItsBytes) {
    fake().reset();
    log::Capture capture;
    ASSERT_TRUE(Device::open("test:\xff"));
    EXPECT_EQ(*capture.with_message("opening VUQ device")[0].field("path"),
              log::Value(std::string("test:\xff")));
    EXPECT_EQ(*capture.with_message("VUQ device attached")[0].field("path"),
              log::Value(log::Display{"test:\\xff"}));
}

TEST(DeviceOpen, RejectsANulInThePathBeforeOpeningAnything) {
    fake().reset();
    log::Capture capture;
    // The view's length of 11 keeps the embedded NUL and the trailing "x", which a C string would
    // cut off.
    const auto device = Device::open(std::string_view("test:vuq0\0x", 11));
    // The NUL is caught after the opening event is logged but before any port call, which is why
    // `calls` stays empty while one opening event exists.
    EXPECT_EQ(error_text(device), "invalid device data: NUL in path");
    EXPECT_TRUE(fake().calls.empty());
    EXPECT_EQ(capture.with_message("opening VUQ device").size(), 1u);
}

TEST(DeviceOpen, GoesToTheLinuxPortWithoutARegisteredPrefix) {
    // `device_port_for` routes by registered prefix. "test:" is registered by the fake at static
    // initialisation, and a path with no registered prefix falls through to the Linux port.
    EXPECT_EQ(&device_port_for("/dev/vuq0"), &linux_device_port());
    EXPECT_EQ(&device_port_for("test:vuq0"), &FakePort::instance());
    // This open really goes to the operating system, which answers ENOENT for a path that does not
    // exist.
    EXPECT_EQ(error_text(Device::open("/nonexistent/vuq0")),
              "open VUQ device: No such file or directory (os error 2)");
}

// Each failing step of `open`, its text, and what has been issued and released.
TEST(DeviceOpen, FailsWithTheFailingCallsErrorAndLeavesNothingOpen) {
    // `failure` selects which step fails, `text` is the expected error display, and `calls` lists
    // the kinds of call expected, including the clean-up calls.
    struct Case {
        FakePort::Failure failure;
        const char* text;
        std::vector<Kind> calls;
    };
    const Case cases[] = {
        {{Kind::Open, 0, 1, ENOENT},
         "open VUQ device: No such file or directory (os error 2)",
         {Kind::Open}},
        {{Kind::Map, 0, 1, ENOMEM},
         "map configuration BAR: Cannot allocate memory (os error 12)",
         {Kind::Open, Kind::Map, Kind::Close}},
        {{Kind::Ioctl, 0xC008ED0A, 1, EIO},
         "attach VUQ: Input/output error (os error 5)",
         {Kind::Open, Kind::Map, Kind::Ioctl, Kind::Unmap, Kind::Close}},
        {{Kind::Ioctl, 0xC008ED0E, 1, EBUSY},
         "set VUQ ID: Device or resource busy (os error 16)",
         {Kind::Open, Kind::Map, Kind::Ioctl, Kind::Ioctl, Kind::Unmap, Kind::Close}},
    };
    for (const Case& c : cases) {
        fake().reset();
        fake().fail(c.failure);
        // The clean-up calls fail too, with another errno: the message keeps
        // the error of the call that failed first.
        fake().fail({Kind::Close, 0, 1, EBADF});
        fake().fail({Kind::Unmap, 0, 1, EINVAL});
        log::Capture capture;
        EXPECT_EQ(error_text(Device::open("test:vuq0")), c.text);
        std::vector<Kind> kinds;
        // Only the kinds of call are compared, which leaves out arguments: the order of clean-up
        // is what matters here.
        for (const PortCall& call : fake().calls)
            kinds.push_back(call.kind);
        EXPECT_EQ(kinds, c.calls) << c.text;
        EXPECT_TRUE(capture.with_message("VUQ device attached").empty());
    }
}

TEST(DeviceOpen, AnIoctlThatReturnsOneIsAFailure) {
    fake().reset();
    // The fifth field is the return value, so the attach ioctl returns 1 instead of -1. `open`
    // still treats the call as failed, reports ENODEV, and releases both the window and the
    // descriptor.
    fake().fail({Kind::Ioctl, 0xC008ED0A, 1, ENODEV, 1});
    EXPECT_EQ(error_text(Device::open("test:vuq0")), "attach VUQ: No such device (os error 19)");
    EXPECT_EQ(fake().open_descriptors(), 0);
    EXPECT_EQ(fake().mapped_windows, 0);
}

class DeviceTest : public FakeDeviceTest {};

// `initialize` issues six ioctls in a fixed order. Of these, the ones at positions 0, 2, 3 and 4
// carry a zero argument. The mailbox ioctl and the final one pass pointers, whose targets the fake
// copies into `mailbox_request` and `secondary_id_argument`.
TEST_F(DeviceTest, InitializeRunsTheResetSequence) {
    log::Capture capture;
    ASSERT_TRUE(device().initialize());
    EXPECT_THAT(fake().ioctl_requests(),
                ElementsAre(0xED22, 0xC008ED1F, 0xED23, 0xED24, 0x4004ED2D, 0x4008ED2F));
    const auto ioctls = fake().calls_of(Kind::Ioctl);
    for (const usize i : {0, 2, 3, 4})
        EXPECT_EQ(ioctls[i].b, 0u) << i;
    EXPECT_THAT(fake().mailbox_request, ElementsAre(0x4078020E, 0, 0, 0, 0));
    // "set secondary VUQ ID" points at eight zero bytes: its request's size.
    EXPECT_THAT(fake().secondary_id_argument, ElementsAre(0, 0, 0, 0, 0, 0, 0, 0));
    EXPECT_EQ(capture.with_message("initializing VUQ device").size(), 1u);
    EXPECT_EQ(capture.with_message("VUQ device initialized").size(), 1u);
}

TEST_F(DeviceTest, InitializeStopsAtTheFirstFailingIoctl) {
    const std::pair<unsigned long, const char*> steps[] = {
        {0xED22, "stop monitoring"},  {0xC008ED1F, "ICU mailbox transaction"},
        {0xED23, "start monitoring"}, {0xED24, "accumulate errors"},
        {0x4004ED2D, "notify reset"}, {0x4008ED2F, "set secondary VUQ ID"},
    };
    // The failures stay armed across iterations, but each one matches only the first call of its
    // request. Earlier steps are already past their first call, so step i fails, after exactly i +
    // 1 ioctls.
    for (usize i = 0; i < std::size(steps); ++i) {
        fake().calls.clear();
        fake().fail({Kind::Ioctl, steps[i].first, 1, EIO});
        log::Capture capture;
        EXPECT_EQ(error_text(device().initialize()),
                  std::string(steps[i].second) + ": Input/output error (os error 5)");
        EXPECT_EQ(fake().ioctl_requests().size(), i + 1);
        EXPECT_EQ(fake().ioctl_requests().back(), steps[i].first);
        EXPECT_TRUE(capture.with_message("VUQ device initialized").empty());
    }
}

// Only the upper 16 bits of the reply's first word are compared. 0x4078FFFF matches the fake's
// default of 0x40780000, while 0x12340000 does not. On a mismatch, `initialize` stops right after
// the mailbox ioctl.
TEST_F(DeviceTest, InitializeLooksOnlyAtTheUpperHalfOfTheResetReply) {
    fake().mailbox_reply = 0x4078FFFF;
    EXPECT_TRUE(device().initialize());
    fake().calls.clear();
    fake().mailbox_reply = 0x12340000;
    EXPECT_EQ(error_text(device().initialize()),
              "invalid device data: unexpected ICU reset response");
    EXPECT_THAT(fake().ioctl_requests(), ElementsAre(0xED22, 0xC008ED1F));
}

TEST_F(DeviceTest, MailboxReturnsTheReplyAndKeepsTheRequest) {
    // Words 1 to 3 stay zero, which shows that the whole five-word request is sent and not only
    // the words that were set.
    MailboxMessage request;
    request.words[0] = 0x11;
    request.words[4] = 0x55;
    const auto reply = device().mailbox(request);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->words[0], 0x40780000u);
    EXPECT_THAT(fake().mailbox_request, ElementsAre(0x11, 0, 0, 0, 0x55));
    // `mailbox` takes the request as const input: the reply comes back as a separate message.
    EXPECT_EQ(request.words[0], 0x11u);
}

// 0x7FFFC is the last four-byte slot inside the 0x80000-byte window. 0x80000 lies past the end,
// 0x2 is not four-byte aligned, and 0xFFFFFFFC lies past the end of the window.
TEST_F(DeviceTest, RegisterOffsetsAreCheckedBeforeAnyAccess) {
    fake().registers[0x7FFFC] = 7;
    EXPECT_EQ(device().read_config(0x7FFFC), 7u);
    EXPECT_TRUE(device().write_config(0x7FFFC, 9));
    EXPECT_EQ(fake().reg(0x7FFFC), 9u);
    fake().calls.clear();
    for (const auto& [offset, text] : {std::pair{0x80000u, "configuration offset 0x80000"},
                                       std::pair{0x2u, "configuration offset 0x2"},
                                       std::pair{0xFFFFFFFCu, "configuration offset 0xfffffffc"}}) {
        EXPECT_EQ(error_text(device().read_config(offset)),
                  std::string("invalid device data: ") + text);
        EXPECT_EQ(error_text(device().write_config(offset, 1)),
                  std::string("invalid device data: ") + text);
    }
    // A rejected offset produces no Load or Store call at all.
    EXPECT_TRUE(fake().calls.empty());
}

TEST_F(DeviceTest, AttachBufferPassesTheRecordAndChecksTheSize) {
    std::vector<u8> buffer(16);
    // 0xFFFFFFFF is the largest size the record can carry, because the fake reads the size as a
    // 32-bit little-endian field at byte 4.
    ASSERT_TRUE(device().attach_buffer(3, buffer.data(), 0xFFFFFFFF));
    ASSERT_EQ(fake().attachments.count(3), 1u);
    EXPECT_EQ(fake().attachments[3].address, buffer.data());
    EXPECT_EQ(fake().attachments[3].size, 0xFFFFFFFFu);
    EXPECT_EQ(fake().calls_of(Kind::Ioctl)[0].a, 0xC008ED0Bu);

    fake().calls.clear();
    // 2^32 does not fit that field, and a zero size is refused too. Neither case issues an ioctl.
    EXPECT_EQ(error_text(device().attach_buffer(4, buffer.data(), 0x100000000)),
              "invalid device data: host buffer too large");
    EXPECT_EQ(error_text(device().attach_buffer(4, buffer.data(), 0)),
              "invalid device data: empty host buffer");
    EXPECT_TRUE(fake().calls.empty());

    // The failure is armed for the second attach ioctl, because the first one was issued for index
    // 3 above and the rejected calls issued none.
    fake().fail({Kind::Ioctl, 0xC008ED0B, 2, ENOMEM});
    EXPECT_EQ(error_text(device().attach_buffer(4, buffer.data(), 16)),
              "attach host buffer: Cannot allocate memory (os error 12)");
}

TEST_F(DeviceTest, DetachIgnoresTheAnswerAndDetachAllReportsIt) {
    // Nothing is attached under 5: the fake refuses, and nothing is reported.
    device().detach_buffer(5);
    // The detach request carries the buffer index by value in its argument, 5 here, and the
    // descriptor 1000 in its third field.
    EXPECT_EQ(fake().calls_of(Kind::Ioctl)[0], (PortCall{Kind::Ioctl, 0xC008ED0C, 5, 1000}));
    EXPECT_TRUE(device().detach_all_buffers());
    // The counter for 0xED12 already stands at 1 from the successful call above, so nth 2 arms
    // exactly the next detach-all.
    fake().fail({Kind::Ioctl, 0xED12, 2, EIO});
    EXPECT_EQ(error_text(device().detach_all_buffers()),
              "detach all host buffers: Input/output error (os error 5)");
}

// With a zero timeout the register is still read once. An unset register reads 0, which counts as
// idle, so the wait succeeds without sleeping.
TEST_F(DeviceTest, WaitAutoloaderReadsOnceEvenWithoutTime) {
    EXPECT_TRUE(device().wait_autoloader(std::chrono::nanoseconds(0)));
    EXPECT_EQ(fake().calls_of(Kind::Load).size(), 1u);
    EXPECT_TRUE(fake().calls_of(Kind::Sleep).empty());

    fake().calls.clear();
    // Bit 0x100 of 0x2068 marks the autoloader as busy, so one read that finds it set already
    // times out.
    fake().registers[0x2068] = 0x100;
    EXPECT_EQ(error_text(device().wait_autoloader(std::chrono::nanoseconds(0))),
              "device timeout: hardware autoloader");
    EXPECT_EQ(fake().calls_of(Kind::Load).size(), 1u);
}

TEST_F(DeviceTest, WaitAutoloaderPollsUntilIdleOrTheDeadline) {
    // 0x1FF has the busy bit set. The hook clears it to 0xFF on the fourth read, which shows that
    // the low eight bits do not count as busy.
    fake().registers[0x2068] = 0x1FF;
    int reads = 0;
    fake().on_load = [&](u32) {
        if (++reads == 4)
            fake().registers[0x2068] = 0xFF;
    };
    // Four reads with a 100 µs sleep between each pair give exactly three sleeps.
    EXPECT_TRUE(device().wait_autoloader(std::chrono::seconds(2)));
    EXPECT_EQ(reads, 4);
    for (const PortCall& sleep : fake().calls_of(Kind::Sleep))
        EXPECT_EQ(sleep.a, 100'000u);
    EXPECT_EQ(fake().calls_of(Kind::Sleep).size(), 3u);

    fake().on_load = nullptr;
    fake().registers[0x2068] = 0x100;
    const auto start = fake().clock;
    // With the busy bit never clearing, the wait polls until its two-second deadline. Each port
    // call costs 1 µs on the fake clock, so the overshoot stays below two polling periods.
    EXPECT_EQ(error_text(device().wait_autoloader(std::chrono::seconds(2))),
              "device timeout: hardware autoloader");
    EXPECT_GE(fake().clock - start, std::chrono::seconds(2));
    EXPECT_LT(fake().clock - start, std::chrono::seconds(2) + std::chrono::microseconds(200));
}

TEST_F(DeviceTest, ClockAndSleepAreThePorts) {
    // `now` and `sleep_for` add no tick of their own in the fake, so the clock moves by exactly
    // the 3 ms that was slept.
    fake().clock = std::chrono::seconds(5);
    EXPECT_EQ(device().now(), std::chrono::seconds(5));
    device().sleep_for(std::chrono::milliseconds(3));
    EXPECT_EQ(fake().clock, std::chrono::seconds(5) + std::chrono::milliseconds(3));
}

TEST(ExchangeBufferRegisters, AddressesAndControlWords) {
    // Indices 0 to 7 step by 0x400 from 0x5404, so 0x5404 + 7 * 0x400 = 0x7004. Indices 8 to 15
    // step by 0x400 from 0x1B804, so index 15 gives 0x1D404.
    EXPECT_EQ(xb::address(0), 0x5404u);
    EXPECT_EQ(xb::address(7), 0x7004u);
    EXPECT_EQ(xb::address(8), 0x1B804u);
    EXPECT_EQ(xb::address(15), 0x1D404u);
    EXPECT_EQ(xb::control(0), 0x2u);
    // A count of 0x40 gives the same control word as a count of 0.
    EXPECT_EQ(xb::control(0x40), 0x2u);
    EXPECT_EQ(xb::control(1), 0x0020820Au);
    EXPECT_EQ(xb::control(0x3F), 0x07FFFFFAu);
}

TEST(ReadU32, ReadsFourLittleEndianBytesInside) {
    // The bytes 0x78 0x56 0x34 0x12 at offset 8 read as 0x12345678 in little-endian order.
    const std::vector<u8> bytes = {0, 1, 2, 3, 4, 5, 6, 7, 0x78, 0x56, 0x34, 0x12};
    EXPECT_EQ(read_u32(bytes, 8), 0x12345678u);
    // From offset 9, a four-byte read would need byte 12 of a 12-byte buffer. An offset near 2^64
    // would wrap the end of the read around and must be refused as well.
    EXPECT_EQ(error_text(read_u32(bytes, 9)), "invalid device data: truncated data");
    EXPECT_EQ(error_text(read_u32(bytes, 0xFFFFFFFFFFFFFFF0)),
              "invalid device data: truncated data");
}

TEST(BlockDeviceInterruptSignals, BlocksEverySignalOfTheCallingThread) {
    // In a thread of its own, so that the test program's mask stays as it is.
    bool blocked = false;
    // A signal mask belongs to a thread, so the check runs inside the same thread that blocked the
    // signals, before that thread ends.
    std::thread([&] {
        ASSERT_TRUE(block_device_interrupt_signals());
        sigset_t mask;
        pthread_sigmask(SIG_BLOCK, nullptr, &mask);
        blocked = sigismember(&mask, SIGINT) == 1 && sigismember(&mask, SIGTERM) == 1 &&
                  sigismember(&mask, SIGUSR1) == 1;
    }).join();
    EXPECT_TRUE(blocked);
}

}  // namespace
}  // namespace vuq::driver::testing
