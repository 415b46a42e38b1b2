/*
 * Tests host transfers against fixed expected words: how a tile maps to its host hierarchy and
 * mux, the two-word headers for each packet form, how a transfer is cut into chunks, and whole
 * programs and wrapped operations. Each builder is called with its inputs inline and compared
 * either to literal words or to the result of another builder, so one builder's output often
 * becomes another test's expected value. Failures are compared by value with a shared host packet
 * error, or with a schedule error whose reason text shows which check failed first.
 */
#include "vuq/exchange/host_transfer.hpp"

#include <gtest/gtest.h>

#include "host_packets.hpp"

namespace vuq::exchange {
namespace {

// EXPECT_EQ compares a Result with this unexpected value, so an error case passes only when the
// kind matches, not merely on any failure.
const auto host_packet_error = std::unexpected(ExchangeError::host_packet());

// Dereferences chunks without a check, so each caller must ASSERT_TRUE the result before passing
// it in.
std::vector<u32> sizes(const Result<std::vector<HostTransferChunk>>& chunks) {
    std::vector<u32> out;
    for (const auto& c : *chunks)
        out.push_back(c.bytes);
    return out;
}

TEST(HostHierarchy, XreqTileSharesTheTargetsColumnGroup) {
    // For 66 and 1471 the mux below equals 1536 plus the first hierarchy field (0 and 61); tile
    // 4096 is rejected by both functions.
    EXPECT_EQ(host_hierarchy(66), (HostHierarchy{0, 66}));
    EXPECT_EQ(host_hierarchy(1471), (HostHierarchy{61, 1471}));
    EXPECT_EQ(host_hierarchy(4096), host_packet_error);
    EXPECT_EQ(host_mux_for_tile(5), 1541u);
    EXPECT_EQ(host_mux_for_tile(1471), 1597u);
    EXPECT_EQ(host_mux_for_tile(66), 1536u);
    EXPECT_EQ(host_mux_for_tile(4096), host_packet_error);
}

TEST(HostPackets, Headers) {
    struct Case {
        const char* name;
        Result<HostPacketHeader> got;
        HostPacketHeader expected;
    };
    // The 64- and 1024-byte cases differ only in the second header word; the window-end case
    // starts at 0x53C00, so its 1024 bytes end exactly at 0x54000.
    const Case cases[] = {
        {"to tile long", host_to_tile_packet(5, 0x50000, 0, 64), {0xEC028200, 0x80000001}},
        {"to tile 1024", host_to_tile_packet(5, 0x50000, 0, 1024), {0xEC028200, 0x80000000}},
        {"to tile short", host_to_tile_packet(4, 0x50020, 4, 4), {0xCC020201, 0x00000011}},
        {"to tile at window end",
         host_to_tile_packet(5, 0x53C00, 0, 1024),
         {0xEC0283E0, 0x80000000}},
        {"to host long", tile_to_host_packet(2, 0x1000, 256), {0xA0010000, 0x00000404}},
        {"to host short", tile_to_host_packet(3, 8, 8), {0x80018000, 0x80000022}},
        {"zero byte read", zero_byte_read_packet(5, 0x50160), {0xCC02820B, 0x80000000}},
    };
    for (const auto& c : cases) {
        // ASSERT_TRUE leaves the whole test at the first failed builder, so later cases are not
        // checked after one fails.
        ASSERT_TRUE(c.got) << c.name;
        EXPECT_EQ(*c.got, c.expected) << c.name;
    }
}

TEST(HostPackets, RejectUnencodableHeaders) {
    // Rejected in order: below the 0x50000 window, off a 32-byte step, at the window end, running
    // 0x20 past it, tile 4096, then to-host lengths of 62, 2 and 1088 bytes and a 64-byte read at
    // offset 32.
    const Result<HostPacketHeader> cases[] = {
        host_to_tile_packet(5, 0x4FFE0, 0, 64),
        host_to_tile_packet(5, 0x50010, 0, 64),
        host_to_tile_packet(5, 0x54000, 0, 64),
        // Starts inside the window but would run past its end.
        host_to_tile_packet(5, 0x53FE0, 0, 64),
        host_to_tile_packet(4096, 0x50000, 0, 64),
        tile_to_host_packet(2, 0, 62),
        tile_to_host_packet(2, 0, 2),
        tile_to_host_packet(2, 0, 1088),
        tile_to_host_packet(2, 32, 64),
        // Short offsets must stay below 0x20000000 to fit word1.
        tile_to_host_packet(2, 0x20000000, 4),
        zero_byte_read_packet(5, 0x50004),
    };
    // The index in the message tells which case failed, since the cases have no names.
    for (usize i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(cases[i], host_packet_error) << i;
    // 0x1FFFFFFC is the largest 4-byte-aligned short offset below 0x20000000, so it is the last
    // one accepted.
    EXPECT_TRUE(tile_to_host_packet(2, 0x1FFFFFFC, 4));
}

TEST(HostTransferPlan, ChunksFollowPagesAndAlignment) {
    struct Case {
        const char* name;
        Result<std::vector<HostTransferChunk>> got;
        std::vector<u32> bytes;
    };
    // Worked sizes: 5000 = 4×1024 + 896 + 8; 200 from host offset 4 is 5×32 + 40; 128 from offset
    // 4064 gives 32 up to 4096, then 64 and 32; 1000 to host is 3×256 + 192 + 40.
    const Case cases[] = {
        {"to tile 5000", plan_host_to_tile(5, 0x50000, 0, 5000), {1024, 1024, 1024, 1024, 896, 8}},
        {"unaligned host", plan_host_to_tile(5, 0x50000, 4, 200), {32, 32, 32, 32, 32, 40}},
        {"page boundary", plan_host_to_tile(5, 0x50000, 4064, 128), {32, 64, 32}},
        {"to host 1000", plan_tile_to_host(5, 0xA0000, 0, 1000), {256, 256, 256, 192, 40}},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(c.got) << c.name;
        EXPECT_EQ(sizes(c.got), c.bytes) << c.name;
    }
    const auto chunks = plan_host_to_tile(5, 0x50000, 0, 5000);
    std::vector<u32> addresses;
    for (const auto& c : *chunks)
        addresses.push_back(c.tile_address);
    // Each address is the previous one plus the previous chunk: four steps of 0x400 reach 0x51000,
    // and 896 more give 0x51380.
    EXPECT_EQ(addresses, (std::vector<u32>{0x50000, 0x50400, 0x50800, 0x50C00, 0x51000, 0x51380}));
    // 4992 = 4×1024 + 896: the host offset advances by the same byte counts as the tile address.
    EXPECT_EQ((*chunks)[5].host_offset, 4992u);
    // The chunk header must be the one host_to_tile_packet builds for that chunk alone.
    EXPECT_EQ((*chunks)[5].header, *host_to_tile_packet(5, 0x51380, 4992, 8));
}

TEST(HostTransferPlan, RejectsBadTransfers) {
    // Rejected in order: zero bytes, 6 bytes, a tile address off a 32-byte step, an odd host
    // offset, 0x4004 bytes, a run past the window end, a misaligned to-host address, and an
    // address near the top of 32 bits.
    const Result<std::vector<HostTransferChunk>> cases[] = {
        plan_host_to_tile(5, 0x50000, 0, 0),
        plan_host_to_tile(5, 0x50000, 0, 6),
        plan_host_to_tile(5, 0x50010, 0, 64),
        plan_host_to_tile(5, 0x50000, 2, 64),
        // The last chunk would start at the window end.
        plan_host_to_tile(5, 0x50000, 0, 0x4004),
        // A Long chunk that starts inside the window and ends past it.
        plan_host_to_tile(5, 0x53FE0, 0, 64),
        plan_tile_to_host(5, 0xA0002, 0, 64),
        plan_tile_to_host(5, 0xFFFFFFFC, 0, 8),
    };
    for (usize i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(cases[i], host_packet_error) << i;
    // 0x4000 bytes from 0x50000 fill the window exactly up to 0x54000, the boundary next to the
    // rejected 0x4004 case.
    EXPECT_TRUE(plan_host_to_tile(5, 0x50000, 0, 0x4000));
}

TEST(HostTransferPlan, PacketCountsAreThoseOfThePlan) {
    struct Case {
        HostDirection direction;
        u32 tile_address;
        u32 host_offset;
        u32 bytes;
    };
    // Cases mix transfers the planner accepts and ones it rejects, so the counts are also checked
    // on failure.
    const Case cases[] = {
        {HostDirection::HostToTile, 0x50000, 0, 5000},
        {HostDirection::HostToTile, 0x50000, 4, 200},
        {HostDirection::HostToTile, 0x50000, 0, 0x4004},
        {HostDirection::HostToTile, 0x50000, 2, 64},
        {HostDirection::TileToHost, 0xA0000, 0, 1000},
        {HostDirection::TileToHost, 0xFFFFFFFC, 0, 8},
        {HostDirection::TileToHost, 0xA0000, 0, 0},
    };
    for (const Case& c : cases) {
        const auto plan =
            plan_host_transfer(c.direction, 5, c.tile_address, c.host_offset, c.bytes);
        const auto count =
            c.direction == HostDirection::HostToTile
                ? host_to_tile_packet_count(5, c.tile_address, c.host_offset, c.bytes)
                : tile_to_host_packet_count(5, c.tile_address, c.host_offset, c.bytes);
        // The count functions must agree with the planner both on size and on failure, never
        // yielding a count for a plan that fails.
        if (plan) {
            EXPECT_EQ(count, plan->size()) << c.bytes;
        } else {
            EXPECT_EQ(count, host_packet_error) << c.bytes;
        }
    }
}

TEST(HostPrograms, BuildingIntoKeptStorageGivesTheSamePrograms) {
    // One program and one word list reused, from a long program to shorter ones.
    TileToHostProgram program;
    std::vector<u32> words;
    // Compares the reused storage with a freshly built program, so building into storage must
    // leave the same instructions and packet words.
    const auto same = [&](const Result<TileToHostProgram>& expected, const Result<void>& built) {
        ASSERT_TRUE(expected && built);
        EXPECT_EQ(program.instructions, expected->instructions);
        EXPECT_EQ(program.packet_words, expected->packet_words);
    };
    same(assemble_tile_to_host_target_program(5, 0xA0000, 0x2004, 1000, 0x50000, 0x50160),
         assemble_tile_to_host_target_program(5, 0xA0000, 0x2004, 1000, 0x50000, 0x50160, program));
    same(assemble_tile_to_host_target_program(5, 0xA0000, 0x2000, 300, 0x50000, 0x50160),
         assemble_tile_to_host_target_program(5, 0xA0000, 0x2000, 300, 0x50000, 0x50160, program));
    // The sends are encoded as the packets are cut, but a send that cannot be
    // encoded is reported only when every packet rule has passed.
    EXPECT_EQ(assemble_tile_to_host_target_program(5, 0x100000, 0, 4, 0xFFFFFFF8, 0x50160, program),
              host_packet_error);
    EXPECT_EQ(assemble_tile_to_host_target_program(5, 0x100000, 0, 4, 0x50000, 0x50164, program),
              host_packet_error);
    // With both addresses valid here, only payload 0x100000 is out of range, so the send's own
    // error is what comes out.
    EXPECT_EQ(assemble_tile_to_host_target_program(5, 0x100000, 0, 4, 0x50000, 0x50160, program),
              std::unexpected(ExchangeError::schedule("send instruction operand")));
    same(assemble_host_to_tile_target_program(5, 0x50100, 0, 2048, 0x50000),
         assemble_host_to_tile_target_program(5, 0x50100, 0, 2048, 0x50000, program));
    same(assemble_host_to_tile_target_program(5, 0x50000, 4064, 128, 0x50000),
         assemble_host_to_tile_target_program(5, 0x50000, 4064, 128, 0x50000, program));
    EXPECT_EQ(assemble_host_to_tile_target_program(5, 0x50100, 0, 64, 0x100000, program),
              std::unexpected(ExchangeError::schedule("send instruction operand")));
    // Host offset 2 breaks a packet rule, so the host packet error comes before the send error
    // that 0x100000 alone gives.
    EXPECT_EQ(assemble_host_to_tile_target_program(5, 0x50100, 2, 64, 0x100000, program),
              host_packet_error);
    same(assemble_host_xreq_program(1471, 0x50008),
         assemble_host_xreq_program(1471, 0x50008, program));
    same(assemble_host_xreq_program(66, 0x50008), assemble_host_xreq_program(66, 0x50008, program));

    // An operation of two leading words, a body word and a closing word, the form the combined
    // wrap needs.
    const std::vector<u32> op{0x19800200, 0x438080A6, 0x22222222, 0x43A00000};
    ASSERT_TRUE(wrap_combined_host_operation(5, op, 0x50008, words));
    // The storage overloads of all three wraps must fill words exactly as the returning forms do.
    EXPECT_EQ(words, *wrap_combined_host_operation(5, op, 0x50008));
    ASSERT_TRUE(wrap_host_target_operation(5, op, words));
    EXPECT_EQ(words, *wrap_host_target_operation(5, op));
    ASSERT_TRUE(wrap_host_xreq_operation(5, op, words));
    EXPECT_EQ(words, *wrap_host_xreq_operation(5, op));
    // Tile 4096 is still rejected when the output goes to kept storage.
    EXPECT_EQ(wrap_host_xreq_operation(4096, op, words), host_packet_error);
}

TEST(HostPrograms, Xreq) {
    const auto program = assemble_host_xreq_program(66, 0x50008);
    ASSERT_TRUE(program);
    EXPECT_EQ(program->instructions, (std::vector<u32>{0x782A0013, 0x43A00000}));
    EXPECT_EQ(program->packet_words, (std::vector<u32>{0x00000008, 0}));
    EXPECT_EQ(assemble_host_xreq_program(1471, 0x50008)->packet_words,
              (std::vector<u32>{0, 0x00200000}));
    // 0x50004 is rejected where 0x50008 is accepted, and tile 4096 has no hierarchy.
    EXPECT_EQ(assemble_host_xreq_program(66, 0x50004), host_packet_error);
    EXPECT_EQ(assemble_host_xreq_program(4096, 0x50008), host_packet_error);
    // Index 55 is the last bit of the bitmap; from physical 1792 on there is none.
    EXPECT_EQ(assemble_host_xreq_program(1730, 0x50008)->packet_words,
              (std::vector<u32>{0, 0x80000000}));
    // 1730 still maps to a bitmap bit and 1792 does not, so 1792 is rejected.
    EXPECT_EQ(assemble_host_xreq_program(1792, 0x50008), host_packet_error);
}

TEST(HostPrograms, HostToTileTarget) {
    const auto program = assemble_host_to_tile_target_program(5, 0x50100, 0, 2048, 0x50000);
    ASSERT_TRUE(program);
    EXPECT_EQ(program->instructions, (std::vector<u32>{0x19800200, 0x438080A6, 0x782A0003,
                                                       0x70200003, 0x41800000, 0x43A00000}));
    // 2048 bytes give two 1024-byte packets, hence two headers in four packet words.
    EXPECT_EQ(program->packet_words,
              (std::vector<u32>{0xE0028208, 0x80000000, 0xEC028228, 0x80000100}));
    EXPECT_EQ(assemble_host_to_tile_target_program(5, 0x50100, 0, 2048, 0x50004),
              host_packet_error);
    // Zero bytes are rejected, as plan_host_to_tile does for a zero length.
    EXPECT_EQ(assemble_host_to_tile_target_program(5, 0x50100, 0, 0, 0x50000), host_packet_error);
}

TEST(HostPrograms, TileToHostTarget) {
    const auto program =
        assemble_tile_to_host_target_program(5, 0xA0000, 0x2000, 300, 0x50000, 0x50160);
    ASSERT_TRUE(program);
    // Three two-word headers; the last equals the zero_byte_read_packet(5, 0x50160) header from
    // the header test, built from the close address.
    EXPECT_EQ(program->packet_words, (std::vector<u32>{0xA0028000, 0x80000804, 0x80028000,
                                                       0x8000840B, 0xCC02820B, 0x80000000}));
    EXPECT_EQ(program->instructions,
              (std::vector<u32>{0x19800001, 0x438080A6, 0x782A0003, 0x7FF40003, 0x782A0013,
                                0x79540203, 0x40A00001, 0x782A0023, 0x41800000, 0x43A00000}));
    EXPECT_EQ(assemble_tile_to_host_target_program(5, 0xA0000, 0x2000, 300, 0x50004, 0x50160),
              host_packet_error);
    EXPECT_EQ(assemble_tile_to_host_target_program(5, 0xA0000, 0x2000, 300, 0x50000, 0x50164),
              host_packet_error);
    // The close address runs past 32 bits.
    EXPECT_EQ(assemble_tile_to_host_target_program(5, 0xA0000, 0x2000, 300, 0xFFFFFFF0, 0x50160),
              host_packet_error);
    // A payload above the send's address range is a send error, passed on.
    EXPECT_EQ(assemble_tile_to_host_target_program(5, 0x100000, 0, 4, 0x50000, 0x50160),
              std::unexpected(ExchangeError::schedule("send instruction operand")));
    // An empty chunk list yields no program and is reported as a host packet error.
    EXPECT_EQ(tile_to_host_target_instructions({}, 0x50000, 0x50010), host_packet_error);
}

TEST(HostOperations, WrapSelectsAndRestoresTheHostMux) {
    const std::vector<u32> op{0x11111111, 0x43A00000};
    // The operation's body sits between a mux select and a mux restore; its own closing word is
    // left out of the middle and one closing word ends the result.
    EXPECT_EQ(wrap_host_target_operation(5, op),
              (std::vector<u32>{0x19800605, 0x438080A0, 0x41800007, 0x11111111, 0x41800007,
                                0x19800640, 0x438080A0, 0x43A00000}));
    // The xreq wrap differs from the target wrap only in its third word.
    EXPECT_EQ(wrap_host_xreq_operation(5, op),
              (std::vector<u32>{0x19800605, 0x438080A0, 0x4180000F, 0x11111111, 0x41800007,
                                0x19800640, 0x438080A0, 0x43A00000}));
    const auto missing_return =
        std::unexpected(ExchangeError::schedule("host target operation return"));
    EXPECT_EQ(wrap_host_target_operation(5, std::vector<u32>{0x11111111}), missing_return);
    // Tile 4096 with an empty operation reports the missing return, so the return is checked
    // before the tile.
    EXPECT_EQ(wrap_host_xreq_operation(4096, std::vector<u32>{}), missing_return);
    EXPECT_EQ(wrap_host_target_operation(4096, op), host_packet_error);
}

TEST(HostOperations, CombinedInsertsTheRequestAfterTwoWords) {
    const std::vector<u32> op{0x19800200, 0x438080A6, 0x22222222, 0x43A00000};
    EXPECT_EQ(
        wrap_combined_host_operation(5, op, 0x50008),
        (std::vector<u32>{0x19800605, 0x438080A0, 0x4180000F, 0x19800200, 0x438080A6, 0x782A0013,
                          0x22222222, 0x41800007, 0x19800640, 0x438080A0, 0x43A00000}));
    const auto prefix = std::unexpected(ExchangeError::schedule("local host operation prefix"));
    // A wrong first word or request address 0x50004 both give the prefix error.
    EXPECT_EQ(wrap_combined_host_operation(5, std::vector<u32>{1, 0x43A00000}, 0x50008), prefix);
    EXPECT_EQ(wrap_combined_host_operation(5, op, 0x50004), prefix);
    // This operation has both a wrong prefix and no return but reports the return, so the return
    // is checked first.
    EXPECT_EQ(wrap_combined_host_operation(5, std::vector<u32>{1, 2}, 0x50008),
              std::unexpected(ExchangeError::schedule("local host operation return")));
    EXPECT_EQ(wrap_combined_host_operation(4096, op, 0x50008), host_packet_error);
}

}  // namespace
}  // namespace vuq::exchange
