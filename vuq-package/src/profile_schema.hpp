#pragma once

// The schema versions the profile writers store and the readers accept.

#include "vuq/support/types.hpp"

namespace vuq::package {

inline constexpr u32 cycle_profile_schema_version = 3;
inline constexpr u32 memory_profile_schema_version = 1;

}  // namespace vuq::package
