/*
 * Tests run_host_with_inspector against the fake card behind fake_card_path, and the two helpers
 * it builds on, call_input and assemble_host_result. SetUp puts the card into a known state: 64
 * tiles stopped in state 2 with set program counters, a milestone and one input word, with
 * testing::play_device answering acknowledgements. Failure texts can therefore be compared whole
 * against stopped_tiles_summary and device_outputs. Every run goes through on_own_thread, so the
 * signal mask a run leaves behind never reaches the test thread. Tests that loop over cases call
 * SetUp again for each case, because faults and handlers set on the card outlast a run.
 */
#include "vuq/runtime/host/host_run.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "host/fake_card.hpp"
#include "host/host_test_package.hpp"
#include "vuq/driver/error.hpp"
#include "vuq/support/log.hpp"

namespace vuq::runtime {
namespace {

using testing::fake_card;
using testing::fake_card_path;
using testing::FakeCard;
using ::testing::HasSubstr;
using testing::on_own_thread;
using testing::small_application;
using ::testing::StartsWith;

// Eight bytes, exactly the small application's call range: the tests with 12 and 7 bytes measure
// themselves against this length.
const std::vector<u8> input_bytes = {1, 2, 3, 4, 5, 6, 7, 8};

// What the tiles show in the failure texts: every supervisor stopped in state
// 2, program counters 0x4c010 + 4 * tile, milestone 0x2a on tile 0 and one
// input word.
constexpr const char* stopped_tiles_summary =
    R"t(0=0 [], 1=0 [], 2=64 [0, 1, 2, 3, 4, 5, 6, 7], 3=0 [], errors=0, active_contexts=[], )t"
    R"t(pc=["0:0x4c010", "1:0x4c014", "2:0x4c018", "3:0x4c01c", "4:0x4c020", "5:0x4c024", )t"
    R"t("6:0x4c028", "7:0x4c02c"], milestones=["0:0x2a", "1:0x0", "2:0x0", "3:0x0", "4:0x0", )t"
    R"t("5:0x0", "6:0x0", "7:0x0"])t";
// What the three output bindings read after a failure: left on tile 1 shows the 0x3f800000 that
// SetUp stores, and both result bindings read zero.
constexpr const char* device_outputs =
    "left@1:0xa0000=0x3f800000, result@2:0xa0000=0x00000000, result@3:0xa0040=0x00000000";

class HostRunTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // Every tile in state 2 yields the summary's "2=64 [...]", which lists only the first
        // eight tiles; a pc of 0x4c010 + 4 * tile gives tile 3 the 0x4c01c seen there.
        card().reset(64);
        for (u32 tile = 0; tile < 64; ++tile) {
            card().tile(tile).states[0] = 2;
            card().tile(tile).program_counters[0] = 0x4c010 + 4 * tile;
        }
        // The milestone word sits just after the completion word, and this is the source of the
        // summaries' "0:0x2a".
        card().tile(0).memory[testing::completion_address + 4] = 0x2a;
        card().tile(1).memory[0xa0000] = 0x3f800000;
        // Tests that inject faults replace this handler; calling SetUp again restores it.
        card().on_acknowledgement(testing::play_device);
    }

    static FakeCard& card() { return fake_card(); }

    // on_own_thread hands back the lambda's result, so the references the lambda captures,
    // configuration among them, stay valid for the whole run. The inspector member is read when
    // the run starts, so a test must assign it before calling run.
    Result<std::vector<u8>> run(const package::Application& app,
                                std::span<const u8> input = input_bytes,
                                HostRunOptions options = {}, std::string path = fake_card_path) {
        const std::vector<u8> configuration = testing::test_configuration();
        return on_own_thread([&] {
            return run_host_with_inspector(app, testing::test_bootloader(), configuration, path,
                                           input, options, inspector);
        });
    }

    // Holds whatever the outcome: the node is closed, the window unmapped and every host buffer
    // detached.
    void expect_nothing_left_behind() {
        EXPECT_EQ(card().open_descriptors(), 0);
        EXPECT_FALSE(card().mapped());
        EXPECT_TRUE(card().attachments().empty());
    }

    RunInspector inspector = [](const driver::Device&, std::span<const u8>) -> Result<void> {
        return {};
    };
};

