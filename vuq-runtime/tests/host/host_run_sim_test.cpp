// Host runs on the simulated card through "sim:" device names: a small package
// whose tiles do what the device runtime does at the host's pace (the initial
// barrier, a host point per acknowledgement, the completion word and trap), so
// the card's own tiles consume every mark; and the failure paths the card's
// fault injection reaches, with their texts. After each run nothing is left
// on the card: no host buffer attached, no window mapped, no node open.
//
// Built only when the simulated card's port glue is part of the build.

#ifdef VUQ_RUNTIME_TESTS_WITH_SIM

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/host_test_package.hpp"
#include "vuq/driver/device.hpp"
#include "vuq/driver/error.hpp"
#include "vuq/runtime/host/host_run.hpp"
#include "vuq/sim/card.hpp"
#include "vuq/sim/config_image.hpp"
#include "vuq/support/le.hpp"

namespace vuq::runtime {
namespace {

using sim::CardPort;
using testing::completion_address;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Every tile: the initial barrier, the five host points of the call (the
// startup rendezvous, three phases and the final acknowledgement), then 1
// into the completion word and the completion trap.
constexpr u32 tile_program[] = {
    0x41800003,  // sync 3
    0x41800007,
    0x41800007,
    0x41800007,  // sync 7: points 0, 1, 2
    0x41800007,
    0x41800007,                       // sync 7: points 3, 4
    0x19100001,                       // setzi m1, 1
    0x19200000 | completion_address,  // setzi m2, completion word
    0x4F21F000,                       // st32 m1, m2, m15, 0
    0x42000000,                       // trap 0
};
constexpr u32 first_host_point = 0x4c014;

package::Application card_application() {
    package::Application app = testing::small_application();
    const std::vector<u8> image = words_to_le_bytes(tile_program);
    const u64 blob = app.add_blob(image);
    for (package::TileImage& tile : app.tiles) {
        tile.segments = {{.address = 0x4c010,
                          .memory_size = static_cast<u32>(image.size()),
                          .blob = blob,
                          .blob_offset = 0,
                          .file_size = static_cast<u32>(image.size()),
                          .flags = 0}};
    }
    return app;
}

// The card's own configuration: signature, tile count, clock, CCSR and the
// exchange buffers in their operational state.
std::vector<u8> card_configuration() {
    std::vector<sim::ConfigRecord> records = {
        {0x1000, 0x56514331}, {0x1004, 1472}, {0x1008, 1'500'000'000}, {0x2000, 0x403}};
    for (u32 i = 0; i < 16; ++i)
        records.push_back({driver::xb::address(i), driver::xb::control(i / 8)});
    records.push_back({0x3044, 0x800});
    return sim::config_image(records);
}

// The supervisor state summary of 64 tiles that all wait at the same host
// point. The loader zero-extends every image, so the milestone words after
// the completion words read 0; the bindings' memory keeps the card's poison.
std::string waiting_tiles_summary(u32 point_address) {
    std::vector<std::string> active;
    for (u32 tile = 0; tile < 64; ++tile)
        active.push_back(fmt::format(R"t("{}:[1, 0, 0, 0, 0, 0, 0]/[]")t", tile));
    std::vector<std::string> counters;
    std::vector<std::string> milestones;
    for (u32 tile = 0; tile < 8; ++tile) {
        counters.push_back(fmt::format(R"t("{}:0x{:x}")t", tile, point_address));
        milestones.push_back(fmt::format(R"t("{}:0x0")t", tile));
    }
    return fmt::format(
        "0=0 [], 1=64 [0, 1, 2, 3, 4, 5, 6, 7], 2=0 [], 3=0 [], errors=0, active_contexts=[{}], "
        "pc=[{}], milestones=[{}]",
        fmt::join(active, ", "), fmt::join(counters, ", "), fmt::join(milestones, ", "));
}

constexpr const char* poisoned_outputs =
    "left@1:0xa0000=0x5a5a5a5a, result@2:0xa0000=0x5a5a5a5a, result@3:0xa0040=0x5a5a5a5a";

class HostRunSimTest : public ::testing::Test {
  protected:
    // A fresh card of the test's own, with `options` after "?".
    std::string path(std::string_view options = {}) {
        card_name_ = "hostrun-" +
                     std::string(::testing::UnitTest::GetInstance()->current_test_info()->name());
        CardPort::instance().forget(card_name_);
        return "sim:" + card_name_ + (options.empty() ? "" : "?" + std::string(options));
    }
    sim::Card& card() { return CardPort::instance().card(card_name_); }

    // One run on its own thread, whose signals it leaves blocked.
    Result<std::vector<u8>> run(std::string_view options = {},
                                const package::Application& app = card_application()) {
        const std::string device = path(options);
        const std::vector<u8> configuration = card_configuration();
        const std::vector<u8> input(8, 0x3c);
        return testing::on_own_thread([&] {
            return run_host_with_inspector(app, testing::test_bootloader(), configuration, device,
                                           input, {}, inspector);
        });
    }

    void TearDown() override {
        EXPECT_EQ(CardPort::instance().open_descriptors(), 0u);
        EXPECT_EQ(CardPort::instance().mapped_windows(), 0u);
        EXPECT_TRUE(card().attachments().empty());
    }

    RunInspector inspector = [](const driver::Device&, std::span<const u8>) -> Result<void> {
        return {};
    };
    std::string card_name_;
};

TEST_F(HostRunSimTest, TheCardsTilesCarryARunToItsCompletion) {
    u32 completion_word = 0;
    inspector = [&](const driver::Device& device, std::span<const u8>) -> Result<void> {
        completion_word = *device.read_tile_word(0, completion_address);
        return {};
    };
    const auto result = run();
    ASSERT_TRUE(result) << result.error().display();
    // The tiles send nothing back: the outputs keep the session's poison.
    std::vector<u8> expected(testing::result_size, 0);
    std::fill_n(expected.begin(), 8, 0xA5);
    std::fill_n(expected.begin() + 24, 4, 0xA5);
    EXPECT_EQ(*result, expected);
    EXPECT_EQ(completion_word, 1u);
    EXPECT_EQ(card().gs2_consumptions(), testing::final_acknowledgement + 1);
    for (const auto& entry : card().journal())
        ADD_FAILURE() << sim::journal_code_name(entry.code) << ": " << entry.message;
}

TEST_F(HostRunSimTest, ErrorsOfTheCardBeforeTheRendezvousPassThroughUnchanged) {
    const struct {
        const char* options;
        const char* text;
    } cases[] = {
        {"fault=open:EBUSY", "open VUQ device: Device or resource busy (os error 16)"},
        {"fault=mailbox-reply:0x12340000", "invalid device data: unexpected ICU reset response"},
        {"fault=autoloader-stuck:2", "device timeout: hardware autoloader"},
        {"fault=ioctl:0xC008ED0B:ENOMEM:1",
         "attach host buffer: Cannot allocate memory (os error 12)"},
        {"fault=batch-stuck:0",
         "device timeout: bootloader batch 0: device timeout: HSP register 0x302c: expected 0, "
         "observed 1"},
        {"fault=initial-sync-stuck",
         "device timeout: application initial sync: device timeout: HSP register 0x302c: "
         "expected 0, observed 1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options);
        const auto result = run(c.options);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().display(), c.text);
        EXPECT_NE(result.error().library_error<driver::DriverError>(), nullptr);
        EXPECT_EQ(CardPort::instance().open_descriptors(), 0u);
        EXPECT_TRUE(card().attachments().empty());
    }
}

TEST_F(HostRunSimTest, AFailedPageAttachIsExplainedByTheSummaries) {
    const struct {
        const char* options;
        package::Application app;
        const char* cause;
    } cases[] = {
        {"fault=ioctl:0xC008ED0B:ENOMEM:2", card_application(),
         "attach host buffer: Cannot allocate memory (os error 12)"},
        {"fault=ioctl:0xED12:EIO", card_application(),
         "detach all host buffers: Input/output error (os error 5)"},
        {"fault=gs2-raise:-1:9", card_application(),
         "device timeout: HSP register 0x3030: expected 0, observed 9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options);
        const auto result = run(c.options, c.app);
        ASSERT_FALSE(result);
        // The tiles wait at the startup rendezvous.
        EXPECT_EQ(result.error().display(),
                  fmt::format("generated host startup rendezvous: {}; supervisor states: {}; "
                              "device outputs: {}",
                              c.cause, waiting_tiles_summary(first_host_point), poisoned_outputs));
        EXPECT_TRUE(card().attachments().empty());
    }

    // A page the card would refuse to attach is refused by the package rules
    // before the load, so nothing is ever attached.
    package::Application empty_page = card_application();
    empty_page.host_exchange.pages.push_back({3, 0});
    empty_page.host_exchange.attach_order.push_back(3);
    const auto refused = run("", empty_page);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(),
              "package error: invalid package: host page 3 is empty or larger than 4294967295 "
              "bytes");
    EXPECT_TRUE(card().attachments().empty());
}

TEST_F(HostRunSimTest, AnAcknowledgementNeverConsumed) {
    const struct {
        const char* options;
        std::string context;  // what was waiting, before the HSP register
        u32 host_point;       // where the tiles wait
    } cases[] = {
        {"fault=gs2-stuck:0",
         "generated host startup rendezvous: device timeout: ", first_host_point},
        // Consumption 2 is the acknowledgement of phase 1; the tiles wait at point 2.
        {"fault=gs2-stuck:2",
         "generated host call graph: device timeout: host call graph phase 1/3: device "
         "timeout: ",
         first_host_point + 8},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options);
        const auto result = run(c.options);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().display(),
                  c.context + "HSP register 0x3030: expected 0, observed 1; supervisor states: " +
                      waiting_tiles_summary(c.host_point) +
                      "; device outputs: " + poisoned_outputs);
    }
}

TEST_F(HostRunSimTest, AMarkRaisedBetweenPhases) {
    const auto result = run("fault=gs2-raise:1:9");
    ASSERT_FALSE(result);
    EXPECT_THAT(result.error().display(),
                StartsWith("generated host call graph: device timeout: HSP register 0x3030: "
                           "expected 0, observed 9; supervisor states: "));
}

TEST_F(HostRunSimTest, AWorkerExceptionShowsAmongTheActiveContexts) {
    const auto result = run("fault=worker-exception:5:1:8:2");
    ASSERT_FALSE(result);
    EXPECT_THAT(result.error().display(),
                StartsWith("generated host call graph: device timeout: host call graph phase "));
    EXPECT_THAT(result.error().display(),
                HasSubstr(R"t("5:[1, 3, 0, 0, 0, 0, 0]/[\"c1:TEXCPT_INVALID_ADDR@0x)t"));
}

TEST_F(HostRunSimTest, FailedReadsInsideTheSummaries) {
    const auto result = run("fault=gs2-stuck:0&fault=tdi-busy:1:always");
    ASSERT_FALSE(result);
    EXPECT_THAT(result.error().display(),
                HasSubstr(R"t("1:error(device timeout: TDI instruction)")t"));
    EXPECT_THAT(result.error().display(),
                HasSubstr("left@1:0xa0000=error(device timeout: TDI instruction)"));
}

TEST_F(HostRunSimTest, CompletionFailures) {
    const struct {
        const char* options;
        std::string text;
    } cases[] = {
        {"fault=gs2-stuck:4", "host graph did not consume its final acknowledgement"},
        {"fault=no-trap", "host graph did not consume its final acknowledgement"},
        {"fault=completion-word:0",
         "host graph reached its completion trap before storing completion"},
        {"fault=trap-at:3", "host graph reached its completion trap before storing completion"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options);
        const auto result = run(c.options);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().display(), c.text);
        EXPECT_TRUE(card().attachments().empty());
    }
}

TEST_F(HostRunSimTest, AcknowledgementsConsumedWithoutATrap) {
    // Tile 0 stays at its trap without stopping, the card consumes both final
    // acknowledgements, and the completion wait runs out.
    const auto result = run("fault=no-trap&fault=gs2-auto");
    ASSERT_FALSE(result);
    EXPECT_EQ(
        result.error().display(),
        R"t(host graph did not complete; HSP GS1=Ok(0) GS2=Ok(0); supervisor states: 0=0 [], )t"
        R"t(1=1 [0], 2=0 [], 3=63 [1, 2, 3, 4, 5, 6, 7, 8], errors=0, )t"
        R"t(active_contexts=["0:[1, 0, 0, 0, 0, 0, 0]/[]"], pc=["0:0x4c034", "1:0x4c034", )t"
        R"t("2:0x4c034", "3:0x4c034", "4:0x4c034", "5:0x4c034", "6:0x4c034", "7:0x4c034"], )t"
        R"t(milestones=["0:0x0", "1:0x0", "2:0x0", "3:0x0", "4:0x0", "5:0x0", "6:0x0", )t"
        R"t("7:0x0"]; device outputs: )t" +
            std::string(poisoned_outputs));
}

}  // namespace
}  // namespace vuq::runtime

#endif
