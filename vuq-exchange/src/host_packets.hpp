#pragma once

// The building blocks of host packets and host programs; their rules are the
// packet format.

#include <span>
#include <vector>

#include "vuq/exchange/host_transfer.hpp"

namespace vuq::exchange {

// The one error of every packet rule.
inline std::unexpected<ExchangeError> host_packet() {
    return std::unexpected(ExchangeError::host_packet());
}

Result<void> validate_host_tile(u16 tile);
Result<HostPacketSize> host_packet_size(u32 host_offset, u32 bytes);
// The address-and-length part of word1.
Result<u32> host_address_length(u32 host_offset, u32 bytes, HostPacketSize size);
constexpr u32 host_route_word0(u16 tile) {
    return u32{tile} << 15;
}
constexpr u32 host_route_word1(u16 tile) {
    return u32{tile & 1u} << 31;
}
// Host mux selection of special register 160 during a host operation.
Result<u32> host_mux_for_tile(u16 tile);

Result<HostPacketHeader> host_to_tile_packet(u16 tile, u32 tile_address, u32 host_offset,
                                             u32 bytes);
Result<HostPacketHeader> tile_to_host_packet(u16 tile, u32 host_offset, u32 bytes);
// The zero-length packet that closes a tile-to-host transfer.
Result<HostPacketHeader> zero_byte_read_packet(u16 tile, u32 dummy_tile_address);

enum class HostDirection { HostToTile, TileToHost };

// Cuts a transfer into its packets one at a time, by the rules and with the
// failures of `plan_host_transfer`, for callers that use each packet once and
// need no list of them.
class HostTransferCursor {
  public:
    // Fails as planning does before the first packet.
    static Result<HostTransferCursor> start(HostDirection direction, u16 tile, u32 tile_address,
                                            u32 host_offset, u32 bytes);

    bool done() const { return remaining_ == 0; }
    // The next packet; fails as planning does at that packet. Not after done().
    Result<HostTransferChunk> next();

  private:
    HostTransferCursor(bool to_tile, u16 tile, u32 tile_address, u32 host_offset, u32 bytes);

    bool to_tile_;
    u16 tile_;
    u32 tile_address_;
    u32 host_offset_;
    u32 remaining_;
};

Result<std::vector<HostTransferChunk>> plan_host_transfer(HostDirection direction, u16 tile,
                                                          u32 tile_address, u32 host_offset,
                                                          u32 bytes);
// The number of packets `plan_host_transfer` would return, or its failure.
Result<u32> host_transfer_packet_count(HostDirection direction, u16 tile, u32 tile_address,
                                       u32 host_offset, u32 bytes);

Result<std::vector<u32>> tile_to_host_target_instructions(std::span<const HostTransferChunk> chunks,
                                                          u32 packet_address, u32 close_address);

// Replaces `words` with the wrapped operation; `operation` must not lie in it.
Result<void> wrap_host_operation(u16 tile, std::span<const u32> operation, u32 entry_sync,
                                 std::vector<u32>& words);

}  // namespace vuq::exchange
