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

// Sends `count` words from byte address `address` in direction 3.
u32 send(u32 count, u32 address) {
    return words::send(count, 3, address / 4);
}

// Tile 0 is its own requester and target in one host phase: host mode on its
// port, the open point with the request, the packets of `body`, the drain,
// the close point.
std::vector<u32> requester(u32 credits, const std::vector<u32>& body) {
    std::vector<u32> p{words::sync(3),      words::sync(7),  words::setzi(8, 1536),
                       words::put(0xA0, 8), words::sync(15), words::setzi(8, credits),
                       words::put(0xA6, 8), send(2, kBitmap)};
    p.insert(p.end(), body.begin(), body.end());
    p.insert(p.end(), {words::sync(0), words::sync(7), words::setzi(8, 1600), words::put(0xA0, 8)});
    const auto tail = completion_program();
    p.insert(p.end(), tail.begin(), tail.end());
    return p;
}

// Every other tile passes the phase.
std::vector<u32> follower() {
    std::vector<u32> p{words::sync(3), words::sync(7), words::sans(1), words::sync(1)};
    const auto tail = completion_program();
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
        Images images = batch_of(words_to_le_bytes(follower()));
        images[0].second = words_to_le_bytes(program);
        ASSERT_NO_FATAL_FAILURE(load_batches({images}));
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
    run_up_to_the_call(requester(1, {send(2, kHeaders), send(4, kPayload), words::delay(1),
                                     send(2, kHeaders + 8)}),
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
