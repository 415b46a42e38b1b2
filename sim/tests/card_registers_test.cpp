// The register window: plain storage, the autoloader with its busy time and
// its malformed commands, the HSP marks and their faults, the debug blocks of
// absent tiles.

#include "card_test_support.hpp"

namespace vuq::sim::testing {
namespace {

using std::chrono::microseconds;

using CardRegistersTest = CardTest;

// Each listed offset returns what was stored; XOR with a fixed pattern makes every value differ.
// kAutoloaderData is the exception and reads 0 after a store.
TEST_F(CardRegistersTest, PlainStorageKeepsWhatIsWritten) {
    open_card();
    for (u32 offset : {0x0u, 0x1000u, 0x2000u, 0x3044u, 0x5404u, 0x1D404u, 0x2FFFCu, 0x46FFCu}) {
        store(offset, offset ^ 0xA5A5A5A5);
        EXPECT_EQ(load(offset), offset ^ 0xA5A5A5A5) << std::hex << offset;
    }
    store(kAutoloaderData, 5);
    EXPECT_EQ(load(kAutoloaderData), 0u);
}

TEST_F(CardRegistersTest, DebugBlocksOfAbsentTilesReadAsNoSuchTile) {
    open_card();
    const u32 absent = 1472;
    // Tile 1472 has no debug block: word 0 reads 0 and word 8 reads 6. A write is dropped and
    // journals one J9. Tile 5119 reads the same way.
    EXPECT_EQ(load(debug_register(absent, 0)), 0u);
    EXPECT_EQ(load(debug_register(absent, 8)), 0x6u);
    EXPECT_EQ(load(debug_register(5119, 8)), 0x6u);
    store(debug_register(absent, 1), 1);
    EXPECT_EQ(load(debug_register(absent, 1)), 0u);
    EXPECT_EQ(journal_codes(), std::vector<JournalCode>{JournalCode::J9});
}

// The first load command keeps the autoloader busy for 250 to 400 µs of virtual time. After the
// broadcast, tiles 0 and 63 hold the bootloader at 0x4c000, with context 0 in state 1 and its PC
// there. Tile 64 lies outside the 64 broadcast tiles and keeps the poison fill.
TEST_F(CardRegistersTest, LoadAndBroadcastInstallTheBootloaderAfterABusyTime) {
    open_card();
    configure();
    stream_bootloader(1);
    load_command(1);
    const auto first = wait_for(kAutoloaderControl, 0x100, 0);
    ASSERT_TRUE(first.has_value());
    EXPECT_GE(*first, microseconds(250));
    EXPECT_LT(*first, microseconds(400));
    broadcast_command(1, 64);
    EXPECT_TRUE(busy());
    ASSERT_TRUE(wait_for(kAutoloaderControl, 0x100, 0).has_value());
    // Bit 31 is the error bit that the malformed commands below leave set; after a good broadcast
    // it is clear.
    EXPECT_EQ(load(kAutoloaderControl) & 0x80000000, 0u);
    for (u32 tile : {0u, 63u}) {
        EXPECT_EQ(card().context_state(tile, 0), 1u);
        EXPECT_EQ(card().read_sram(tile, 0x4c000), 0x41800003u);
        EXPECT_EQ(card().read_sram(tile, 0x4c008), 0x43A00000u);
        EXPECT_EQ(card().read_sram(tile, 0x4c3FC), 0u);
        EXPECT_EQ(card().engine().context(tile, 0).pc, 0x4c000u);
    }
    EXPECT_EQ(card().context_state(64, 0), 0u);
    EXPECT_EQ(card().read_sram(64, 0x4c000), kPoisonFill);
    EXPECT_TRUE(card().journal().empty());
}

// With latency=zero each command has completed before busy() is read, here for a broadcast to 1472
// tiles.
TEST_F(CardRegistersTest, ZeroLatencyAnswersAtOnce) {
    open_card("latency=zero");
    configure();
    stream_bootloader(4);
    load_command(4);
    EXPECT_FALSE(busy());
    broadcast_command(4, 1472);
    EXPECT_FALSE(busy());
    EXPECT_EQ(card().context_state(1471, 0), 1u);
}

// Every malformed command leaves the control register reading 0x80000100 (busy plus the error
// bit), still busy after 3 s, and journals exactly one J2. Writing 0 to the control register
// clears it.
TEST_F(CardRegistersTest, MalformedAutoloaderCommandsStayBusyWithTheErrorBit) {
    struct Case {
        const char* what;
        std::function<void()> commands;
    };
    const std::vector<Case> cases{
        {"stream of 1025 words", [this] { stream_bootloader(4, 1); }},
        {"kib 0",
         [this] {
             stream_bootloader(1);
             load_command(0);
         }},
        {"kib 5",
         [this] {
             stream_bootloader(1);
             load_command(5);
         }},
        {"stream shorter than the descriptor",
         [this] {
             stream_bootloader(1);
             load_command(2);
         }},
        {"load pointer",
         [this] {
             stream_bootloader(1);
             store(kAutoloaderDescriptor, 0x2000400);
             store(kAutoloaderControl, 0x0010013E);
         }},
        {"stray descriptor bits",
         [this] {
             stream_bootloader(1);
             store(kAutoloaderDescriptor, 0x2000401);
             store(kAutoloaderControl, 0x0010013F);
         }},
        {"broadcast without load",
         [this] {
             stream_bootloader(1);
             broadcast_command(1, 64);
         }},
        {"broadcast descriptor of another size",
         [this] {
             stream_bootloader(1);
             load_command(1);
             broadcast_command(2, 64);
         }},
        {"broadcast to 2048 tiles",
         [this] {
             stream_bootloader(1);
             load_command(1);
             broadcast_command(1, 2048);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        open_card("latency=zero");
        configure();
        c.commands();
        // The "stream" cases only send a stream, so a load command follows to trip the check.
        if (std::string_view(c.what).starts_with("stream"))
            load_command(4);
        EXPECT_EQ(load(kAutoloaderControl), 0x80000100u);
        sleep(std::chrono::seconds(3));
        EXPECT_TRUE(busy());
        EXPECT_EQ(journal_codes(), std::vector<JournalCode>{JournalCode::J2});
        // A reset of the autoloader clears it.
        store(kAutoloaderControl, 0);
        EXPECT_EQ(load(kAutoloaderControl), 0u);
        card().clear_journal();
        close_card();
    }
}

// autoloader-stuck:2 holds the second command, the broadcast. The load completes, but control
// stays at 0x100 (busy, no error bit) after 3 s, and the fault adds no journal entry.
TEST_F(CardRegistersTest, AutoloaderStuckFaultHoldsTheNamedCommand) {
    open_card("latency=zero&fault=autoloader-stuck:2");
    configure();
    stream_bootloader(1);
    load_command(1);
    EXPECT_FALSE(busy());
    broadcast_command(1, 64);
    sleep(std::chrono::seconds(3));
    EXPECT_EQ(load(kAutoloaderControl), 0x100u);
    EXPECT_TRUE(card().journal().empty());
}

// Without configure() both commands still complete, but one J4 is journalled.
TEST_F(CardRegistersTest, AnUnconfiguredCardIsJournalledAtTheFirstCommand) {
    open_card("latency=zero");
    stream_bootloader(1);
    load_command(1);
    EXPECT_FALSE(busy());
    broadcast_command(1, 64);
    EXPECT_FALSE(busy());
    EXPECT_EQ(journal_codes(), std::vector<JournalCode>{JournalCode::J4});
}

// kGs2 keeps 16 bits, so 0x10001 reads 1. With no consumer the mark stays set through 20 s.
// Writing 2 while 1 is still set journals an overrun, and writing 0 journals a withdrawal.
TEST_F(CardRegistersTest, MarksWithNoConsumerStaySetAndOverrunsAreJournalled) {
    open_card();
    configure();
    store(kGs2, 0x10001);
    EXPECT_EQ(load(kGs2), 1u);  // 16 bits, no upper half
    sleep(std::chrono::seconds(20));
    EXPECT_EQ(load(kGs2), 1u);
    store(kGs2, 2);
    store(kGs2, 0);
    EXPECT_EQ(load(kGs2), 0u);
    const auto journal = card().journal();
    ASSERT_EQ(journal.size(), 2u);
    EXPECT_NE(journal[0].message.find("mark overrun"), std::string::npos);
    EXPECT_NE(journal[1].message.find("mark withdrawn"), std::string::npos);
}

// After the first fault, the next clear of kGs1 reads back 1, but only once. The second fault puts
// 0x8000 in kGs2's upper half, so a stored 0 reads 0x80000000 on every load.
TEST_F(CardRegistersTest, MarkFaultsChangeWhatTheHostReads) {
    open_card("fault=mark-stuck:0x302c:1&fault=mark-upper:0x3030:0x8000");
    store(kGs1, 0);
    EXPECT_EQ(load(kGs1), 1u);
    store(kGs1, 0);
    EXPECT_EQ(load(kGs1), 0u);  // once
    store(kGs2, 0);
    EXPECT_EQ(load(kGs2), 0x80000000u);
    EXPECT_EQ(load(kGs2), 0x80000000u);
}

}  // namespace
}  // namespace vuq::sim::testing
