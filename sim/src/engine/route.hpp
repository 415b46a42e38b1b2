#pragma once

// Route timing of the K310 fabric as the card models it: how far a word of
// source tile s travels to the mux of destination tile d, and when it gets
// there, in cycles relative to its send.

#include <cstdlib>

#include "vuq/support/types.hpp"

namespace vuq::sim::route {

constexpr i32 raw_column(u32 p) {
    return static_cast<i32>((p >> 2) & 0xF);
}
// Column counted from the nearer edge of the row, 0..7.
constexpr i32 column(u32 p) {
    const i32 raw = raw_column(p);
    return raw <= 7 ? raw : raw ^ 0xF;
}
constexpr i32 half(u32 p) {
    return raw_column(p) >> 3;
}
constexpr i32 row(u32 p) {
    return static_cast<i32>(p >> 6);
}
// Receiver phase: the extra write delay of a tile's row.
constexpr u32 receiver_phase(u32 p) {
    return 2 * (p >> 6);
}

constexpr i32 displacement(u32 s, u32 d) {
    const i32 source_mux = column(s) + (half(s) ^ static_cast<i32>(s & 1));
    const i32 base = (column(d) - source_mux) * 6;
    const bool same = half(d) == static_cast<i32>(d & 1);
    if ((d & 3) <= 1)
        return base + (same ? 1 : 5);
    return base + (same ? 2 : 4);
}

constexpr i32 time_to_mux(u32 s, u32 d) {
    const i32 crossing = 8 * half(s) + 3 - raw_column(d);
    const i32 low = static_cast<i32>((s >> 2) & 7);
    const i32 turn = ((s ^ d) & 0x20) == 0 ? low + 1 : 16 - low;
    const i32 disp = displacement(s, d);
    return crossing + 4 * column(s) + turn - 4 * column(d) + 2 * (row(s) - row(d)) +
           (disp < 0 ? -disp : disp) - 34;
}

// Whether a word sent in `direction` from s reaches the mux of d.
constexpr bool reaches(u32 direction, u32 s, u32 d) {
    if (s == d)
        return false;
    switch (direction) {
        case 1:
            return displacement(s, d) >= 1;
        case 2:
            return displacement(s, d) <= 0;
        case 3:
            return true;
        default:
            return false;
    }
}

}  // namespace vuq::sim::route