TEST_F(HostRunTest, ReturnsTheCallOutputsAtTheirFileOffsetsAndHandsThemToTheInspector) {
    package::Application app = small_application();
    // Checked below: these writes must reach the card in this order, with nothing between them.
    app.device_config_writes = {{0x3040, 7}, {0x3048, 9}};
    int calls = 0;
    std::vector<u8> inspected;
    inspector = [&](const driver::Device& device, std::span<const u8> result) -> Result<void> {
        ++calls;
        inspected.assign(result.begin(), result.end());
        // The device is still open, the session's pages already detached.
        EXPECT_EQ(card().open_descriptors(), 1);
        EXPECT_TRUE(card().attachments().empty());
        // The device is still usable inside the inspector, so a read of the left binding's word
        // succeeds.
        EXPECT_TRUE(device.read_tile_word(1, 0xa0000));
        return {};
    };
    const auto result = run(app);
    ASSERT_TRUE(result) << result.error().display();

    // The call's two output slices land at file offsets 0 (8 bytes) and 24 (4 bytes). Every other
    // byte of result_size stays zero.
    std::vector<u8> expected(testing::result_size, 0);
    for (usize i = 0; i < 8; ++i)
        expected[i] = static_cast<u8>(0x40 + i);
    for (usize i = 0; i < 4; ++i)
        expected[24 + i] = static_cast<u8>(0x50 + i);
    EXPECT_EQ(*result, expected);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(inspected, expected);
    // The start, three phases and the final acknowledgement.
    EXPECT_EQ(card().acknowledgements(), 5u);

    // register_writes keeps every write in order. Finding the first (0x3040, 7) and requiring
    // (0x3048, 9) right after it proves both their order and that nothing came between them.
    const auto& writes = card().register_writes();
    const auto first = std::ranges::find(writes, std::pair<u32, u32>{0x3040, 7});
    ASSERT_NE(first, writes.end());
    EXPECT_EQ(*std::next(first), (std::pair<u32, u32>{0x3048, 9}));
    expect_nothing_left_behind();
}

TEST_F(HostRunTest, WithoutACallNothingIsTouched) {
    package::Application app = small_application();
    app.host_exchange.calls.clear();
    // The thread clears its signal mask first, so the final check shows whether this refused run
    // blocked anything.
    const auto blocked_after = on_own_thread([&] {
        sigset_t none;
        sigemptyset(&none);
        pthread_sigmask(SIG_SETMASK, &none, nullptr);
        const auto result =
            run_host_with_inspector(app, testing::test_bootloader(), testing::test_configuration(),
                                    fake_card_path, input_bytes, {}, inspector);
        EXPECT_EQ(result ? std::string() : result.error().display(),
                  "application has no generated host graph call");
        sigset_t now;
        pthread_sigmask(SIG_BLOCK, nullptr, &now);
        return sigismember(&now, SIGINT) == 1;
    });
    // A run refused before the device is opened leaves the thread's signals unblocked.
    EXPECT_FALSE(blocked_after);
    EXPECT_EQ(card().opens(), 0);
}

// Only SIGINT, SIGTERM and SIGUSR1 are checked; the lambda runs on its own thread so the test
// thread's mask is left alone.
TEST_F(HostRunTest, LeavesEverySignalOfTheThreadBlocked) {
    const package::Application app = small_application();
    const auto blocked = on_own_thread([&] {
        const auto result =
            run_host_with_inspector(app, testing::test_bootloader(), testing::test_configuration(),
                                    fake_card_path, input_bytes, {}, inspector);
        EXPECT_TRUE(result);
        sigset_t now;
        pthread_sigmask(SIG_BLOCK, nullptr, &now);
        return sigismember(&now, SIGINT) == 1 && sigismember(&now, SIGTERM) == 1 &&
               sigismember(&now, SIGUSR1) == 1;
    });
    EXPECT_TRUE(blocked);
}

TEST_F(HostRunTest, TwoCallsAreLoadedAndStartedBeforeTheyAreRefused) {
    package::Application app = small_application();
    // The duplicate differs only in name. The refusal comes after the load and the startup
    // rendezvous, and the run still cleans up.
    app.host_exchange.calls.push_back(app.host_exchange.calls.front());
    app.host_exchange.calls.back().name = "other";
    const auto result = run(app);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(),
              "the static host runtime requires exactly one generated call");
    EXPECT_EQ(card().acknowledgements(), 1u);  // the startup rendezvous ran
    expect_nothing_left_behind();
}

