// The host marks as the tiles consume them: the startup rendezvous, the
// acknowledgements of a run's phases and the final one, completion, the
// faults on that road, and the auto policy for runs without tiles.

#include "card_test_support.hpp"

namespace vuq::sim::testing {
namespace {

using std::chrono::microseconds;

constexpr u32 kPhases = 2;  // n transfers: 2n - 1 call acknowledgements
constexpr u32 kPages = 3;

class CardSessionTest : public CardTest {
  protected:
    void load_card(std::string_view options = {}) {
        open_card(options);
        configure();
        load_program(runtime_program(kPhases));
    }
    // Acknowledges the 2·kPhases − 1 = 3 call points in turn and stops at the first one left
    // unanswered.
    bool call() {
        for (u32 j = 0; j < 2 * kPhases - 1; ++j) {
            if (!acknowledge())
                return false;
        }
        return true;
    }
    // The completion checks' final acknowledgement: GS2 := 1, then whether
    // tile 0 reaches its trap within a second.
    bool finish() {
        store(kGs2, 1);
        load(kGs2);
        // Tile 0's debug word 0, masked with 3, reading 3 is taken as the trap.
        return wait_for(debug_register(0, 0), 3, 3, std::chrono::seconds(1)).has_value();
    }
    void release() { detach_pages(kPages); }

