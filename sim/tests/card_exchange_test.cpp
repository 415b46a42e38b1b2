// A host phase through the whole card: loaded by the bootloader protocol, its
// marks acknowledged through the port, and its host packets served from the
// session's attached pages, never from a detached one.

#include "card_test_support.hpp"

namespace vuq::sim::testing {
namespace {

constexpr u32 kBitmap = 0x50000;
constexpr u32 kHeaders = 0x50008;
constexpr u32 kStaging = 0x50180;
constexpr u32 kPayload = 0x60000;
constexpr u32 kPages = 3;  // data pages 0 and 1, command page 2

u32 send(u32 words, u32 address) {
    return 0x78000000 | (words - 1) << 21 | (address / 4) << 3 | 3;
}
u32 put(u32 special, u32 reg) {
    return 0x43008000 | reg << 20 | special;
}
constexpr u32 kSync0 = 0x41800000;
constexpr u32 kSync1 = 0x41800001;
constexpr u32 kSync15 = 0x4180000F;
constexpr u32 kSans1 = 0x40C00001;
constexpr u32 kDelay1 = 0x40A00001;

std::vector<u32> completion() {
    return {words::kSync3, words::setzi(0, kCompletionWord), words::setzi(1, 1), words::st32(1, 0),
            words::kTrap0};
}

// Tile 0 is its own requester and target in one host phase: host mode on its
// port, the open point with the request, the packets of `body`, the drain,
// the close point.
std::vector<u32> requester(u32 credits, const std::vector<u32>& body) {
    std::vector<u32> p{words::kSync3, words::kSync7,   words::setzi(8, 1536),
                       put(0xA0, 8),  kSync15,         words::setzi(8, credits),
                       put(0xA6, 8),  send(2, kBitmap)};
    p.insert(p.end(), body.begin(), body.end());
    p.insert(p.end(), {kSync0, words::kSync7, words::setzi(8, 1600), put(0xA0, 8)});
    const auto tail = completion();
    p.insert(p.end(), tail.begin(), tail.end());
    return p;
}

// Every other tile passes the phase.
std::vector<u32> follower() {
    std::vector<u32> p{words::kSync3, words::kSync7, kSans1, kSync1};
    const auto tail = completion();
    p.insert(p.end(), tail.begin(), tail.end());
    return p;
}

class CardExchangeTest : public CardTest {
  protected:
    // Loads the phase on tiles 0..63 with the packet words of tile 0 in its
    // slots, and starts the session.
    void run_up_to_the_call(const std::vector<u32>& program, const std::vector<u32>& packets,
                            const std::vector<std::pair<u32, u32>>& memory = {}) {
        open_card("latency=zero");
        configure();
        install_bootloader(64);
        HostPages transport(4096 + 64 * 1024);
        begin_loading(transport);
        std::vector<std::pair<u32, std::vector<u8>>> images{{0, program_bytes(program)}};
        for (u32 tile = 1; tile < 64; ++tile)
            images.emplace_back(tile, program_bytes(follower()));
        frame_batch(transport, images);
        ASSERT_TRUE(ring_gs1(1));
        ASSERT_TRUE(send_sentinel(transport));
        ASSERT_TRUE(ring_gs1(1));
        end_loading();
        // The request names target index 0: tile 0 itself.
        ASSERT_TRUE(card().write_sram(0, kBitmap, 1));
        ASSERT_TRUE(card().write_sram(0, kBitmap + 4, 0));
        for (usize i = 0; i < packets.size(); ++i)
            ASSERT_TRUE(card().write_sram(0, kHeaders + 4 * static_cast<u32>(i), packets[i]));
        for (const auto& [address, word] : memory)
            ASSERT_TRUE(card().write_sram(0, address, word));
        for (u32 i = 0; i < 2 * 4096; ++i)
            arena_.data()[i] = static_cast<u8>(i * 7 + 1);
        ASSERT_TRUE(start_session(arena_, kPages));
    }

