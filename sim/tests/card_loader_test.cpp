// The bootloader protocol as the card serves it: batches of framed images in
// the transport, the rules a frame must keep, the execute sentinel that starts
// the tiles and the final mark that the initial barrier answers.

#include "card_test_support.hpp"

namespace vuq::sim::testing {
namespace {

using std::chrono::microseconds;

class CardLoaderTest : public CardTest {
  protected:
    void SetUp() override {
        CardTest::SetUp();
        image_ = words_to_le_bytes(runtime_program(1));
    }

    // Opens a configured card with the bootloader on tiles 0..63 and the
    // transport attached and guarded.
    void prepare(std::string_view options = {}) {
        open_card(options);
        configure();
        install_bootloader(64);
        begin_loading(transport_);
    }

    std::vector<u8> image_;
    HostPages transport_{4096 + 64 * 1024 + 4096};
};

TEST_F(CardLoaderTest, ABatchWritesEveryImageAndIsAnsweredAfterItsLatency) {
    prepare();
    frame_batch(transport_, batch_of(image_));
    store(kGs1, 1);
    EXPECT_EQ(load(kGs1), 1u);  // the write's own read-back still sees the mark
    const auto took = wait_for(kGs1, 0xFFFF, 0);
    ASSERT_TRUE(took.has_value());
    EXPECT_GE(*took, microseconds(195));
    EXPECT_LT(*took, microseconds(400));
    for (u32 tile : {0u, 37u, 63u}) {
        EXPECT_EQ(card().read_sram(tile, 0x4c010), words::sync(3));
        EXPECT_EQ(card().read_sram(tile, 0x4c014), words::sync(7));
        // The first 16 bytes keep the bootloader.
        EXPECT_EQ(card().read_sram(tile, 0x4c000), 0x41800003u);
        EXPECT_EQ(card().context_state(tile, 0), 1u);
    }
    EXPECT_TRUE(card().journal().empty());
}

TEST_F(CardLoaderTest, TheSentinelStartsTheTilesAndTheInitialBarrierAnswersTheFinalMark) {
    prepare();
    frame_batch(transport_, batch_of(image_));
    ASSERT_TRUE(ring_gs1(1));
    ASSERT_TRUE(send_sentinel(transport_));
    EXPECT_EQ(card().engine().barrier_generations(), 1u);
    // Every tile waits at host point 0, its PC on the sync.
    EXPECT_EQ(card().engine().context(0, 0).pc, 0x4c014u);
    ASSERT_TRUE(ring_gs1(1));
    end_loading();
    EXPECT_TRUE(card().journal().empty());
}

TEST_F(CardLoaderTest, FrameRuleViolationsLeaveTheBatchUnservedAndWriteNothing) {
    struct Case {
        const char* rule;
        std::function<void(std::span<u8>)> spoil;
    };
    const u64 slot1 = 4096 + 1024;  // each image is one frame
    const std::vector<Case> cases{
        {"offset inside the slot table", [](std::span<u8> t) { store_le32(t, 8 * 5, 1024); }},
        {"offset not frame aligned",
         [](std::span<u8> t) { store_le32(t, 8 * 5, 4096 + 5 * 1024 + 4); }},
        {"no frames", [](std::span<u8> t) { store_le32(t, 8 * 5 + 4, 0); }},
        {"frames past the transport", [](std::span<u8> t) { store_le32(t, 8 * 63 + 4, 10); }},
        {"frame index", [=](std::span<u8> t) { store_le32(t, slot1, 1); }},
        {"flags", [=](std::span<u8> t) { store_le32(t, slot1 + 8, 0); }},
        {"bytes 12..15", [=](std::span<u8> t) { t[slot1 + 13] = 1; }},
        {"tail", [=](std::span<u8> t) { t[slot1 + 1020] = 0xFE; }},
        {"tile without bootloader", [=](std::span<u8> t) { store_le32(t, slot1 + 4, 64); }},
        {"tile twice", [=](std::span<u8> t) { store_le32(t, slot1 + 4, 0); }},
    };
    prepare();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rule);
        frame_batch(transport_, batch_of(image_));
        c.spoil(transport_.bytes());
        store(kGs1, 1);
        sleep(std::chrono::seconds(1));
        EXPECT_EQ(load(kGs1), 1u);
        EXPECT_EQ(journal_codes(), std::vector<JournalCode>{JournalCode::J5});
        EXPECT_EQ(card().read_sram(0, 0x4c010), 0u);  // the bootloader's padding
        card().clear_journal();
        store(kGs1, 0);  // withdraw it (journalled), then start over
        card().clear_journal();
    }
    // The same batch, unspoilt, is served.
    frame_batch(transport_, batch_of(image_));
    EXPECT_TRUE(ring_gs1(1));
}