    HostPages arena_{kPages * 4096};
};

// The startup consumes one GS2 mark and clears GS1. The call and finish add 2·kPhases more, for 5
// in all. Tile 0 ends with completion word 1, tile 63 ends in state 3, tile 1471 stays in state 0,
// and GS2 ends clear.
TEST_F(CardSessionTest, ARunConsumesOneMarkPerHostPointAndCompletes) {
    load_card();
    ASSERT_TRUE(start_session(arena_, kPages));
    EXPECT_EQ(card().gs2_consumptions(), 1u);
    EXPECT_EQ(load(kGs1), 0u);  // the startup mark went with host point 0
    ASSERT_TRUE(call());
    EXPECT_EQ(state(0, 0), 1u);
    ASSERT_TRUE(finish());
    EXPECT_EQ(card().gs2_consumptions(), 2u * kPhases + 1);
    EXPECT_EQ(read_word(0, 0, kCompletionWord), 1u);
    EXPECT_EQ(state(1471, 0), 0u);
    EXPECT_EQ(state(63, 0), 3u);
    EXPECT_TRUE(wait_for(kGs2, 0xFFFFFFFF, 0, std::chrono::seconds(1)));
    release();
    close_card();
    EXPECT_TRUE(card().journal().empty());
    EXPECT_TRUE(card().engine().faults().empty());
}

// Once the startup mark is cleared, a store of 1 to GS2 still reads 1 right after and is cleared
// 50 to 300 µs of virtual time later.
TEST_F(CardSessionTest, AnAcknowledgementIsAnsweredAfterItsLatencyPlusDeviceTime) {
    load_card();
    ASSERT_TRUE(start_session(arena_, kPages));
    ASSERT_TRUE(wait_for(kGs2, 0xFFFF, 0));
    store(kGs2, 1);
    EXPECT_EQ(load(kGs2), 1u);
    const auto took = wait_for(kGs2, 0xFFFF, 0);
    ASSERT_TRUE(took);
    EXPECT_GE(*took, microseconds(50));
    EXPECT_LT(*took, microseconds(300));
    release();
}

// Everything runs on the virtual clock, so two identical rounds take the same number of
// nanoseconds.
TEST_F(CardSessionTest, TheSameCallsGiveTheSameAnswersAtTheSameTimes) {
    std::vector<i64> times;
    for (int round = 0; round < 2; ++round) {
        load_card();
        const Nanoseconds start = now();
        ASSERT_TRUE(start_session(arena_, kPages));
        ASSERT_TRUE(call());
        ASSERT_TRUE(finish());
        times.push_back((now() - start).count());
        release();
        close_card();
    }
    EXPECT_EQ(times[0], times[1]);
}

// gs2-stuck:k holds the k-th consumption, so exactly k happen and GS2 stays 1. k = 0 stops the
// startup, and k = 4 stops finish()'s final acknowledgement. The failed waits take under 10 s of
// wall time because they run on the virtual clock.
TEST_F(CardSessionTest, Gs2StuckHoldsTheNamedConsumption) {
    for (u32 k : {0u, 2u, 2 * kPhases}) {
        SCOPED_TRACE(k);
        load_card("fault=gs2-stuck:" + std::to_string(k));
        const auto wall = std::chrono::steady_clock::now();
        EXPECT_FALSE(start_session(arena_, kPages) && call() && finish());
        EXPECT_EQ(card().gs2_consumptions(), k);
        EXPECT_EQ(load(kGs2), 1u);
        EXPECT_LT(std::chrono::steady_clock::now() - wall, std::chrono::seconds(10));
        release();
        card().clear_journal();
        close_card();
    }
}

// With -1, GS2 reads 9 without any session having started. With 1, it reads 9 after consumption 1,
// and a wait for it to clear fails.
TEST_F(CardSessionTest, Gs2RaiseShowsInTheNextWait) {
    load_card("fault=gs2-raise:-1:9");
    store(kHostAttachControl, 0x800);
    store(kGs1, 1);
    EXPECT_EQ(load(kGs2), 9u);
    close_card();

    load_card("fault=gs2-raise:1:9");
    ASSERT_TRUE(start_session(arena_, kPages));
    ASSERT_TRUE(acknowledge());  // consumption 1, its clear seen
    EXPECT_EQ(load(kGs2), 9u);
    EXPECT_FALSE(wait_for(kGs2, 0xFFFF, 0));
    release();
}

// no-trap keeps tile 0 from trapping, so finish fails and tile 0 stays in state 1. A second GS2
// mark is then consumed only when gs2-auto is added. completion-word:N lets tile 0 trap with N as
// its completion word.
TEST_F(CardSessionTest, CompletionFaults) {
    struct Case {
        const char* fault;
        bool trap;
        std::optional<u32> word;
        bool second_ack_consumed;
    };
    for (const Case& c : {
             Case{"no-trap", false, std::nullopt, false},
             Case{"no-trap&fault=gs2-auto", false, std::nullopt, true},
             Case{"completion-word:0", true, 0u, false},
             Case{"completion-word:7", true, 7u, false},
         }) {
        SCOPED_TRACE(c.fault);
        load_card(std::string("fault=") + c.fault);
        ASSERT_TRUE(start_session(arena_, kPages));
        ASSERT_TRUE(call());
        EXPECT_EQ(finish(), c.trap);
        if (!c.trap) {
            EXPECT_EQ(load(kGs2), 0u);  // the close point took the first one
            store(kGs2, 1);
            load(kGs2);
            EXPECT_EQ(wait_for(kGs2, 0xFFFF, 0, std::chrono::seconds(1)).has_value(),
                      c.second_ack_consumed);
            EXPECT_EQ(state(0, 0), 1u);
        } else {
            EXPECT_EQ(read_word(0, 0, kCompletionWord), c.word);
        }
        release();
        card().clear_journal();
        close_card();
    }
}

// trap-at:3 leaves tile 0 in state 3 with its completion word still holding the poison fill.
TEST_F(CardSessionTest, TrapAtStopsTheCompletionTileWithoutItsWord) {
    load_card("fault=trap-at:3");  // the open of the last phase
    ASSERT_TRUE(start_session(arena_, kPages));
    ASSERT_TRUE(call());
    EXPECT_EQ(state(0, 0), 3u);
    EXPECT_EQ(read_word(0, 0, kCompletionWord), kPoisonFill);
    release();
}

// Tile 5's context 1 ends in state 3, so consumption 2 never comes. Both executed words return 0,
// and bits 4..7 of debug word 7 read 8.
TEST_F(CardSessionTest, WorkerExceptionHoldsTheNamedConsumption) {
    load_card("fault=worker-exception:5:1:8:2");
    ASSERT_TRUE(start_session(arena_, kPages));
    EXPECT_TRUE(acknowledge());   // consumption 1
    EXPECT_FALSE(acknowledge());  // consumption 2 never happens
    EXPECT_EQ(state(5, 1), 3u);
    EXPECT_EQ(execute(5, 1, 0x41000001), 0u);
    EXPECT_EQ(execute(5, 1, 0x43008070), 0u);
    EXPECT_EQ(load(debug_register(5, 7)) >> 4 & 0xF, 8u);
    release();
}

TEST_F(CardSessionTest, SramFlipChangesTheWordAtItsConsumption) {
    // Tile 7's word at 0xA0010 is untouched by the startup and changes to 0x1FF at consumption 1,
    // with the fault's low byte 0xff set in the 0x100 written here.
    load_card("latency=zero&fault=sram-flip:7:0xa0010:0xff:1");
    ASSERT_TRUE(card().write_sram(7, 0xA0010, 0x100));
    ASSERT_TRUE(start_session(arena_, kPages));
    EXPECT_EQ(card().read_sram(7, 0xA0010), 0x100u);
    ASSERT_TRUE(acknowledge());
    EXPECT_EQ(card().read_sram(7, 0xA0010), 0x1FFu);
    release();
}

// One batch of 64 tiles running the one-phase runtime, but for `tile`, which
// runs `program` instead.
Images runtime_batch_but(u32 tile, const std::vector<u32>& program) {
    // images is indexed by tile, and .second holds that tile's image bytes.
    Images images = batch_of(words_to_le_bytes(runtime_program(1)));
    images[tile].second = words_to_le_bytes(program);
    return images;
}

// Tile 9 runs only a sync instead of the runtime, so the GS1 mark rung after the sentinel is never
// answered and still reads 1.
TEST_F(CardSessionTest, ATileThatMissesTheInitialBarrierLeavesTheFinalMarkUnanswered) {
    open_card("latency=zero");
    configure();
    HostPages transport(4096 + 64 * 1024);
    // Tile 9 waits at a host point instead.
    ASSERT_NO_FATAL_FAILURE(start_tiles(transport, {runtime_batch_but(9, {words::sync(7)})}));
    EXPECT_FALSE(ring_gs1(1));
    EXPECT_EQ(load(kGs1), 1u);
    end_loading();
}

TEST_F(CardSessionTest, ARunawayTileSpendsTheBudgetAndLeavesTheMarkUnanswered) {
    // A budget of 100 000 instructions stops tile 5's endless loop. The loop journals J11 and
    // leaves tile 5 in state 1.
    EngineOptions options;
    options.instruction_budget = 100'000;
    card().set_engine_options(options);
    open_card("latency=zero");
    configure();
    HostPages transport(4096 + 64 * 1024);
    // Tile 5 runs setzi m0, 0x4c010; br m0: for ever.
    ASSERT_NO_FATAL_FAILURE(
        start_tiles(transport, {runtime_batch_but(5, {words::setzi(0, 0x4c010), words::br(0)})}));
    EXPECT_EQ(journal_codes(), std::vector<JournalCode>{JournalCode::J11});
    EXPECT_FALSE(ring_gs1(1));
    EXPECT_EQ(state(5, 0), 1u);
    end_loading();
}

// Under the auto policy the callback sees each consumption as a register and a number: GS1 0, then
// GS2 0 to 4. At GS2 number 2·kPhases it writes tile 0's completion word and forces its trap, so
// finish succeeds. The Tiles policy is restored afterwards.
TEST_F(CardSessionTest, TheAutoPolicyConsumesEveryMarkItself) {
    open_card();
    configure();
    std::vector<std::pair<u32, u64>> seen;
    card().set_hsp_policy(HspPolicy::Auto, [&](Card& c, const HspConsumption& consumption) {
        seen.emplace_back(consumption.reg, consumption.number);
        if (consumption.reg == kGs2 && consumption.number == 2 * kPhases) {
            c.write_sram(0, kCompletionWord, 1);
            c.engine().force_completion_trap(0);
        }
    });
    ASSERT_TRUE(start_session(arena_, kPages));
    ASSERT_TRUE(call());
    ASSERT_TRUE(finish());
    EXPECT_EQ(read_word(0, 0, kCompletionWord), 1u);
    std::vector<std::pair<u32, u64>> expected{{kGs1, 0}};
    for (u64 k = 0; k <= 2 * kPhases; ++k)
        expected.emplace_back(kGs2, k);
    EXPECT_EQ(seen, expected);
    card().set_hsp_policy(HspPolicy::Tiles);
    release();
    EXPECT_TRUE(card().journal().empty());
}

}  // namespace
}  // namespace vuq::sim::testing