TEST_F(HostRunTest, OnlyTheCallRangeOfALongerInputReachesTheSession) {
    const std::vector<u8> longer = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    std::vector<u8> page;
    // This handler copies the input page at consumption 1 and then lets play_device carry on, so
    // the rest of the run proceeds as usual.
    card().on_acknowledgement([&](FakeCard& fake, u64 consumption) {
        if (consumption == 1) {
            const auto input = fake.attachment(0);
            page.assign(input.begin(), input.begin() + 12);
        }
        testing::play_device(fake, consumption);
    });
    const auto result = run(small_application(), longer);
    ASSERT_TRUE(result) << result.error().display();
    // Only the 8-byte call range was written into the 12-byte page, so bytes 9 to 12 of the input
    // never reach it and its tail stays zero.
    EXPECT_EQ(page, (std::vector<u8>{1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 0}));
}

TEST_F(HostRunTest, AShorterInputIsRefusedAfterTheStart) {
    const std::vector<u8> shorter(7, 1);
    // Seven bytes fall one short of the 8-byte range. The check comes after the startup
    // rendezvous, hence one acknowledgement.
    const auto result = run(small_application(), shorter);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), "host input is shorter than generated call range");
    EXPECT_EQ(card().acknowledgements(), 1u);
    expect_nothing_left_behind();
}

TEST_F(HostRunTest, ACallWithoutSlicesTakesAnEmptyInputAndGivesAnEmptyResult) {
    // Two shapes of an empty result: no output slices at all, and one slice of zero bytes.
    const std::vector<std::vector<package::HostSlice>> outputs = {{}, {{1, 0, 0, 0}}};
    for (const auto& slices : outputs) {
        // The loop runs inside a single test, so each case needs its own reset card.
        SetUp();
        package::Application app = small_application();
        app.host_exchange.calls.front().inputs.clear();
        app.host_exchange.calls.front().outputs = slices;
        bool inspected = false;
        inspector = [&](const driver::Device&, std::span<const u8> result) -> Result<void> {
            inspected = true;
            EXPECT_TRUE(result.empty());
            return {};
        };
        // With no input slices, call_input gives an empty range, so an empty input is accepted.
        const auto result = run(app, {});
        ASSERT_TRUE(result) << result.error().display();
        EXPECT_TRUE(result->empty());
        EXPECT_TRUE(inspected);
    }
}

TEST_F(HostRunTest, JitterIsReportedAndHandedToTheSession) {
    const struct {
        u64 max_delay_us;
        usize delayed_writes;
    } cases[] = {
        {0, 0},  // reported, but nothing is delayed
        {5, 5},  // the startup mark, the start acknowledgement and three phases
    };
    for (const auto& c : cases) {
        SetUp();
        // A capture made inside the loop starts empty for each case, so the counts never add up
        // across cases.
        const log::Capture capture;
        HostRunOptions options;
        options.write_jitter =
            HostWriteJitter{.seed = 7, .max_delay = HostWriteDelay{c.max_delay_us}};
        ASSERT_TRUE(run(small_application(), input_bytes, options));
        const auto enabled = capture.with_message("enabling host acknowledgement jitter");
        ASSERT_EQ(enabled.size(), 1u);
        EXPECT_EQ(enabled[0].level, log::Level::Info);
        EXPECT_EQ(enabled[0].target, "vuq_runtime");
        // Exactly these two fields, in this order: the seed and the delay in microseconds.
        EXPECT_EQ(enabled[0].fields,
                  (std::vector<log::Field>{log::Field("seed", u64{7}),
                                           log::Field("max_delay_us", c.max_delay_us)}));
        EXPECT_EQ(capture.with_message("delaying host synchronization write").size(),
                  c.delayed_writes);
    }
}

TEST_F(HostRunTest, WithoutJitterNothingIsReported) {
    const log::Capture capture;
    ASSERT_TRUE(run(small_application()));
    EXPECT_TRUE(capture.with_message("enabling host acknowledgement jitter").empty());
}

TEST_F(HostRunTest, AnInspectorErrorIsTheRunsErrorAndTheDeviceIsClosedAllTheSame) {
    inspector = [](const driver::Device&, std::span<const u8>) -> Result<void> {
        // The inspector's error comes back unchanged, as the equality below checks, and the device
        // is closed all the same.
        return std::unexpected(RuntimeError::message("GEMM output is shorter than the matrix"));
    };
    const auto result = run(small_application());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), RuntimeError::message("GEMM output is shorter than the matrix"));
    expect_nothing_left_behind();
}