    std::vector<u8> arena_bytes() const { return {arena_.data(), arena_.data() + arena_.size()}; }

    HostPages arena_{kPages * 4096};
};

TEST_F(CardExchangeTest, HostToTileDataComesFromTheAttachedPage) {
    // One Long read of 64 bytes from host offset 0x1040 (page 1) into the staging buffer.
    const u32 header0 = 0xEC000200 | (kStaging - 0x50000) / 32;
    const u32 header1 = (0x1040 / 64) << 4 | 1;
    run_up_to_the_call(requester(16, {send(2, kHeaders)}), {header0, header1});
    ASSERT_TRUE(acknowledge());  // the open point: the phase runs
    for (u32 i = 0; i < 64; i += 4) {
        u32 expected = 0;
        for (u32 b = 0; b < 4; ++b)
            expected |= u32{arena_.data()[0x1040 + i + b]} << (8 * b);
        EXPECT_EQ(card().read_sram(0, kStaging + i), expected) << i;
    }
    store(kGs2, 1);  // the final acknowledgement: the close point, then completion
    EXPECT_TRUE(wait_for(debug_register(0, 0), 3, 3, std::chrono::seconds(1)));
    EXPECT_EQ(card().gs2_consumptions(), 3u);
    EXPECT_TRUE(card().journal().empty());
    EXPECT_TRUE(card().engine().check_failures().empty());
    detach_pages(kPages);
}

TEST_F(CardExchangeTest, TileToHostDataLandsInTheAttachedPageAtTheClosePoint) {
    std::vector<std::pair<u32, u32>> payload;
    for (u32 i = 0; i < 4; ++i)
        payload.emplace_back(kPayload + 4 * i, 0xC0DE0000 | i);
    // A Short write of 16 bytes to host offset 0x1100, then the closing zero-byte read.
    const std::vector<u32> packets{0x80000000, (0x1100 / 4) << 4 | 4,
                                   0xCC000200 | (0x50160 - 0x50000) / 32, 0};
    run_up_to_the_call(
        requester(1, {send(2, kHeaders), send(4, kPayload), kDelay1, send(2, kHeaders + 8)}),
        packets, payload);
    const auto before = arena_bytes();
    ASSERT_TRUE(acknowledge());
    EXPECT_EQ(arena_bytes(), before);  // nothing lands before the close point
    store(kGs2, 1);
    EXPECT_TRUE(wait_for(debug_register(0, 0), 3, 3, std::chrono::seconds(1)));
    for (u32 i = 0; i < 4; ++i) {
        u32 word = 0;
        for (u32 b = 0; b < 4; ++b)
            word |= u32{arena_.data()[0x1100 + 4 * i + b]} << (8 * b);
        EXPECT_EQ(word, 0xC0DE0000 | i);
    }
    EXPECT_TRUE(card().journal().empty());
    detach_pages(kPages);
}

TEST_F(CardExchangeTest, ADetachedPageIsNeverRead) {
    const u32 header0 = 0xEC000200 | (kStaging - 0x50000) / 32;
    const u32 header1 = (0x1040 / 64) << 4 | 1;
    run_up_to_the_call(requester(16, {send(2, kHeaders)}), {header0, header1});
    ASSERT_EQ(ioctl(kDetachBuffer, 1), 0);
    const auto staged = card().read_sram(0, kStaging);
    ASSERT_TRUE(acknowledge());
    EXPECT_EQ(card().read_sram(0, kStaging), staged);
    // The transfer never completes: the close point is not reached.
    store(kGs2, 1);
    load(kGs2);
    EXPECT_FALSE(wait_for(kGs2, 0xFFFF, 0));
    EXPECT_EQ(journal_codes(), std::vector<JournalCode>{JournalCode::J6});
    detach_pages(kPages);
}

}  // namespace
}  // namespace vuq::sim::testing
