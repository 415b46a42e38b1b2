#pragma once

// The static host protocol. Host memory of a run is a row of 4096-byte pages;
// every host input and host output binding gets a place in them and is cut
// into transfers that never cross a page. Transfer i of the inputs followed by
// the outputs is host phase i, in which a few tiles move exactly that
// transfer's bytes. An input whose tile range reaches above the host-to-tile
// window is received in one shared staging buffer of the exchange window and
// copied home on the device.

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "vuq/package/application.hpp"
#include "vuq/runtime/error.hpp"
#include "vuq/runtime/packaging/executable_graph.hpp"
#include "vuq/support/types.hpp"

namespace vuq::runtime {

enum class HostDirection : u8 {
    ToTile = 0,  // host input: host page to tile memory
    ToHost = 1,  // host output: tile memory to host page
};

// "ToTile" or "ToHost".
std::string_view host_direction_name(HostDirection direction);

inline constexpr u32 host_page_size = 4096;
// The mark the host and the tiles meet on before the first host call.
inline constexpr u32 host_startup_mark = 23;

struct StaticHostTransfer {
    HostDirection direction = HostDirection::ToTile;
    u16 physical_tile = 0;
    // The address the host packets name: the staging buffer for a staged input.
    u32 tile_address = 0;
    u32 host_offset = 0;
    // 1..4096, never past the end of the host page.
    u32 bytes = 0;
    // Staged inputs only: the tile address the bytes belong at.
    std::optional<u32> copy_destination;

    bool operator==(const StaticHostTransfer&) const = default;
};

struct StaticHostLayout {
    // By binding, then slice, then host offset.
    std::vector<StaticHostTransfer> inputs;
    std::vector<StaticHostTransfer> outputs;
    package::HostExchange protocol;

    bool operator==(const StaticHostLayout&) const = default;
};

Result<StaticHostLayout> build_static_host_layout(const ExecutableGraph& graph);

// Lays out `bindings` from the host cursor on and appends their transfers,
// each with a call of its own that carries the transfer's host slices.
Result<void> append_host_bindings(std::span<const package::Binding> bindings,
                                  HostDirection direction, u32& host_cursor, u64& file_cursor,
                                  std::vector<StaticHostTransfer>& transfers,
                                  std::vector<package::HostCall>& calls);

// Appends the page-bounded slices of `size` host bytes from `host_offset` on.
Result<void> append_host_slices(std::vector<package::HostSlice>& slices, u32 host_offset,
                                u64 file_offset, u64 size);

// 2n - 1 host phases for n transfers, 0 for none.
Result<u32> host_transfer_phase_count(u32 transfers);

// The byte size of a binding: the largest end of its region slices.
Result<u64> binding_size(const package::Binding& binding);

}  // namespace vuq::runtime