TEST_F(HostRunTest, AFailedStartupRendezvousIsExplainedByBothSummaries) {
    // The first consumption never happens, so HSP register 0x3030 keeps reading 1. The timeout is
    // then followed by the supervisor states and the device outputs.
    card().stick_acknowledgement(0);
    const auto result = run(small_application());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(),
              std::string("generated host startup rendezvous: device timeout: HSP register 0x3030: "
                          "expected 0, observed 1; supervisor states: ") +
                  stopped_tiles_summary + "; device outputs: " + device_outputs);
    EXPECT_NE(result.error().text(), nullptr);  // the driver error is dropped
    expect_nothing_left_behind();
}

TEST_F(HostRunTest, AFailedCallIsExplainedByBothSummaries) {
    card().stick_acknowledgement(2);  // the end of phase 1
    const auto result = run(small_application());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(),
              std::string("generated host call graph: device timeout: host call graph phase 1/3: "
                          "device timeout: HSP register 0x3030: expected 0, observed 1; "
                          "supervisor states: ") +
                  stopped_tiles_summary + "; device outputs: " + device_outputs);
    expect_nothing_left_behind();
}

// At info level a successful run logs neither summary. info_reads records how many debug accesses
// that run made, as a baseline for the debug run below.
TEST_F(HostRunTest, SummariesAreReadAfterASuccessfulRunOnlyWhenDebugIsEnabled) {
    u64 info_reads = 0;
    {
        const log::Capture capture(*log::Filter::parse("info"));
        const auto result = run(small_application());
        ASSERT_TRUE(result);
        info_reads = card().debug_accesses();
        EXPECT_TRUE(capture.with_message("host exchange supervisor states").empty());
    }
    SetUp();
    const log::Capture capture(*log::Filter::parse("vuq_runtime=debug"));
    ASSERT_TRUE(run(small_application()));
    // Reading the summaries at debug level costs more debug accesses than the whole info run made.
    EXPECT_GT(card().debug_accesses(), info_reads);
    const auto states = capture.with_message("host exchange supervisor states");
    const auto sources = capture.with_message("host exchange device sources");
    ASSERT_EQ(states.size(), 1u);
    ASSERT_EQ(sources.size(), 1u);
    EXPECT_EQ(states[0].level, log::Level::Debug);
    // Unlike stopped_tiles_summary, tile 0 is in state 3, as after its completion trap, while the
    // other 63 stay in state 2.
    const std::string completed_summary =
        R"t(0=0 [], 1=0 [], 2=63 [1, 2, 3, 4, 5, 6, 7, 8], 3=1 [0], errors=0, active_contexts=[], )t"
        R"t(pc=["0:0x4c010", "1:0x4c014", "2:0x4c018", "3:0x4c01c", "4:0x4c020", "5:0x4c024", )t"
        R"t("6:0x4c028", "7:0x4c02c"], milestones=["0:0x2a", "1:0x0", "2:0x0", "3:0x0", "4:0x0", )t"
        R"t("5:0x0", "6:0x0", "7:0x0"])t";
    EXPECT_EQ(states[0].fields,
              (std::vector<log::Field>{log::display("states", completed_summary)}));
    EXPECT_EQ(sources[0].fields, (std::vector<log::Field>{log::display(
                                     "sources",
                                     "left@1:0xa0000=0x3f800000, result@2:0xa0000=0x00000000, "
                                     "result@3:0xa0040=0x00000000")}));
}

TEST_F(HostRunTest, ErrorsOfTheCardAndTheCompletionChecksPassThrough) {
    const auto no_completion = [] {
        package::Application app = small_application();
        // The last output is the runtime completion binding; without it the run is refused with
        // the text below.
        app.outputs.pop_back();
        return app;
    };
    const auto bad_config_write = [] {
        package::Application app = small_application();
        // Offset 0x80000 lies outside the configuration the card accepts, and the card's refusal
        // passes through unchanged.
        app.device_config_writes = {{0x80000, 1}};
        return app;
    };
    const auto overflowing_slice = [] {
        package::Application app = small_application();
        // offset + size would wrap past u64, so the package rules refuse the call before anything
        // is loaded.
        app.host_exchange.calls.front().outputs.back().file_offset =
            std::numeric_limits<u64>::max() - 2;
        return app;
    };
    const struct {
        const char* name;
        package::Application app;
        std::string path;
        std::function<void(FakeCard&)> fault;
        std::string message;
    } cases[] = {
        {"missing node", small_application(), "hostrun-test:missing", nullptr,
         "open VUQ device: No such file or directory (os error 2)"},
        {"configuration write", bad_config_write(), fake_card_path, nullptr,
         "invalid device data: configuration offset 0x80000"},
        {"no completion binding", no_completion(), fake_card_path, nullptr,
         "application has no runtime completion binding"},
        {"final acknowledgement never consumed", small_application(), fake_card_path,
         [](FakeCard& fake) { fake.stick_acknowledgement(testing::final_acknowledgement); },
         "host graph did not consume its final acknowledgement"},
        {"trap without completion", small_application(), fake_card_path,
         [](FakeCard& fake) {
             // This handler replaces play_device. At the final acknowledgement it moves the
             // completion tile to state 3 without storing the completion word, so the card looks
             // trapped before completion was stored.
             fake.on_acknowledgement([](FakeCard& f, u64 consumption) {
                 if (consumption == testing::final_acknowledgement)
                     f.tile(testing::completion_tile).states[0] = 3;
             });
         },
         "host graph reached its completion trap before storing completion"},
        {"slice end overflow", overflowing_slice(), fake_card_path, nullptr,
         "package error: invalid package: host call graph outputs exceed 4294967296 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // SetUp comes first, so each fault is installed on a freshly reset card rather than on the
        // previous case's handler.
        SetUp();
        if (c.fault)
            c.fault(card());
        const auto result = run(c.app, input_bytes, {}, c.path);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().display(), c.message);
        expect_nothing_left_behind();
    }
}

