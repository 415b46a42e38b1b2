// The driver against the simulated card, through "sim:" device names: the main
// paths, and every failure path that the card's fault injection can reach at
// the driver's level, with its exact text. After each one nothing of the driver
// is left on the card: no host buffer attached, no window mapped, no node open.
//
// Built only when the simulated card's port glue is part of the build.

#ifdef VUQ_DRIVER_TESTS_WITH_SIM

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "builders.hpp"
#include "helpers.hpp"
#include "vuq/driver/config_replay.hpp"
#include "vuq/driver/host_session.hpp"
#include "vuq/driver/loader.hpp"
#include "vuq/sim/card.hpp"
#include "vuq/sim/config_image.hpp"

namespace vuq::driver::testing {
namespace {

using sim::CardPort;

// The simulated card's configuration, mark records included.
std::vector<u8> card_configuration() {
    // Each record pairs an offset with a value. The CCSR later reads back the 0x403 given here,
    // and the loader fault tests expect the values set here to be restored after every failure.
    std::vector<sim::ConfigRecord> records = {
        {0x1000, 0x56514331}, {0x1004, 1472}, {0x1008, 1'500'000'000}, {0x2000, 0x403}};
    // Sixteen exchange-buffer records: i / 8 is 0 for buffers 0 to 7 and 1 for 8 to 15, so the
    // first eight take xb::control(0) and the rest xb::control(1). Buffer 15's register is the one
    // the loader fault test checks is restored.
    for (u32 i = 0; i < 16; ++i)
        records.push_back({xb::address(i), xb::control(i / 8)});
    // The mark records come after the exchange buffers. 0x302C and 0x3030 are the HSP registers
    // that the mark-stuck and stuck-sync faults name in their texts.
    records.insert(records.end(), {{0x3044, 0x800}, {0x302C, 0x17}, {0x3030, 1}});
    return sim::config_image(records);
}

// 64 tiles whose program waits at the initial barrier and then traps.
package::Application trapping_tiles() {
    // The two words are the whole program, loaded onto 64 tiles; the load test reads them back at
    // 0x4c010 and 0x4c014.
    const u32 words[] = {0x41800003, 0x42000000};
    return make_app(64, words_to_le_bytes(words));
}

class SimCardTest : public ::testing::Test {
  protected:
    // A card of the test's own, fresh, under `card` with `options` after "?".
    std::string path(std::string_view options = {}) {
        // The card is named after the running test, with every character other than a letter,
        // digit or '-' turned into '_'. A test named A/B would give drv-A_B.
        const std::string card =
            "drv-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::string name;
        for (const char c : card)
            name.push_back(std::isalnum(static_cast<unsigned char>(c)) || c == '-' ? c : '_');
        card_name_ = name;
        // Forgetting the name first means each call, including each pass of a loop over fault
        // cases, gets a fresh card. That card carries only its own options and no state left by
        // the previous case.
        CardPort::instance().forget(name);
        return "sim:" + name + (options.empty() ? "" : "?" + std::string(options));
    }
    // Reaches the card of the most recent path() call, so it is only meaningful after path() or
    // ready() has set card_name_.
    sim::Card& card() { return CardPort::instance().card(card_name_); }

    // Opened, initialized and configured.
    Device ready(std::string_view options = {}) {
        auto device = Device::open(path(options));
        if (!device)
            throw std::runtime_error(device.error().display());  // the test fails with it
        EXPECT_TRUE(device->initialize());
        EXPECT_TRUE(device->replay_configuration(card_configuration()));
        return std::move(*device);
    }

    // Runs after the test body, once every Device declared in it has been destroyed. Any
    // descriptor or window still counted on the port is one the driver did not release.
    void TearDown() override {
        EXPECT_EQ(CardPort::instance().open_descriptors(), 0u);
        EXPECT_EQ(CardPort::instance().mapped_windows(), 0u);
    }

    std::string card_name_;
};

// A full load of the trapping program on all 64 tiles, followed by tile reads that need no stop
// because every context has already trapped.
TEST_F(SimCardTest, OpensConfiguresLoadsAndReadsTiles) {
    {
        Device device = ready();
        const Loader loader = *Loader::create(device, standin_bootloader());
        // The streamed message is evaluated only if the assertion fails, so the second load runs
        // just to get the error text.
        ASSERT_TRUE(loader.load(trapping_tiles(), 0))
            << error_text(loader.load(trapping_tiles(), 0));
        // A successful load detaches every host buffer it attached.
        EXPECT_TRUE(card().attachments().empty());
        // Every tile passed its barrier and trapped: read without a stop.
        EXPECT_EQ(device.tile_context_state(0, 0), 3u);
        EXPECT_EQ(device.read_tile_word(63, 0x4c010), 0x41800003u);
        EXPECT_EQ(device.read_tile_word(63, 0x4c014), 0x42000000u);
        EXPECT_TRUE(device.read_tile_program_counter(5, 0));
        EXPECT_EQ(*device.read_tile_words_from_inactive_context(7, 1, 0x4c010, 2),
                  (std::vector<u32>{0x41800003, 0x42000000}));
        // The CCSR still reads the 0x403 the configuration image set, so the load left it as
        // configured.
        EXPECT_EQ(device.read_config(ccsr_register), 0x403u);
        // Every journal entry the card recorded becomes a failure carrying its code name and
        // message, so a clean load must leave the journal empty.
        for (const auto& entry : card().journal())
            ADD_FAILURE() << sim::journal_code_name(entry.code) << ": " << entry.message;
    }
}

TEST_F(SimCardTest, ReadsARunningTileAndLetsItRunOn) {
    Device device = ready();
    const Loader loader = *Loader::create(device, standin_bootloader());
    // The bootloader runs on tiles 0..63 (context 0 running) after its installation.
    ASSERT_TRUE(loader.install_bootloader(64));
    // State 1 is a running context. It reads 1 both before and after the two reads, so the reads
    // stopped it and then let it run on.
    EXPECT_EQ(device.tile_context_state(3, 0), 1u);
    EXPECT_EQ(device.read_tile_word(3, 0x4c000), 0x41800003u);
    EXPECT_EQ(device.read_tile_program_counter(3, 0), 0x4c000u);
    EXPECT_EQ(device.tile_context_state(3, 0), 1u);
    // Debug register 1 reads 0 again, so the stop bit set for the reads was cleared afterwards.
    EXPECT_EQ(device.read_tile_debug(3, 1), 0u);
}

// Each fault makes Device::open fail at a different step, and the exact error text is compared.
// The ioctl cases name the request code and the errno to return.
TEST_F(SimCardTest, DeviceAccessFaults) {
    const struct {
        const char* options;
        const char* text;
    } cases[] = {
        {"fault=open:EBUSY", "open VUQ device: Device or resource busy (os error 16)"},
        {"fault=map:ENOMEM", "map configuration BAR: Cannot allocate memory (os error 12)"},
        {"fault=ioctl:0xC008ED0A:EIO", "attach VUQ: Input/output error (os error 5)"},
        {"fault=ioctl:0xC008ED0E:EBUSY", "set VUQ ID: Device or resource busy (os error 16)"},
        {"fault=ioctl:0xC008ED0A:ENODEV:1:1", "attach VUQ: No such device (os error 19)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_text(Device::open(path(c.options))), c.text);
        // Descriptors and windows are checked per case, not only in TearDown, so a leak is tied to
        // the option string that caused it.
        EXPECT_EQ(CardPort::instance().open_descriptors(), 0u) << c.options;
        EXPECT_EQ(CardPort::instance().mapped_windows(), 0u) << c.options;
    }
}

// Open succeeds and initialize() fails at the faulted step. In the last case error_text gives
// "<success>", so that mailbox reply is accepted while the 0x12340000 reply is rejected as an
// unexpected ICU reset response.
TEST_F(SimCardTest, ResetSequenceFaults) {
    const struct {
        const char* options;
        const char* text;
    } cases[] = {
        {"fault=ioctl:0xED22:EIO", "stop monitoring: Input/output error (os error 5)"},
        {"fault=ioctl:0xC008ED1F:EIO", "ICU mailbox transaction: Input/output error (os error 5)"},
        {"fault=ioctl:0xED23:EIO", "start monitoring: Input/output error (os error 5)"},
        {"fault=ioctl:0xED24:EIO", "accumulate errors: Input/output error (os error 5)"},
        {"fault=ioctl:0x4004ED2D:EIO", "notify reset: Input/output error (os error 5)"},
        {"fault=ioctl:0x4008ED2F:EIO", "set secondary VUQ ID: Input/output error (os error 5)"},
        {"fault=ioctl:0xED24:EBUSY:1:1",
         "accumulate errors: Device or resource busy (os error 16)"},
        {"fault=mailbox-reply:0x12340000", "invalid device data: unexpected ICU reset response"},
        {"fault=mailbox-reply:0x4078FFFF", "<success>"},
    };
    for (const auto& c : cases) {
        auto device = Device::open(path(c.options));
        ASSERT_TRUE(device) << device.error().display();
        EXPECT_EQ(error_text(device->initialize()), c.text);
    }
}

TEST_F(SimCardTest, ConfigurationReplayFaults) {
    Device device = ready();
    std::vector<u8> bad_offset = card_configuration();
    // Overwrites the word at byte 36 (12 + 8 * 3) with 0x80000. The replay reads it as a
    // configuration offset and rejects it, naming the offset.
    store_le32(bad_offset, 12 + 8 * 3, 0x80000);
    EXPECT_EQ(error_text(device.replay_configuration(bad_offset)),
              "invalid device data: configuration offset 0x80000");
    // Eleven zero bytes are refused as a bad image, and a valid image with one trailing byte fails
    // on its size.
    EXPECT_EQ(error_text(device.replay_configuration(std::vector<u8>(11))),
              "invalid device data: bad configuration image");
    std::vector<u8> trailing = card_configuration();
    trailing.push_back(0);
    EXPECT_EQ(error_text(device.replay_configuration(trailing)),
              "invalid device data: bad configuration image size");
}

// Each case sticks one of the two HSP mark registers at 1. initialize() is asserted first so the
// failure can only come from the replay, whose text names the register and the value it saw.
TEST_F(SimCardTest, AMarkThatDoesNotClear) {
    for (const auto& [options, text] :
         {std::pair{"fault=mark-stuck:0x302c:1",
                    "invalid device data: HSP register 0x302c did not clear: observed 1"},
          std::pair{"fault=mark-stuck:0x3030:1",
                    "invalid device data: HSP register 0x3030 did not clear: observed 1"}}) {
        auto device = Device::open(path(options));
        ASSERT_TRUE(device);
        ASSERT_TRUE(device->initialize());
        EXPECT_EQ(error_text(device->replay_configuration(card_configuration())), text);
    }
}

TEST_F(SimCardTest, TileDebugFaults) {
    const struct {
        const char* options;
        const char* text;
    } cases[] = {
        {"fault=tdi-status:3:5", "invalid device data: TDI instruction failed with status 0x5"},
        {"fault=tdi-busy:3", "device timeout: TDI instruction"},
        {"fault=stop-never:3:0", "device timeout: stopping tile context"},
    };
    for (const auto& c : cases) {
        Device device = ready(c.options);
        // Installing the bootloader leaves tile 3 running, so reading it must stop the context and
        // run TDI instructions. Each fault breaks one of those steps.
        ASSERT_TRUE(Loader::create(device, standin_bootloader())->install_bootloader(64));
        EXPECT_EQ(error_text(device.read_tile_word(3, 0x4c000)), c.text);
    }
}

// Each case fails the load at a different stage. Afterwards no host buffer may stay attached, and
// the CCSR and exchange buffer 15 must be back at their configured values. Only the initial-sync
// case passes 23 as final_mark, and its text reports 23 as the value observed.
TEST_F(SimCardTest, LoaderFaultsLeaveNothingAttached) {
    const struct {
        const char* options;
        u32 final_mark;
        const char* text;
    } cases[] = {
        {"fault=autoloader-stuck:1", 0, "device timeout: hardware autoloader"},
        {"fault=autoloader-stuck:2", 0, "device timeout: hardware autoloader"},
        {"fault=ioctl:0xC008ED0B:ENOMEM:1", 0,
         "attach host buffer: Cannot allocate memory (os error 12)"},
        {"fault=batch-stuck:0", 0,
         "device timeout: bootloader batch 0: device timeout: HSP register 0x302c: expected 0, "
         "observed 1"},
        {"fault=gs1-raise:7", 0,
         "device timeout: before execute sentinel: device timeout: HSP register 0x302c: expected "
         "0, observed 7"},
        {"fault=sentinel-stuck", 0,
         "device timeout: execute sentinel: device timeout: HSP register 0x302c: expected 0, "
         "observed 1"},
        {"fault=initial-sync-stuck", 23,
         "device timeout: application initial sync: device timeout: HSP register 0x302c: "
         "expected 0, observed 23"},
    };
    for (const auto& c : cases) {
        Device device = ready(c.options);
        const Loader loader = *Loader::create(device, standin_bootloader());
        EXPECT_EQ(error_text(loader.load(trapping_tiles(), c.final_mark)), c.text);
        EXPECT_TRUE(card().attachments().empty()) << c.options;
        // The exchange buffers and CCSR are back.
        EXPECT_EQ(card().peek_register(ccsr_register), 0x403u) << c.options;
        EXPECT_EQ(card().peek_register(xb::address(15)), 0x0020820Au) << c.options;
    }
}

TEST_F(SimCardTest, LoaderInputFaults) {
    Device device = ready();
    const Loader loader = *Loader::create(device, standin_bootloader());
    // 100 tiles are refused as not complete loader batches, while 64 tiles load in the other
    // tests.
    EXPECT_EQ(error_text(loader.load(make_app(100, pattern(16)), 0)),
              "invalid device data: tile count is not complete loader batches");
    package::Application low = trapping_tiles();
    // Moving tile 0's first segment to 0x4c000 (311296 in decimal, as the text prints it) puts it
    // before 0x4c010, where the loader requires the tile to begin.
    low.tiles[0].segments[0].address = 0x4c000;
    EXPECT_EQ(error_text(loader.load(low, 0)),
              "invalid device data: tile 0 begins at Some(311296), not secondary-loader address "
              "0x4c010");
    // Neither input error leaves a host buffer attached.
    EXPECT_TRUE(card().attachments().empty());
}

// The session against the card consuming every mark itself.
package::HostExchange one_page_protocol() {
    package::HostExchange p;
    // Two 4096-byte pages, attached in the order 1 then 0, with page 1 as the command page. The
    // main path sends 8 bytes to the call and collects 8 bytes back.
    p.pages = {{0, 4096}, {1, 4096}};
    p.attach_order = {1, 0};
    p.command_page = 1;
    p.calls.push_back(package::HostCall{
        .name = "graph", .phases = 2, .inputs = {{0, 0, 0, 8}}, .outputs = {{0, 64, 0, 8}}});
    return p;
}

TEST_F(SimCardTest, HostSessionMainPathAndAttachFaults) {
    {
        Device device = ready();
        // Auto makes the card answer every HSP mark itself, so start() and the call complete
        // without the test driving the marks.
        card().set_hsp_policy(sim::HspPolicy::Auto);
        auto session = HostSession::create(device, one_page_protocol());
        ASSERT_TRUE(session);
        ASSERT_TRUE(session->start());
        // Both pages stay attached while the session lives.
        EXPECT_EQ(card().attachments().size(), 2u);
        const auto call = session->invoke_deferred("graph", std::vector<u8>(8, 1));
        ASSERT_TRUE(call) << call.error().display();
        // The card answers the 8 bytes of 1 with 8 bytes of 0xA5.
        EXPECT_EQ(*session->collect(*call), std::vector<u8>(8, 0xA5));
    }
    // Start failures: a fault on the detach-all ioctl, a fault on the attach ioctl, and two faults
    // that leave HSP register 0x3030 at 1 or at 9.
    const struct {
        const char* options;
        const char* text;
    } cases[] = {
        {"fault=ioctl:0xED12:EIO", "detach all host buffers: Input/output error (os error 5)"},
        {"fault=ioctl:0xC008ED0B:ENOMEM:2",
         "attach host buffer: Cannot allocate memory (os error 12)"},
        {"fault=gs2-stuck:0", "device timeout: HSP register 0x3030: expected 0, observed 1"},
        {"fault=gs2-raise:-1:9", "device timeout: HSP register 0x3030: expected 0, observed 9"},
    };
    for (const auto& c : cases) {
        Device device = ready(c.options);
        card().set_hsp_policy(sim::HspPolicy::Auto);
        auto session = HostSession::create(device, one_page_protocol());
        EXPECT_EQ(error_text(session->start()), c.text);
        // Only the attach-fault case checks that no page stays attached after the failed start.
        if (std::string_view(c.options).starts_with("fault=ioctl:0xC008ED0B")) {
            EXPECT_TRUE(card().attachments().empty());
        }
    }
}

}  // namespace
}  // namespace vuq::driver::testing

#endif
