#pragma once

// The cycle profile of a profiled run: per profiled tile, the start and end
// cycle of each profiled step. Written once; nothing in the system reads it back.

#include <string>
#include <vector>

#include "vuq/package/error.hpp"
#include "vuq/support/types.hpp"
#include "vuq/support/unique_fd.hpp"

namespace vuq::package {

enum class ProfileStepKind : u8 {
    Exchange = 0,
    Compute = 1,
    Synchronization = 2,
    Idle = 3,
};

struct ProfileMetadata {
    std::string name;
    std::string value;

    bool operator==(const ProfileMetadata&) const = default;
};

struct ProfileStep {
    u32 local_index = 0;  // position among the tile's profiled steps
    u32 phase = 0;        // schedule phase index
    u32 epoch = 0;        // exchange epoch for exchange and synchronization steps, else 0
    std::string operation;
    ProfileStepKind kind = ProfileStepKind::Exchange;
    std::string kernel;  // may be empty
    std::vector<ProfileMetadata> metadata;

    bool operator==(const ProfileStep&) const = default;
};

struct CycleSample {
    ProfileStep step;
    u32 start_cycle = 0;
    u32 end_cycle = 0;

    bool operator==(const CycleSample&) const = default;
};

struct TileProfile {
    u32 physical_tile = 0;
    std::vector<CycleSample> samples;  // in execution order

    bool operator==(const TileProfile&) const = default;
};

struct ProfileReport {
    u64 clock_hz = 0;
    std::vector<TileProfile> tiles;

    // Writes the cycle profile file (schema version 3) to `output`, taken over
    // and closed on return. The records are written as they are.
    Result<void> write(UniqueFd output) const;

    bool operator==(const ProfileReport&) const = default;
};

}  // namespace vuq::package
