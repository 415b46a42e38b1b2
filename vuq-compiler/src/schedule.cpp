#include "vuq/compiler/schedule.hpp"

#include <fmt/format.h>

namespace vuq::compiler {

AllocationIndex::AllocationIndex(std::span<const Allocation> allocations) {
    by_location_.reserve(allocations.size());
    for (const Allocation& allocation : allocations) {
        by_location_[{allocation.tensor, allocation.tile}].push_back(&allocation);
    }
}

std::span<const Allocation* const> AllocationIndex::at(TensorId tensor, u16 tile) const {
    auto it = by_location_.find({tensor, tile});
    if (it == by_location_.end())
        return {};
    return it->second;
}

Result<u32> AllocationIndex::home_address(TensorId tensor, u16 tile) const {
    for (const Allocation* allocation : at(tensor, tile)) {
        if (allocation->kind.is_home())
            return allocation->address;
    }
    return std::unexpected(CompileError::memory(
        fmt::format("missing home allocation for tensor {} on tile {}", tensor, tile)));
}

Result<u32> AllocationIndex::compute_input_address(TensorId tensor, u16 tile, u64 phase) const {
    for (const Allocation* allocation : at(tensor, tile)) {
        if (allocation->kind.is_exchange_staging() && allocation->live_from < phase &&
            phase <= allocation->live_until) {
            return allocation->address;
        }
    }
    return home_address(tensor, tile);
}

}  // namespace vuq::compiler
