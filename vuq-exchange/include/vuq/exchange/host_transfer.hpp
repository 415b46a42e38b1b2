#pragma once

// Host transfers through the exchange fabric. The host sees its memory as
// 4096-byte pages and moves data as packets with two-word headers (tile route,
// tile window address, host offset and length); no packet crosses a page. The
// tiles drive the transfers: a target tile sends the headers (and, towards the
// host, the payload), an xreq tile sends a request bitmap naming the target.
// Tiles are physical ids; an id above 4095 has no route and is rejected.

#include <span>
#include <vector>

#include "vuq/exchange/error.hpp"
#include "vuq/support/types.hpp"

namespace vuq::exchange {

enum class HostPacketSize : u8 {
    Short = 0,  // 4..60 bytes in 4-byte units
    Long = 1,   // 64..1024 bytes in 64-byte units
};

struct HostPacketHeader {
    u32 word0;
    u32 word1;
    bool operator==(const HostPacketHeader&) const = default;
};

// One packet of a transfer.
struct HostTransferChunk {
    u32 tile_address;
    u32 host_offset;
    u32 bytes;
    HostPacketHeader header;
    bool operator==(const HostTransferChunk&) const = default;
};

struct HostHierarchy {
    u16 xreq_physical_tile;
    u16 target_physical_tile;
    bool operator==(const HostHierarchy&) const = default;
};

// The instruction words of one host role and the packet words it expects at
// the packet address it was built for.
struct TileToHostProgram {
    std::vector<u32> instructions;
    std::vector<u32> packet_words;
};

// First tile address past the window that host-to-tile packets write into.
inline constexpr u32 host_window_end = 0x5'4000;

Result<HostHierarchy> host_hierarchy(u16 target_physical_tile);

// The packets of one transfer, in order.
Result<std::vector<HostTransferChunk>> plan_host_to_tile(u16 physical_tile, u32 tile_address,
                                                         u32 host_offset, u32 bytes);
Result<std::vector<HostTransferChunk>> plan_tile_to_host(u16 physical_tile, u32 tile_address,
                                                         u32 host_offset, u32 bytes);

// The number of packets of the transfer, or the failure of planning it: for
// callers that only need to know that a transfer can be planned.
Result<u32> host_to_tile_packet_count(u16 physical_tile, u32 tile_address, u32 host_offset,
                                      u32 bytes);
Result<u32> tile_to_host_packet_count(u16 physical_tile, u32 tile_address, u32 host_offset,
                                      u32 bytes);

// The request bitmap that names `target_physical_tile` and the send of it.
Result<TileToHostProgram> assemble_host_xreq_program(u16 target_physical_tile, u32 packet_address);
Result<TileToHostProgram> assemble_host_to_tile_target_program(u16 physical_tile, u32 tile_address,
                                                               u32 host_offset, u32 bytes,
                                                               u32 packet_address);
Result<TileToHostProgram> assemble_tile_to_host_target_program(u16 physical_tile, u32 tile_address,
                                                               u32 host_offset, u32 bytes,
                                                               u32 packet_address,
                                                               u32 command_address);

// Surround an operation (ending with the return word) with the host mux
// selection and its restoration.
Result<std::vector<u32>> wrap_host_xreq_operation(u16 physical_tile,
                                                  std::span<const u32> operation);
Result<std::vector<u32>> wrap_host_target_operation(u16 physical_tile,
                                                    std::span<const u32> operation);
// For a target tile that also sends its own request bitmap.
Result<std::vector<u32>> wrap_combined_host_operation(u16 physical_tile,
                                                      std::span<const u32> operation,
                                                      u32 xreq_packet_address);

// The same programs and operations built into storage the caller keeps: its
// vectors are replaced, their capacity kept, so a caller that builds many
// allocates only while they grow. On failure their contents are unspecified.
// An operation must not lie in the vector it is wrapped into.
Result<void> assemble_host_xreq_program(u16 target_physical_tile, u32 packet_address,
                                        TileToHostProgram& program);
Result<void> assemble_host_to_tile_target_program(u16 physical_tile, u32 tile_address,
                                                  u32 host_offset, u32 bytes, u32 packet_address,
                                                  TileToHostProgram& program);
Result<void> assemble_tile_to_host_target_program(u16 physical_tile, u32 tile_address,
                                                  u32 host_offset, u32 bytes, u32 packet_address,
                                                  u32 command_address, TileToHostProgram& program);
Result<void> wrap_host_xreq_operation(u16 physical_tile, std::span<const u32> operation,
                                      std::vector<u32>& words);
Result<void> wrap_host_target_operation(u16 physical_tile, std::span<const u32> operation,
                                        std::vector<u32>& words);
Result<void> wrap_combined_host_operation(u16 physical_tile, std::span<const u32> operation,
                                          u32 xreq_packet_address, std::vector<u32>& words);

}  // namespace vuq::exchange
