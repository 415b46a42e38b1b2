/*
 * Tests `HostSession` on a device opened on the fake port. The tests cover how host pages are laid
 * out in one arena, the start rendezvous that attaches them in order, and deferred calls that copy
 * inputs, poison outputs and write the command word. They also cover collecting outputs, error and
 * timeout texts, and the seeded write jitter. `FakeHost` plays the device runtime by hooking
 * stores to the acknowledge register, clearing it unless a test leaves that acknowledgement
 * unanswered. `HostSessionTest` installs that hook after the base fixture has opened the device.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <optional>
#include <set>
#include <stdexcept>

#include <fmt/format.h>

#include "builders.hpp"
#include "helpers.hpp"
#include "vuq/driver/config_replay.hpp"
#include "vuq/driver/host_session.hpp"
#include "vuq/driver/loader.hpp"
#include "vuq/support/le.hpp"

namespace vuq::driver::testing {
namespace {

using Kind = PortCall::Kind;
using package::HostCall;
using package::HostExchange;
using package::HostPage;
using package::HostSlice;
using ::testing::ElementsAre;
using ::testing::Pair;

// Pages 0..2 of 4096 bytes and the command page 3, attached command page
// first as the packager does; one call "graph" with two inputs and two
// outputs.
HostExchange protocol(u32 phases = 3) {
    // Each slice is {page, offset in the page, offset in the call's buffer, length}. The inputs
    // fill bytes 0 to 8 and 8 to 12, so a call takes 12 bytes. The outputs cover bytes 4 to 8 and
    // 12 to 16.
    HostExchange p;
    p.startup_mark = 23;
    p.command_page = 3;
    p.command_offset = 8;
    p.pages = {{0, 4096}, {1, 4096}, {2, 4096}, {3, 4096}};
    // The command page goes first in the attach order, and release later runs this order
    // backwards.
    p.attach_order = {3, 0, 1, 2};
    p.calls.push_back(HostCall{.name = "graph",
                               .command = 0xC0FFEE,
                               .phases = phases,
                               .inputs = {{0, 16, 0, 8}, {1, 0, 8, 4}},
                               .outputs = {{2, 0, 4, 4}, {2, 100, 12, 4}}});
    return p;
}

// Acknowledges GS2 marks as the device runtime would, except the ones the
// test leaves unanswered; a hook per acknowledgement plays the tiles.
struct FakeHost {
    std::set<int> unanswered;  // acknowledgements (counted from 0) never answered
    std::function<void(int)> on_acknowledge;
    std::vector<u32> doorbells;
    int acknowledgements = 0;

    void install() {
        // Only nonzero stores to the acknowledge register count as acknowledgements. The hook
        // clears the register by writing the map directly, which does not call `store32` again.
        fake().on_store = [this](u32 offset, u32 value) {
            if (offset == hsp_doorbell_register && value != 0)
                doorbells.push_back(value);
            if (offset != hsp_acknowledge_register || value == 0)
                return;
            const int k = acknowledgements++;
            // The hook runs while the register still holds the raised value, so a test can observe
            // the arena at that moment or raise the register itself.
            if (on_acknowledge)
                on_acknowledge(k);
            if (!unanswered.contains(k))
                fake().registers[offset] = 0;
        };
    }
};

class HostSessionTest : public FakeDeviceTest {
  protected:
    void SetUp() override {
        FakeDeviceTest::SetUp();
        host_.install();
    }

    // The session of `p`. A failed create throws, which ends the test as failed.
    HostSession session(HostExchange p = protocol()) {
        // Creating a session touches no port, so failures here come only from the layout of the
        // pages.
        auto made = HostSession::create(device(), std::move(p));
        if (!made)
            throw std::runtime_error(made.error().display());
        return std::move(*made);
    }

    // The arena bytes of a host page.
    static std::span<const u8> page(const HostSession& s, u32 index, u64 size = 4096) {
        // `pages().at` throws for an unknown index, which ends the test as failed.
        return s.arena().subspan(s.pages().at(index).offset, size);
    }

    FakeHost host_;
};

TEST_F(HostSessionTest, LaysPagesOutOnSystemPageBoundaries) {
    // Each page starts on a system page boundary. For p = 4096, the 100-byte page 7 sits at 0,
    // page 2 at 4096 and page 9 at 8192, and the arena ends one byte after that at 2p + 1.
    const u64 p = static_cast<u64>(::sysconf(_SC_PAGESIZE));
    HostExchange layout;
    layout.pages = {{7, 100}, {2, p}, {9, 1}};
    const HostSession s = session(layout);
    EXPECT_EQ(s.pages().at(7).offset, 0u);
    EXPECT_EQ(s.pages().at(2).offset, p);
    EXPECT_EQ(s.pages().at(9).offset, 2 * p);
    EXPECT_EQ(s.arena().size(), 2 * p + 1);
    EXPECT_TRUE(std::ranges::all_of(s.arena(), [](u8 b) { return b == 0; }));
    EXPECT_TRUE(fake().calls.empty());

    // No pages: one byte. A repeated index finds the later page.
    EXPECT_EQ(session(HostExchange()).arena().size(), 1u);
    // Both entries with index 1 take space: the later one is placed at p and is the one the lookup
    // finds.
    layout.pages = {{1, 10}, {1, 20}};
    const HostSession repeated = session(layout);
    EXPECT_EQ(repeated.pages().at(1).offset, p);
    EXPECT_EQ(repeated.pages().at(1).size, 20u);
}

TEST_F(HostSessionTest, RefusesAnArenaBeyondWhatTheCardCanReach) {
    HostExchange huge;
    // Rounding the first size up to a page boundary, then adding the second size, overflows 64
    // bits. The next case overflows from the addition alone.
    huge.pages = {{0, 0xFFFF'FFFF'FFFF'F000}, {1, 0x2000}};
    EXPECT_EQ(error_text(HostSession::create(device(), huge)),
              "invalid device data: host page arena is too large");
    huge.pages = {{0, 0xFFFF'FFFF'FFFF'FFFF}, {1, 1}};
    EXPECT_EQ(error_text(HostSession::create(device(), huge)),
              "invalid device data: host page arena is too large");
    // Beyond the 4 GiB the card can reach: refused before anything is
    // mapped, however much memory there is.
    huge.pages = {{0, 0xC000'0000}, {1, 0xC000'0000}};
    EXPECT_EQ(error_text(HostSession::create(device(), huge)),
              "invalid device data: host page arena is too large");
}

TEST_F(HostSessionTest, StartRendezvousAttachesThePagesInTheirOrder) {
    HostSession s = session();
    log::Capture capture;
    // `start` rings the doorbell once and waits for one acknowledgement. It then detaches
    // everything and attaches the pages in `attach_order`, storing 2048 to 0x3044 before each
    // attach.
    ASSERT_TRUE(s.start());
    EXPECT_THAT(s.attached_pages(), ElementsAre(3, 0, 1, 2));
    EXPECT_EQ(fake().attachments.size(), 4u);
    for (const u32 index : {0u, 1u, 2u, 3u}) {
        // The fake records the address each attach passes in, and that address must be the page's
        // own place in the arena.
        EXPECT_EQ(fake().attachments.at(index).address,
                  s.arena().data() + s.pages().at(index).offset);
        EXPECT_EQ(fake().attachments.at(index).size, 4096u);
    }
    EXPECT_THAT(host_.doorbells, ElementsAre(1));
    EXPECT_EQ(host_.acknowledgements, 1);

    // 0x3044, the startup mark, the detach-all, and before each attach 0x3044.
    std::vector<std::string> steps;
    for (const PortCall& call : fake().calls) {
        if (call.kind == Kind::Store)
            steps.push_back(fmt::format("store {:x}={}", call.a, call.b));
        else if (call.kind == Kind::Ioctl)
            steps.push_back(fmt::format("ioctl {:x}", call.a));
    }
    EXPECT_THAT(
        steps, ElementsAre("store 3044=2048", "store 302c=1", "ioctl ed12", "store 3044=2048",
                           "ioctl c008ed0b", "store 3044=2048", "ioctl c008ed0b", "store 3044=2048",
                           "ioctl c008ed0b", "store 3044=2048", "ioctl c008ed0b", "store 3030=1"));
    const auto starting = capture.with_message("starting host exchange session");
    ASSERT_EQ(starting.size(), 1u);
    EXPECT_EQ(*starting[0].field("startup_mark"), log::Value(u128{23}));
    const auto attaching = capture.with_message("attaching host exchange pages");
    ASSERT_EQ(attaching.size(), 1u);
    EXPECT_EQ(*attaching[0].field("pages"), log::Value(u128{4}));
    EXPECT_EQ(capture.with_message("host exchange session started").size(), 1u);
}

TEST_F(HostSessionTest, ReleasingDetachesNewestFirst) {
    {
        HostSession s = session();
        ASSERT_TRUE(s.start());
        fake().calls.clear();
    }
    std::vector<u64> detached;
    for (const PortCall& call : fake().calls_of(Kind::Ioctl)) {
        // Every release call is a detach by index. The list is the attach order reversed.
        EXPECT_EQ(call.a, 0xC008ED0Cu);
        detached.push_back(call.b);
    }
    EXPECT_THAT(detached, ElementsAre(2, 1, 0, 3));
    EXPECT_TRUE(fake().attachments.empty());
}

// The session, the loader, an attachment and the guard work through the
// device's open state, not the Device object: moving the device into a new
// object and then over another open device (which that closes) leaves them on
// the same node and window, and their release undoes what they did before the
// device itself unmaps and closes.
TEST_F(HostSessionTest, BorrowersKeepWorkingWhenTheDeviceIsMoved) {
    // The guard saves this register's value and is expected to store it back when it is released.
    fake().registers[ccsr_register] = 0x403;
    std::optional<Device> owner;
    {
        HostSession s = session();
        ASSERT_TRUE(s.start());
        auto guard = ExchangeBufferGuard::create(device());
        auto transport = HostBuffer::create(4096);
        ASSERT_TRUE(guard && transport);
        auto attachment = BufferAttachment::create(device(), 9, transport->data(), 4096);
        auto loader = Loader::create(device(), standin_bootloader());
        ASSERT_TRUE(attachment && loader);

        fake().calls.clear();
        Device moved(std::move(*device_));
        // The moved-from `Device` releases nothing, so no call appears.
        device_.reset();  // moved from: releases nothing
        EXPECT_TRUE(fake().calls.empty());
        owner.emplace(*Device::open("test:vuq1"));
        // The second open gets descriptor 1001 because the fake numbers successful opens in
        // sequence.
        EXPECT_EQ(owner->fd(), 1001);
        fake().calls.clear();
        *owner = std::move(moved);
        // The node the assignment replaced is the one closed.
        EXPECT_THAT(fake().calls,
                    ElementsAre(PortCall{Kind::Unmap, 0x80000, 1}, PortCall{Kind::Close, 1001}));
        // After the move assignment, `owner` holds descriptor 1000 again: the node it held before
        // was closed.
        EXPECT_EQ(owner->fd(), 1000);
        EXPECT_EQ(fake().open_descriptors(), 1);
        EXPECT_EQ(fake().mapped_windows, 1);

        ASSERT_TRUE(s.invoke_deferred("graph", std::vector<u8>(12)));
        ASSERT_TRUE(guard->restore_primary());
        // The hook clears the autoloader busy bit on each read of that register, so the bootloader
        // install does not time out.
        fake().on_load = [](u32 offset) {
            if (offset == autoloader_control_register)
                fake().registers[offset] &= ~autoloader_busy_bit;
        };
        ASSERT_TRUE(loader->install_bootloader(64));
        fake().calls.clear();
    }
    // Newest first: the attachment, the guard's restore, the session's pages.
    EXPECT_THAT(fake().calls_of(Kind::Ioctl),
                ElementsAre(PortCall{Kind::Ioctl, request::detach_buffer, 9, 1000},
                            PortCall{Kind::Ioctl, request::detach_buffer, 2, 1000},
                            PortCall{Kind::Ioctl, request::detach_buffer, 1, 1000},
                            PortCall{Kind::Ioctl, request::detach_buffer, 0, 1000},
                            PortCall{Kind::Ioctl, request::detach_buffer, 3, 1000}));
    EXPECT_EQ(fake().stores().back(), std::pair(ccsr_register, 0x403u));
    EXPECT_TRUE(fake().attachments.empty());
    EXPECT_EQ(fake().stray_accesses, 0);

    fake().calls.clear();
    // Only when the last owner goes away are the window unmapped and the node closed.
    owner.reset();
    EXPECT_THAT(fake().calls,
                ElementsAre(PortCall{Kind::Unmap, 0x80000, 1}, PortCall{Kind::Close, 1000}));
    EXPECT_EQ(fake().open_descriptors(), 0);
    EXPECT_EQ(fake().mapped_windows, 0);
}

TEST_F(HostSessionTest, AFailedAttachDetachesThePagesBeforeIt) {
    HostExchange p = protocol();
    // Page 1 comes third in the order {3, 0, 1, 2}, so pages 3 and 0 are attached and then
    // detached again before `start` returns the error.
    p.pages[1].size = 0;  // page 1, third in the attach order
    HostSession s = session(p);
    EXPECT_EQ(error_text(s.start()), "invalid device data: empty host buffer");
    EXPECT_TRUE(s.attached_pages().empty());
    EXPECT_TRUE(fake().attachments.empty());

    HostSession t = session();
    // The third attach ioctl is the one for page 1, so again the two earlier pages must be
    // detached.
    fake().fail({Kind::Ioctl, 0xC008ED0B, 3, ENOMEM});
    EXPECT_EQ(error_text(t.start()), "attach host buffer: Cannot allocate memory (os error 12)");
    EXPECT_TRUE(fake().attachments.empty());
}

TEST_F(HostSessionTest, AMissingPageStopsTheAttachAndKeepsEarlierPagesUntilRelease) {
    HostExchange p = protocol();
    p.attach_order = {3, 0, 42, 1};
    {
        HostSession s = session(p);
        // A missing page, unlike a failed attach, leaves the pages attached before it until the
        // session is released. The session does not count as attached meanwhile.
        EXPECT_EQ(error_text(s.start()), "invalid device data: missing host page 42");
        EXPECT_THAT(s.attached_pages(), ElementsAre(3, 0));
        EXPECT_EQ(fake().attachments.size(), 2u);
        EXPECT_EQ(error_text(s.invoke_deferred("graph", std::vector<u8>(12))),
                  "invalid device data: host session not attached");
    }
    EXPECT_TRUE(fake().attachments.empty());
}

TEST_F(HostSessionTest, StartPassesItsStepsErrorsOn) {
    fake().fail({Kind::Ioctl, 0xED12, 1, EIO});
    HostSession s = session();
    EXPECT_EQ(error_text(s.start()), "detach all host buffers: Input/output error (os error 5)");

    // The device raised GS2 before the start: the first wait sees it, unwrapped.
    fake().calls.clear();
    // With 9 already in the acknowledge register, the first wait of `start` times out on 9, and
    // its error text is passed on unchanged.
    fake().registers[hsp_acknowledge_register] = 9;
    HostSession t = session();
    EXPECT_EQ(error_text(t.start()), "device timeout: HSP register 0x3030: expected 0, observed 9");

    // The start acknowledgement is never answered.
    fake().registers[hsp_acknowledge_register] = 0;
    // The first acknowledgement stays at 1, so the wait that follows times out observing 1.
    host_.unanswered = {0};
    HostSession u = session();
    EXPECT_EQ(error_text(u.start()), "device timeout: HSP register 0x3030: expected 0, observed 1");
}

TEST_F(HostSessionTest, InvokeCopiesInputsPoisonsOutputsAndWritesTheCommand) {
    HostSession s = session();
    ASSERT_TRUE(s.start());
    const std::vector<u8> input = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    std::vector<std::vector<u8>> arena_at_first_ack;
    // Acknowledgement 0 belongs to `start` and acknowledgement 1 to phase 0, so this snapshot
    // shows the arena as the device sees it at the first phase.
    host_.on_acknowledge = [&](int k) {
        if (k == 1)
            arena_at_first_ack.emplace_back(s.arena().begin(), s.arena().end());
    };
    log::Capture capture;
    const auto call = s.invoke_deferred("graph", input);
    ASSERT_TRUE(call) << call.error().display();
    EXPECT_EQ(*call, protocol().calls[0]);
    // One acknowledgement from `start` and one for each of the three phases.
    EXPECT_EQ(host_.acknowledgements, 1 + 3);

    ASSERT_EQ(arena_at_first_ack.size(), 1u);
    const std::span<const u8> arena = arena_at_first_ack[0];
    const auto at = [&](u32 index, u64 offset) { return s.pages().at(index).offset + offset; };
    EXPECT_TRUE(std::equal(input.begin(), input.begin() + 8, arena.begin() + at(0, 16)));
    EXPECT_TRUE(std::equal(input.begin() + 8, input.end(), arena.begin() + at(1, 0)));
    // Both output slices are filled with 0xA5 before the call. The byte right after the first
    // slice is still 0, so only the slice itself is poisoned.
    EXPECT_THAT(std::vector(arena.begin() + at(2, 0), arena.begin() + at(2, 4)),
                ElementsAre(0xA5, 0xA5, 0xA5, 0xA5));
    EXPECT_THAT(std::vector(arena.begin() + at(2, 100), arena.begin() + at(2, 104)),
                ElementsAre(0xA5, 0xA5, 0xA5, 0xA5));
    EXPECT_EQ(arena[at(2, 4)], 0);
    // The command word lands at offset 8 of command page 3.
    EXPECT_EQ(load_le32(arena, at(3, 8)), 0xC0FFEEu);

    const auto invoking = capture.with_message("invoking host exchange call");
    ASSERT_EQ(invoking.size(), 1u);
    EXPECT_EQ(*invoking[0].field("call"), log::Value(std::string("graph")));
    EXPECT_EQ(*invoking[0].field("command"), log::Value(u128{0xC0FFEE}));
    EXPECT_EQ(*invoking[0].field("phases"), log::Value(u128{3}));
}

TEST_F(HostSessionTest, CollectAssemblesTheOutputSlices) {
    HostExchange p = protocol(1);
    // Overlapping slices: the later one wins.
    p.calls[0].outputs = {{2, 0, 4, 4}, {2, 100, 12, 4}, {1, 200, 14, 4}};
    HostSession s = session(p);
    ASSERT_TRUE(s.start());
    host_.on_acknowledge = [&](int k) {
        if (k != 1)
            return;
        // The arena is written through a cast, the way the device would write into the shared
        // pages.
        u8* arena = const_cast<u8*>(s.arena().data());
        for (u8 i = 0; i < 4; ++i) {
            arena[s.pages().at(2).offset + i] = 0x10 + i;
            arena[s.pages().at(1).offset + 200 + i] = 0x20 + i;
        }  // the second output slice stays as poisoned
    };
    const auto call = s.invoke_deferred("graph", std::vector<u8>(12, 0x77));
    ASSERT_TRUE(call);
    const auto output = s.collect(*call);
    ASSERT_TRUE(output);
    // Bytes 0 to 3 and 8 to 11 are covered by no slice and stay 0. Bytes 12 and 13 keep the poison
    // from slice 2, and bytes 14 to 17 come from page 1, overwriting the rest of that slice.
    EXPECT_THAT(*output, ElementsAre(0, 0, 0, 0, 0x10, 0x11, 0x12, 0x13, 0, 0, 0, 0, 0xA5, 0xA5,
                                     0x20, 0x21, 0x22, 0x23));
}

TEST_F(HostSessionTest, InputMustMatchTheCallsInputExactly) {
    HostSession s = session();
    ASSERT_TRUE(s.start());
    // The size must equal 12 exactly: a smaller, larger or empty input is refused before any
    // acknowledgement.
    for (const usize size : {11u, 13u, 0u}) {
        EXPECT_EQ(error_text(s.invoke_deferred("graph", std::vector<u8>(size))),
                  "invalid device data: graph expects 12 bytes");
    }
    EXPECT_EQ(error_text(s.invoke_deferred("other", {})),
              "invalid device data: unknown host call other");
    // Only the acknowledgement from `start` has happened.
    EXPECT_EQ(host_.acknowledgements, 1);
}

TEST_F(HostSessionTest, AnEmptyAttachOrderCountsAsAttached) {
    HostExchange p;
    p.pages = {{0, 64}};
    p.calls.push_back(HostCall{.name = "none", .command = 5, .phases = 0});
    HostSession s = session(p);
    // With no attach order, the session needs no `start` before a call.
    const auto call = s.invoke_deferred("none", {});
    ASSERT_TRUE(call) << call.error().display();
    // No phases: the command word is written, the marks are not touched.
    EXPECT_TRUE(fake().calls.empty());
    // `command_page` and `command_offset` are left at their defaults, and the word is read from
    // arena offset 0.
    EXPECT_EQ(load_le32(s.arena(), 0), 5u);
    const auto output = s.collect(*call);
    ASSERT_TRUE(output);
    EXPECT_TRUE(output->empty());
}

TEST_F(HostSessionTest, AnOutputRangeThatCannotBeHeldIsAnError) {
    HostExchange p;
    p.pages = {{0, 64}};
    p.calls.push_back(HostCall{.name = "far",
                               .command = 5,
                               .phases = 0,
                               .inputs = {},
                               .outputs = {{0, 0, u64{1} << 63, 4}}});
    HostSession s = session(p);
    const auto call = s.invoke_deferred("far", {});
    ASSERT_TRUE(call) << call.error().display();
    EXPECT_EQ(error_text(s.collect(*call)),
              "allocate host output: Cannot allocate memory (os error 12)");
}

TEST_F(HostSessionTest, MissingPagesOfACall) {
    const struct {
        void (*change)(HostExchange&);
        const char* text;
    } cases[] = {
        {[](HostExchange& p) { p.calls[0].inputs[1].page = 9; }, "missing input page"},
        {[](HostExchange& p) { p.calls[0].outputs[0].page = 9; }, "missing output page"},
        {[](HostExchange& p) { p.command_page = 9; }, "missing command page"},
    };
    for (const auto& c : cases) {
        HostExchange p = protocol();
        c.change(p);
        // Clearing the attach order lets `invoke_deferred` run without `start`, so only the page
        // lookups of the call can fail.
        p.attach_order.clear();
        HostSession s = session(p);
        EXPECT_EQ(error_text(s.invoke_deferred("graph", std::vector<u8>(12))),
                  std::string("invalid device data: ") + c.text);
    }
}

TEST_F(HostSessionTest, AnInputRangeThatWouldWrapIsNeverMatched) {
    HostExchange p = protocol();
    p.calls[0].inputs = {{0, 0, 0xFFFF'FFFF'FFFF'FFFC, 8}};
    p.attach_order.clear();
    HostSession s = session(p);
    // The input end is computed without wrapping and reported as 2^64 + 4, so no real input size
    // ever matches it.
    EXPECT_EQ(error_text(s.invoke_deferred("graph", std::vector<u8>(4))),
              "invalid device data: graph expects 18446744073709551620 bytes");
}

TEST_F(HostSessionTest, PhaseTimeoutsNameThePhaseOnlyAfterTheAcknowledgement) {
    const struct {
        int unanswered;            // acknowledgement 1 is phase 0's
        std::optional<int> raise;  // the acknowledgement before which the mark reads 9
        const char* text;
    } cases[] = {
        {1, std::nullopt,
         "device timeout: host call graph phase 0/3: device timeout: HSP register 0x3030: "
         "expected 0, observed 1"},
        {3, std::nullopt,
         "device timeout: host call graph phase 2/3: device timeout: HSP register 0x3030: "
         "expected 0, observed 1"},
        // A mark raised between phases: the first wait of the next phase, unwrapped.
        {2, 2,
         "device timeout: host call graph phase 1/3: device timeout: HSP register 0x3030: "
         "expected 0, observed 9"},
    };
    for (const auto& c : cases) {
        // The fixture's device, its fake and `host_` persist across the loop, so each case clears
        // the counters, hooks and the register first.
        host_.unanswered = {};
        host_.acknowledgements = 0;
        host_.on_acknowledge = {};
        fake().registers[hsp_acknowledge_register] = 0;
        HostSession s = session();
        ASSERT_TRUE(s.start()) << c.text;
        host_.unanswered = {c.unanswered};
        if (c.raise) {
            // This hook raises the register to 9 while acknowledgement `raise` is still
            // unanswered, so the next wait observes 9.
            host_.on_acknowledge = [raise = *c.raise](int k) {
                if (k == raise)
                    fake().registers[hsp_acknowledge_register] = 9;
            };
        }
        EXPECT_EQ(error_text(s.invoke_deferred("graph", std::vector<u8>(12))), c.text);
    }
}

// The delays of every host mark write, as the TRACE events report them.
std::vector<u64> delays(const log::Capture& capture) {
    // Reads the `delay_micros` field of each TRACE event.
    std::vector<u64> out;
    for (const log::Event& e : capture.with_message("delaying host synchronization write"))
        out.push_back(static_cast<u64>(std::get<u128>(*e.field("delay_micros"))));
    return out;
}

TEST_F(HostSessionTest, JitterDrawsOneDelayPerMarkWriteFromItsSeed) {
    std::vector<std::vector<u64>> runs;
    for (int run = 0; run < 2; ++run) {
        host_.acknowledgements = 0;
        fake().registers[hsp_acknowledge_register] = 0;
        HostSession s = session();
        // Delays are drawn from 0 up to 500 µs from seed 42, so both runs draw the same sequence.
        s.set_write_jitter(42, HostWriteDelay(500));
        log::Capture capture;
        const auto before = fake().clock;
        fake().calls.clear();
        ASSERT_TRUE(s.start());
        ASSERT_TRUE(s.invoke_deferred("graph", std::vector<u8>(12)));
        runs.push_back(delays(capture));
        // The start mark, the start acknowledgement and one per phase.
        EXPECT_EQ(runs.back().size(), 2u + 3);
        u64 slept = 0;
        for (const PortCall& sleep : fake().calls_of(Kind::Sleep))
            slept += sleep.a;
        u64 drawn = 0;
        for (const u64 d : runs.back()) {
            EXPECT_LE(d, 500u);
            // The delays are logged in microseconds, while the sleeps are recorded in nanoseconds.
            drawn += d * 1000;
        }
        EXPECT_EQ(slept, drawn);  // the marks are answered at once: no polling sleeps
        EXPECT_GE(fake().clock - before, std::chrono::nanoseconds(drawn));
    }
    EXPECT_EQ(runs[0], runs[1]);
}

TEST_F(HostSessionTest, AZeroMaximumTurnsTheJitterOff) {
    HostSession s = session();
    s.set_write_jitter(1, HostWriteDelay(1'000'000));
    // A second call with a maximum of zero replaces the first setting and turns the delays off.
    s.set_write_jitter(1, HostWriteDelay(0));
    log::Capture capture;
    ASSERT_TRUE(s.start());
    EXPECT_TRUE(delays(capture).empty());
    EXPECT_TRUE(fake().calls_of(Kind::Sleep).empty());
}

TEST_F(HostSessionTest, ANewSeedRestartsTheJitter) {
    HostSession s = session();
    s.set_write_jitter(7, HostWriteDelay(1'000'000));
    // Setting the seed again restarts the sequence, so `start`'s two mark writes take the first
    // two draws of a fresh generator seeded with 7.
    s.set_write_jitter(7, HostWriteDelay(1'000'000));
    log::Capture capture;
    ASSERT_TRUE(s.start());
    std::mt19937_64 rng(7);
    std::uniform_int_distribution<u64> draw(0, 1'000'000);
    const u64 first = draw(rng);
    const u64 second = draw(rng);
    EXPECT_THAT(delays(capture), ElementsAre(first, second));
}

}  // namespace
}  // namespace vuq::driver::testing
