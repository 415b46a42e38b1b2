// Host memory as the tile engine's host exchange reaches it: attachment pages
// by host offset, bounds, nothing after detach, and the data faults.

#include "card_test_support.hpp"
#include "vuq/support/le.hpp"

namespace vuq::sim::testing {
namespace {

// Checks HostMemory, which finds host pages by offset: offset / 4096 picks the attachment and the
// rest picks a byte in it. Each access must lie wholly inside one live attachment's size; a
// refusal is journalled as J6, as is a read before the first call in strict mode.
class CardHostMemoryTest : public CardTest {
  protected:
    void attach_pages(std::string_view options) {
        open_card(options);
        store(kHostAttachControl, 0x800);
        // Byte b of page i holds (i * 16 + b) mod 256, so page 0's bytes equal their offsets mod
        // 256 and page 1 starts at 16.
        for (u32 i = 0; i < 3; ++i) {
            for (u32 b = 0; b < 4096; ++b)
                arena_.data()[4096 * i + b] = static_cast<u8>(i * 16 + b);
        }
        // Page 2 is attached with only 100 bytes.
        ASSERT_EQ(attach(0, arena_.data(), 4096), 0);
        ASSERT_EQ(attach(1, arena_.data() + 4096, 4096), 0);
        ASSERT_EQ(attach(2, arena_.data() + 8192, 100), 0);
    }
    HostMemory& memory() { return card().host_memory(); }

    HostPages arena_{4 * 4096};
};

TEST_F(CardHostMemoryTest, OffsetsNameAttachmentPages) {
    attach_pages("strict=0");
    std::array<u8, 8> bytes{};
    ASSERT_TRUE(memory().read(4096 + 8, bytes));
    EXPECT_EQ(bytes[0], 16 + 8);
    // Offset 4096 + 4092 is the last word of page 1, arena bytes 8188 to 8191; the last two
    // arguments are the sending tile and its address, which the data faults match on.
    EXPECT_TRUE(memory().write(4096 + 4092, 0xCAFEF00D, 3, 0xA0000));
    EXPECT_EQ(load_le32({arena_.data(), arena_.size()}, 8188), 0xCAFEF00Du);
    EXPECT_TRUE(card().journal().empty());
}

TEST_F(CardHostMemoryTest, AccessesOutsideALiveAttachmentAreRefused) {
    attach_pages("strict=0");
    std::array<u8, 8> bytes{};
    const std::vector<u8> before(arena_.data(), arena_.data() + arena_.size());
    struct Case {
        u64 read_offset;  // of 8 bytes
        u64 write_offset;
        const char* what;
    };
    for (const Case& c : {
             // 4092 + 8 and 4094 + 4 run past page 0, 96 + 8 and 100 + 4 run past page 2's 100
             // bytes, and 1 << 44 gives page index 1 << 32.
             Case{4092, 4094, "crosses a page"},
             Case{8192 + 96, 8192 + 100, "past the attachment's size"},
             Case{3 * 4096, 3 * 4096, "never attached"},
             Case{u64{1} << 44, u64{1} << 44, "an index beyond 32 bits"},
         }) {
        SCOPED_TRACE(c.what);
        EXPECT_FALSE(memory().read(c.read_offset, bytes));
        EXPECT_FALSE(memory().write(c.write_offset, 1, 0, 0xA0000));
    }
    ASSERT_EQ(ioctl(kDetachBuffer, 1), 0);
    EXPECT_FALSE(memory().read(4096, bytes));
    EXPECT_FALSE(memory().write(4096, 1, 0, 0xA0000));
    ASSERT_EQ(ioctl(kDetachAll, 0), 0);
    EXPECT_FALSE(memory().write(0, 1, 0, 0xA0000));
    EXPECT_EQ(std::vector<u8>(arena_.data(), arena_.data() + arena_.size()), before);
    // Eleven refusals: two for each of the four cases, two after page 1 is detached, and one after
    // all are detached.
    EXPECT_EQ(journal_codes(), std::vector<JournalCode>(11, JournalCode::J6));
}

TEST_F(CardHostMemoryTest, HostReadsBeforeTheFirstCallAreJournalledInStrictMode) {
    attach_pages({});
    std::array<u8, 4> bytes{};
    EXPECT_TRUE(memory().read(0, bytes));
    EXPECT_EQ(journal_codes(), std::vector<JournalCode>{JournalCode::J6});
    EXPECT_EQ(ioctl(kDetachAll, 0), 0);
}

TEST_F(CardHostMemoryTest, DataFaults) {
    attach_pages(
        "strict=0&fault=d2h-flip:3:0xa0004:0xff&fault=d2h-drop:4&fault=h2d-flip:0x1008:0x80000000");
    // Tile-to-host: only tile 3's word from 0xa0004 is changed, once.
    EXPECT_TRUE(memory().write(0, 0x11, 3, 0xA0000));
    EXPECT_TRUE(memory().write(4, 0x11, 3, 0xA0004));
    EXPECT_TRUE(memory().write(8, 0x11, 3, 0xA0004));
    EXPECT_TRUE(memory().write(12, 0x11, 4, 0xA0004));  // dropped
    EXPECT_TRUE(memory().write(16, 0x11, 4, 0xA0008));  // every word of the tile
    const std::span<const u8> host{arena_.data(), arena_.size()};
    EXPECT_EQ(load_le32(host, 0), 0x11u);
    // 0x11 ^ 0xFF; the next write from the same tile and address, at offset 8, is left as sent.
    EXPECT_EQ(load_le32(host, 4), 0xEEu);
    EXPECT_EQ(load_le32(host, 8), 0x11u);
    // Tile 4's writes are dropped, so offsets 12 and 16 keep the fill pattern's bytes 12 to 15 and
    // 16 to 19.
    EXPECT_EQ(load_le32(host, 12), 0x0F0E0D0Cu);
    EXPECT_EQ(load_le32(host, 16), 0x13121110u);
    // Host-to-tile: the word at host offset 0x1008 arrives with its top bit flipped.
    std::array<u8, 16> bytes{};
    ASSERT_TRUE(memory().read(0x1000, bytes));
    EXPECT_EQ(load_le32(bytes, 8), load_le32(host, 0x1008) ^ 0x80000000);
    EXPECT_EQ(load_le32(bytes, 4), load_le32(host, 0x1004));
    // A second read of the same range comes back without the flip.
    ASSERT_TRUE(memory().read(0x1000, bytes));
    EXPECT_EQ(load_le32(bytes, 8), load_le32(host, 0x1008));
    EXPECT_EQ(ioctl(kDetachAll, 0), 0);
}

}  // namespace
}  // namespace vuq::sim::testing
