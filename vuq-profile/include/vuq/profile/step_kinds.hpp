#pragma once

// The step kinds of a cycle profile by the names its schema gives them.

#include <array>
#include <string_view>

#include "vuq/package/profile.hpp"

namespace vuq::profile {

inline constexpr std::array<package::ProfileStepKind, 4> step_kinds = {
    package::ProfileStepKind::Exchange, package::ProfileStepKind::Compute,
    package::ProfileStepKind::Synchronization, package::ProfileStepKind::Idle};

inline std::string_view step_kind_name(package::ProfileStepKind kind) {
    constexpr std::array<std::string_view, 4> names = {"exchange", "compute", "synchronization",
                                                       "idle"};
    return names[static_cast<usize>(kind)];
}

}  // namespace vuq::profile