TEST_F(CardLoaderTest, PayloadPastTheEndOfTileMemoryMustBeZero) {
    prepare();
    // 645 frames reach 0xE8370; a byte past 0xE8000 in the last frame is refused.
    HostPages big(4096 + 64 * 645 * 1024);
    ASSERT_EQ(ioctl(kDetachBuffer, 0), 0);
    store(kHostAttachControl, 0x800);
    ASSERT_EQ(attach(0, big.data(), static_cast<u32>(big.size())), 0);
    Images images = batch_of(std::vector<u8>(638'960, 0x11));
    frame_batch(big, images);
    EXPECT_TRUE(ring_gs1(1));
    EXPECT_EQ(card().read_sram(63, 0xE7FFC), 0x11111111u);
    EXPECT_TRUE(card().journal().empty());

    ASSERT_EQ(ioctl(kDetachBuffer, 0), 0);
    reset_card();  // a fresh load
    card().clear_journal();
    configure();
    install_bootloader(64);
    begin_loading(big);
    images[3].second.push_back(0x22);  // byte 638,960 lands at 0xE8000
    frame_batch(big, images);
    store(kGs1, 1);
    EXPECT_FALSE(wait_for(kGs1, 0xFFFF, 0, std::chrono::seconds(1)));
    EXPECT_EQ(journal_codes(), std::vector<JournalCode>{JournalCode::J5});
    EXPECT_EQ(ioctl(kDetachAll, 0), 0);
}

TEST_F(CardLoaderTest, TheSentinelWaitsForEveryTile) {
    prepare();
    store(kCcsr, 0x403);  // the guard broken too
    EXPECT_FALSE(send_sentinel(transport_));
    const auto codes = journal_codes();
    EXPECT_NE(std::find(codes.begin(), codes.end(), JournalCode::J5), codes.end());
    EXPECT_NE(std::find(codes.begin(), codes.end(), JournalCode::J7), codes.end());
    EXPECT_EQ(card().context_state(0, 0), 1u);
    EXPECT_EQ(card().engine().context(0, 0).pc, 0x4c000u);
}

TEST_F(CardLoaderTest, ADoorbellWithNoBootloaderIsNeverAnswered) {
    open_card();
    configure();
    EXPECT_FALSE(ring_gs1(1));
}

TEST_F(CardLoaderTest, BatchAndSentinelFaults) {
    for (const char* fault : {"batch-stuck:0", "sentinel-stuck", "initial-sync-stuck"}) {
        SCOPED_TRACE(fault);
        prepare(std::string("fault=") + fault);
        frame_batch(transport_, batch_of(image_));
        const bool batch_answered = ring_gs1(1);
        EXPECT_EQ(batch_answered, std::string_view(fault) != "batch-stuck:0");
        if (batch_answered) {
            const bool sentinel_answered = send_sentinel(transport_);
            EXPECT_EQ(sentinel_answered, std::string_view(fault) != "sentinel-stuck");
            if (sentinel_answered) {
                EXPECT_FALSE(ring_gs1(1));
            }
        }
        EXPECT_EQ(ioctl(kDetachAll, 0), 0);
        card().clear_journal();
        close_card();
    }
}

TEST_F(CardLoaderTest, Gs1RaiseShowsInTheWaitBeforeTheSentinel) {
    prepare("fault=gs1-raise:7");
    frame_batch(transport_, batch_of(image_));
    ASSERT_TRUE(ring_gs1(1));
    std::fill(transport_.data(), transport_.data() + transport_.size(), 0xFF);
    EXPECT_EQ(load(kGs1), 7u);
    EXPECT_FALSE(wait_for(kGs1, 0xFFFF, 0));
    EXPECT_EQ(ioctl(kDetachAll, 0), 0);
}

}  // namespace
}  // namespace vuq::sim::testing
