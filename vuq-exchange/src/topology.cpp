// K310 tile numbering and route timing. Logical tiles come in pairs that
// differ only in the lane bit; 23 pairs fill a block (one per row) and odd
// blocks run through the rows in reverse, so consecutive logical tiles stay
// physically close.
#include "vuq/exchange/topology.hpp"

#include <cstdlib>

namespace vuq::exchange {

u16 k310_logical_to_physical(u16 logical) {
    const u16 pair = logical >> 1;
    const u16 lane = logical & 1;
    const u16 block = pair / 23;
    u16 row = pair % 23;
    if (block & 1)
        row = 22 - row;
    const u16 column = static_cast<u16>((block >> 1) * 4 + (block & 1));
    return static_cast<u16>(row * 64 + column + lane * 2);
}

Topology Topology::k310() {
    std::vector<u16> map(k310_tile_count);
    for (u16 i = 0; i < k310_tile_count; ++i)
        map[i] = k310_logical_to_physical(i);
    return Topology(std::move(map));
}

Result<u16> Topology::physical(u16 logical) const {
    if (logical >= logical_to_physical_.size()) {
        return std::unexpected(ExchangeError::tile(logical));
    }
    return logical_to_physical_[logical];
}

namespace {

constexpr i32 raw_column(u32 p) {
    return static_cast<i32>((p >> 2) & 0xF);
}
// Column counted from the nearer edge, 0..7.
constexpr i32 edge_column(u32 p) {
    const i32 raw = raw_column(p);
    return raw <= 7 ? raw : raw ^ 0xF;
}
constexpr i32 half(u32 p) {
    return raw_column(p) >> 3;
}
constexpr i32 row(u32 p) {
    return static_cast<i32>((p >> 6) & 0x1F);
}

}  // namespace

i32 route_displacement(u32 s, u32 d) {
    const i32 source_mux = edge_column(s) + (half(s) ^ static_cast<i32>(s & 1));
    const i32 base = (edge_column(d) - source_mux) * 6;
    const bool same = half(d) == static_cast<i32>(d & 1);
    if ((d & 3) <= 1)
        return base + (same ? 1 : 5);
    return base + (same ? 2 : 4);
}

u32 direction(u32 source, u32 destination) {
    return route_displacement(source, destination) >= 1 ? 1 : 2;
}

i32 time_to_mux(u32 s, u32 d) {
    const i32 source_low = static_cast<i32>((s >> 2) & 7);
    const i32 displacement = route_displacement(s, d);
    const i32 source_edge = edge_column(s) * 4;
    const i32 destination_edge = edge_column(d) * 4;
    const i32 local = static_cast<i32>(((s >> 2) & 8) | ((s >> 3) & 3));
    const i32 crossing = local - raw_column(d) + ((source_low >> 1) ^ 3);
    const bool same_region = ((s ^ d) & 0x20) == 0;
    const i32 turn = same_region ? source_low + 1 : 16 - source_low;
    const i32 group_delta = (row(s) - row(d)) * 2;
    return crossing + source_edge + turn - destination_edge + group_delta + std::abs(displacement) -
           34;
}

}  // namespace vuq::exchange
