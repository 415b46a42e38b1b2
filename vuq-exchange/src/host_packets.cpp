// Host packet headers and the cutting of a transfer into packets. Long packets
// move whole 64-byte units at 64-byte host offsets, Short ones 4-byte units;
// neither crosses a 4096-byte host page. Host-to-tile packets land in the
// tile's host window at 32-byte granularity.
#include "host_packets.hpp"

#include <algorithm>

#include "vuq/support/checked.hpp"
#include "vuq/support/try.hpp"

namespace vuq::exchange {

namespace {

// One host page. No packet may cross a multiple of this in host offset, so next_chunk caps each
// chunk at the room left in the current page.
constexpr u32 host_page = 4096;
// The lowest tile address a host-to-tile packet may target. window_slot counts 32-byte granules up
// from here, and host_window_end closes the window.
constexpr u32 host_window_base = 0x5'0000;
constexpr u32 window_granule = 32;
// The largest Short payload is 15 four-byte units, the most the 4-bit length field that
// host_address_length packs can hold.
constexpr u32 largest_short = 60;
constexpr u32 long_unit = 64;
// The largest Long payload is 16 units of 64 bytes, which host_address_length writes as length 0.
constexpr u32 largest_long = 1024;
// Tile-to-host payloads go out in single sends of at most 64 words.
constexpr u32 largest_tile_to_host_long = 256;

// Each header's word0 starts from one of these four values, chosen by direction and by Short or
// Long size.
constexpr u32 host_to_tile_long_opcode = 0xEC00'0200;
constexpr u32 host_to_tile_short_opcode = 0xCC00'0200;
constexpr u32 tile_to_host_long_opcode = 0xA000'0000;
constexpr u32 tile_to_host_short_opcode = 0x8000'0000;

// A host-to-tile target must be 32-byte aligned and inside [base, end). For example, 0x5'0020
// passes, while 0x5'0010 fails on alignment.
bool window_address_ok(u32 tile_address) {
    return tile_address >= host_window_base && tile_address % window_granule == 0 &&
           tile_address < host_window_end;
}

// Meaningful only after window_address_ok has passed. For example, 0x5'0040 gives slot 2, which
// goes into the low bits of word0.
u32 window_slot(u32 tile_address) {
    return (tile_address - host_window_base) / window_granule;
}

}  // namespace

// Tiles must fit in 12 bits. Tile 4096 and above fail with the shared host packet error.
Result<void> validate_host_tile(u16 tile) {
    if (tile > 4095)
        return host_packet();
    return {};
}

// Short is tried first, so 4 to 60 bytes at any 4-aligned offset are Short. Long needs 64 to 1024
// bytes in whole 64-byte units at a 64-aligned offset. For example, 64 bytes at offset 0 is Long,
// 64 bytes at offset 32 fails, and 0 bytes always fails.
Result<HostPacketSize> host_packet_size(u32 host_offset, u32 bytes) {
    if (bytes >= 4 && bytes <= largest_short && host_offset % 4 == 0 && bytes % 4 == 0) {
        return HostPacketSize::Short;
    }
    if (bytes >= long_unit && bytes <= largest_long && host_offset % long_unit == 0 &&
        bytes % long_unit == 0) {
        return HostPacketSize::Long;
    }
    return host_packet();
}

// Packs the host offset, counted in the size's units, above a 4-bit length. A 60-byte Short at
// offset 0x100 gives (0x40 << 4) | 15 = 0x40F, and a 128-byte Long at 0x1000 gives (0x40 << 4) | 2
// = 0x402. The result must stay within 31 bits so that bit 31 of word1 is left to
// host_route_word1.
Result<u32> host_address_length(u32 host_offset, u32 bytes, HostPacketSize size) {
    const u32 shift = size == HostPacketSize::Long ? 6 : 2;
    // A full 1024-byte Long packet wraps its 4-bit length to 0.
    const u64 length = size == HostPacketSize::Long && bytes == largest_long ? 0 : bytes >> shift;
    // Computed in 64 bits so that shifting a large offset left by 4 cannot wrap before the range
    // check.
    const u64 value = u64{host_offset >> shift} << 4 | length;
    if (value > 0x7FFF'FFFF)
        return host_packet();
    return static_cast<u32>(value);
}

// Validates the tile, masks it with the same 0x3D as host_hierarchy, then adds 1536. For example,
// tile 5 gives 1541, and tile 2 masks to 0 and gives 1536.
Result<u32> host_mux_for_tile(u16 tile) {
    VUQ_TRY(validate_host_tile(tile));
    return (u32{tile} & 0x3D) + 1536;
}

// Checks run in this order: tile, window start, packet size, window end, address field. The first
// failure is returned. word0 carries the opcode, routed tile and window slot; word1 carries the
// route bit and the host address and length.
Result<HostPacketHeader> host_to_tile_packet(u16 tile, u32 tile_address, u32 host_offset,
                                             u32 bytes) {
    VUQ_TRY(validate_host_tile(tile));
    if (!window_address_ok(tile_address))
        return host_packet();
    VUQ_TRY_ASSIGN(const HostPacketSize size, host_packet_size(host_offset, bytes));
    // A packet that starts inside the window must also end inside it, or its
    // tail would land on whatever lies above the window.
    if (u64{tile_address} + bytes > host_window_end)
        return host_packet();
    VUQ_TRY_ASSIGN(const u32 address_length, host_address_length(host_offset, bytes, size));
    const u32 opcode =
        size == HostPacketSize::Long ? host_to_tile_long_opcode : host_to_tile_short_opcode;
    return HostPacketHeader{opcode | host_route_word0(tile) | window_slot(tile_address),
                            host_route_word1(tile) | address_length};
}

// Like host_to_tile_packet, but the header has no tile-side address, so word0 holds only the
// opcode and route.
Result<HostPacketHeader> tile_to_host_packet(u16 tile, u32 host_offset, u32 bytes) {
    VUQ_TRY(validate_host_tile(tile));
    VUQ_TRY_ASSIGN(const HostPacketSize size, host_packet_size(host_offset, bytes));
    VUQ_TRY_ASSIGN(const u32 address_length, host_address_length(host_offset, bytes, size));
    const u32 opcode =
        size == HostPacketSize::Long ? tile_to_host_long_opcode : tile_to_host_short_opcode;
    return HostPacketHeader{opcode | host_route_word0(tile),
                            host_route_word1(tile) | address_length};
}

// A Short host-to-tile header whose word1 has no address-and-length bits, so its length and host
// offset are both zero. The dummy address must still pass the window check.
Result<HostPacketHeader> zero_byte_read_packet(u16 tile, u32 dummy_tile_address) {
    VUQ_TRY(validate_host_tile(tile));
    if (!window_address_ok(dummy_tile_address))
        return host_packet();
    return HostPacketHeader{
        host_to_tile_short_opcode | host_route_word0(tile) | window_slot(dummy_tile_address),
        host_route_word1(tile)};
}

namespace {

// Bytes of the next packet at `host_offset` with `remaining` bytes to go.
u32 next_chunk(u32 host_offset, u32 remaining, u32 long_maximum) {
    // Trace from host offset 4000 with 200 bytes. Page room is 96 and 4000 is not 64-aligned, so a
    // 32-byte Short goes first. At 4032 the room is 64, giving a 64-byte Long that ends the page.
    // At 4096, 104 bytes remain and round down to 64. The last 40 bytes go as a Short.
    const u32 page_room = host_page - host_offset % host_page;
    const u32 available = std::min(remaining, page_room);
    // Long is taken only at a 64-aligned offset with a full unit available. Masking with ~63
    // rounds down to whole units, and the result never exceeds available, so it neither crosses
    // the page nor overruns the bytes remaining.
    if (host_offset % long_unit == 0 && available >= long_unit) {
        return std::min(available, long_maximum) & ~(long_unit - 1);
    }
    // A tail of at most 60 bytes, whether the end of the transfer or of a page, goes in one Short.
    // In the 32-byte case below, available exceeds 60, so the chunk stays below remaining.
    if (available <= largest_short)
        return available;
    // 32 rather than 60 keeps the following tile addresses on 32-byte
    // boundaries until the host offset reaches a Long boundary.
    return window_granule;
}

}  // namespace

// Checks only the transfer as a whole: nonzero length in whole words, a 4-aligned host offset, and
// a tile address aligned to 32 for host-to-tile or to 4 for tile-to-host. The tile number and the
// per-packet rules are left to next().
Result<HostTransferCursor> HostTransferCursor::start(HostDirection direction, u16 tile,
                                                     u32 tile_address, u32 host_offset, u32 bytes) {
    const bool to_tile = direction == HostDirection::HostToTile;
    const u32 tile_alignment = to_tile ? window_granule : 4;
    if (bytes == 0 || bytes % 4 != 0 || tile_address % tile_alignment != 0 ||
        host_offset % 4 != 0) {
        return host_packet();
    }
    return HostTransferCursor(to_tile, tile, tile_address, host_offset, bytes);
}

HostTransferCursor::HostTransferCursor(bool to_tile, u16 tile, u32 tile_address, u32 host_offset,
                                       u32 bytes)
    : to_tile_(to_tile),
      tile_(tile),
      tile_address_(tile_address),
      host_offset_(host_offset),
      remaining_(bytes) {}

// Cuts the chunk at the current position, builds its header, then advances. Every failure returns
// before any field changes, so a failing cursor keeps its position. A chunk never exceeds
// remaining_, so remaining_ reaches exactly zero.
Result<HostTransferChunk> HostTransferCursor::next() {
    const u32 long_maximum = to_tile_ ? largest_long : largest_tile_to_host_long;
    // Once done() holds, remaining_ is 0 and next_chunk yields 0, which host_packet_size rejects.
    // A call past the end therefore fails instead of yielding an empty packet.
    const u32 chunk = next_chunk(host_offset_, remaining_, long_maximum);
    VUQ_TRY_ASSIGN(const HostPacketHeader header,
                   to_tile_ ? host_to_tile_packet(tile_, tile_address_, host_offset_, chunk)
                            : tile_to_host_packet(tile_, host_offset_, chunk));
    // Records the addresses this chunk starts at, captured before they are advanced.
    const HostTransferChunk packet{tile_address_, host_offset_, chunk, header};
    // Even the last packet must leave addresses that the next would start at.
    const auto next_tile = checked_add(tile_address_, chunk);
    const auto next_host = checked_add(host_offset_, chunk);
    if (!next_tile || !next_host)
        return host_packet();
    tile_address_ = *next_tile;
    host_offset_ = *next_host;
    remaining_ -= chunk;
    return packet;
}

// Stops at the first failing packet and returns only the error, never a partial list.
Result<std::vector<HostTransferChunk>> plan_host_transfer(HostDirection direction, u16 tile,
                                                          u32 tile_address, u32 host_offset,
                                                          u32 bytes) {
    VUQ_TRY_ASSIGN(HostTransferCursor cursor,
                   HostTransferCursor::start(direction, tile, tile_address, host_offset, bytes));
    std::vector<HostTransferChunk> chunks;
    while (!cursor.done()) {
        VUQ_TRY_ASSIGN(const HostTransferChunk chunk, cursor.next());
        chunks.push_back(chunk);
    }
    return chunks;
}

// Builds and discards every header instead of only counting chunks, so it fails exactly where
// plan_host_transfer would.
Result<u32> host_transfer_packet_count(HostDirection direction, u16 tile, u32 tile_address,
                                       u32 host_offset, u32 bytes) {
    VUQ_TRY_ASSIGN(HostTransferCursor cursor,
                   HostTransferCursor::start(direction, tile, tile_address, host_offset, bytes));
    u32 count = 0;
    while (!cursor.done()) {
        VUQ_TRY(cursor.next());
        ++count;
    }
    return count;
}

// Pairs the tile masked with 0x3D, the value host_mux_for_tile offsets by 1536, with the tile
// itself.
Result<HostHierarchy> host_hierarchy(u16 target_physical_tile) {
    VUQ_TRY(validate_host_tile(target_physical_tile));
    return HostHierarchy{static_cast<u16>(target_physical_tile & 0x3D), target_physical_tile};
}

// Fixes the direction for plan_host_transfer. The count wrappers below do the same for
// host_transfer_packet_count.
Result<std::vector<HostTransferChunk>> plan_host_to_tile(u16 physical_tile, u32 tile_address,
                                                         u32 host_offset, u32 bytes) {
    return plan_host_transfer(HostDirection::HostToTile, physical_tile, tile_address, host_offset,
                              bytes);
}

Result<std::vector<HostTransferChunk>> plan_tile_to_host(u16 physical_tile, u32 tile_address,
                                                         u32 host_offset, u32 bytes) {
    return plan_host_transfer(HostDirection::TileToHost, physical_tile, tile_address, host_offset,
                              bytes);
}

Result<u32> host_to_tile_packet_count(u16 physical_tile, u32 tile_address, u32 host_offset,
                                      u32 bytes) {
    return host_transfer_packet_count(HostDirection::HostToTile, physical_tile, tile_address,
                                      host_offset, bytes);
}

Result<u32> tile_to_host_packet_count(u16 physical_tile, u32 tile_address, u32 host_offset,
                                      u32 bytes) {
    return host_transfer_packet_count(HostDirection::TileToHost, physical_tile, tile_address,
                                      host_offset, bytes);
}

}  // namespace vuq::exchange
