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
Result<std::vector<HostTransferChunk>> plan_host_transfer(HostDirection direction, u16 tile,
                                                          u32 tile_address, u32 host_offset,
                                                          u32 bytes);

Result<std::vector<u32>> tile_to_host_target_instructions(std::span<const HostTransferChunk> chunks,
                                                          u32 packet_address, u32 close_address);

Result<std::vector<u32>> wrap_host_operation(u16 tile, std::span<const u32> operation,
                                             u32 entry_sync);

}  // namespace vuq::exchange
