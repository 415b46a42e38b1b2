#pragma once

// Where each tile's cycle samples come back in the host result of a profiled
// run, and which profile steps they time. Every tile's samples are one slice
// of the "runtime-profile" host output, in logical tile order without gaps.

#include <span>
#include <vector>

#include "vuq/package/profile.hpp"
#include "vuq/runtime/error.hpp"
#include "vuq/support/types.hpp"

namespace vuq::runtime {

struct ProfileTileLayout {
    u32 physical_tile = 0;
    // Byte offset of the tile's samples within the "runtime-profile" output.
    usize file_offset = 0;
    std::vector<package::ProfileStep> steps;
    // True: N + 1 boundary words for N steps. False: one start/end word pair
    // per step (the single step of Graph granularity).
    bool boundary_samples = false;

    bool operator==(const ProfileTileLayout&) const = default;
};

struct ProfileLayout {
    // Byte offset of the "runtime-profile" output in the host result.
    usize output_offset = 0;
    // In logical tile order.
    std::vector<ProfileTileLayout> tiles;

    // The cycle profile of a run's host result: per tile, every step with its
    // start and end cycle as the device wrote them. Bytes outside the tiles'
    // sample ranges are ignored.
    Result<package::ProfileReport> decode(std::span<const u8> host_result, u64 clock_hz) const&;
    // The same, moving the steps into the report instead of copying them; the
    // layout is left without them.
    Result<package::ProfileReport> decode(std::span<const u8> host_result, u64 clock_hz) &&;

    bool operator==(const ProfileLayout&) const = default;
};

}  // namespace vuq::runtime