TEST_F(HostRunTest, DriverErrorsKeepTheirValue) {
    // The missing node's DriverError keeps kind Io and its own message; the errno text appears
    // only in the displayed error.
    const auto result = run(small_application(), input_bytes, {}, "hostrun-test:missing");
    ASSERT_FALSE(result);
    const auto* error = result.error().library_error<driver::DriverError>();
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->kind(), driver::DriverError::Kind::Io);
    EXPECT_EQ(error->message(), "open VUQ device");
}

TEST(CallInput, IsThePrefixUpToTheFurthestInputSlice) {
    package::HostCall call;
    // The range ends at the furthest slice end: offset 8 plus 4 gives 12, beating 0 plus 4. Of 13
    // bytes the first 12 are returned as a view into the input, with the same data pointer.
    call.inputs = {{0, 0, 8, 4}, {0, 0, 0, 4}};
    const std::vector<u8> input = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
    const auto range = call_input(call, input);
    ASSERT_TRUE(range);
    EXPECT_EQ(range->data(), input.data());
    EXPECT_EQ(range->size(), 12u);

    // Eleven bytes end before 12, so the input is refused.
    const auto shorter = call_input(call, std::span(input).first(11));
    ASSERT_FALSE(shorter);
    EXPECT_EQ(shorter.error().display(), "host input is shorter than generated call range");

    call.inputs.clear();
    const auto empty = call_input(call, {});
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());
}

TEST(AssembleHostResult, CopiesTheSlicesAndRefusesOnesOutsideTheCollectedBytesOrTheResult) {
    package::HostCall call;
    // Collected bytes 4 to 5 and 0 to 1 are copied to the same result offsets. Bytes 2 and 3
    // belong to no slice and stay zero, giving {1, 2, 0, 0, 5, 6}.
    call.outputs = {{0, 0, 4, 2}, {0, 0, 0, 2}};
    const std::vector<u8> collected = {1, 2, 3, 4, 5, 6};
    const auto result = assemble_host_result(6, call, collected);
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ(*result, (std::vector<u8>{1, 2, 0, 0, 5, 6}));

    const struct {
        package::HostSlice slice;
        u64 size;
        const char* message;
    } cases[] = {
        {{0, 0, 4, 3}, 8, "host output slice at 4 of 3 bytes lies outside the 6 collected bytes"},
        {{0, 0, 4, 2}, 5, "host output slice at 4 of 2 bytes lies outside the 5-byte host result"},
        // Past both: the collected bytes are named.
        {{0, 0, 4, 3}, 5, "host output slice at 4 of 3 bytes lies outside the 6 collected bytes"},
        {{0, 0, ~u64{0}, 2},
         6,
         "host output slice at 18446744073709551615 of 2 bytes lies outside the 6 collected "
         "bytes"},
        {{0, 0, 0, 0}, ~u64{0}, "cannot allocate the 18446744073709551615-byte host result"},
    };
    // The collected bytes are checked before the result size, so a slice past both is reported
    // against the six collected bytes. A result of ~0 bytes fails at allocation, before any slice
    // is copied.
    for (const auto& c : cases) {
        call.outputs = {c.slice};
        const auto refused = assemble_host_result(c.size, call, collected);
        ASSERT_FALSE(refused) << c.message;
        EXPECT_EQ(refused.error().display(), c.message);
    }
}

}  // namespace
}  // namespace vuq::runtime
