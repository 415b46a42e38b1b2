/*
 * AllocationIndex sorts every allocation into one flat pointer array. The array is grouped by
 * tensor and, within a tensor, by tile and then by address, and it has a parallel array of tiles
 * so lookups can binary-search. by_tensor_ maps each tensor to its stretch of both arrays. at()
 * narrows a stretch to one tile, and home_address and compute_input_address walk that slice. The
 * stored pointers refer into the span given to the constructor, so those allocations must outlive
 * the index.
 */
#include "vuq/compiler/schedule.hpp"

#include <algorithm>
#include <stdexcept>

#include <fmt/format.h>

namespace vuq::compiler {

// Three passes, a counting sort: count each tensor's allocations, turn the counts into start
// offsets, then drop each pointer into its tensor's stretch.
AllocationIndex::AllocationIndex(std::span<const Allocation> allocations) {
    for (const Allocation& allocation : allocations)
        ++by_tensor_[allocation.tensor.value].count;
    // Each tensor's stretch, in the map's order: only lookups ever see it.
    usize next = 0;
    for (auto& [tensor, range] : by_tensor_) {
        range.begin = next;
        next += range.count;
        // The count is reset so the fill pass can use it as a write cursor; after that pass it
        // equals the tensor's count again.
        range.count = 0;
    }
    allocations_.resize(allocations.size());
    for (const Allocation& allocation : allocations) {
        // This find always succeeds, because the first pass inserted every tensor that appears
        // here.
        Range& range = by_tensor_.find(allocation.tensor.value)->second;
        allocations_[range.begin + range.count++] = &allocation;
    }
    // The allocations lie in schedule order in the list they come from, so
    // their addresses order them as the schedule does.
    for (const auto& [tensor, range] : by_tensor_) {
        const auto first = allocations_.begin() + static_cast<std::ptrdiff_t>(range.begin);
        std::sort(first, first + static_cast<std::ptrdiff_t>(range.count),
                  [](const Allocation* left, const Allocation* right) {
                      return left->tile != right->tile ? left->tile < right->tile : left < right;
                  });
    }
    // The tiles are copied out in the same order, so equal_range in at() reads contiguous u16
    // values instead of following pointers.
    tiles_.resize(allocations_.size());
    for (usize i = 0; i < allocations_.size(); ++i)
        tiles_[i] = allocations_[i]->tile;
}

AllocationIndex::TensorAllocations AllocationIndex::of_tensor(TensorId tensor) const {
    const auto found = by_tensor_.find(tensor.value);
    // An unknown tensor gives empty spans, so at() finds nothing and the address lookups report a
    // missing home.
    if (found == by_tensor_.end())
        return {};
    const Range& range = found->second;
    return {std::span<const u16>(tiles_).subspan(range.begin, range.count),
            std::span<const Allocation* const>(allocations_).subspan(range.begin, range.count)};
}

std::span<const Allocation* const> AllocationIndex::at(TensorId tensor, u16 tile) const {
    const TensorAllocations all = of_tensor(tensor);
    // equal_range needs the tiles ascending within the stretch, which the constructor's sort
    // guarantees.
    const auto [low, high] = std::equal_range(all.tiles.begin(), all.tiles.end(), tile);
    return all.allocations.subspan(static_cast<usize>(low - all.tiles.begin()),
                                   static_cast<usize>(high - low));
}

namespace {

std::unexpected<CompileError> missing_home(TensorId tensor, u16 tile) {
    return std::unexpected(CompileError::memory(
        fmt::format("missing home allocation for tensor {} on tile {}", tensor, tile)));
}

}  // namespace

Result<u32> AllocationIndex::home_address(TensorId tensor, u16 tile) const {
    // Allocations come in schedule order within the tile, so the first Home allocation found is
    // returned.
    for (const Allocation* allocation : at(tensor, tile)) {
        if (allocation->kind.is_home())
            return allocation->address;
    }
    return missing_home(tensor, tile);
}

// One walk over the pair's allocations: a covering staged copy wins, else
// the first Home allocation met on the way.
Result<u32> AllocationIndex::compute_input_address(TensorId tensor, u16 tile, u64 phase) const {
    const Allocation* home = nullptr;
    for (const Allocation* allocation : at(tensor, tile)) {
        // Staging covers a phase strictly after live_from up to live_until inclusive. For example,
        // live_from 3 and live_until 5 cover phases 4 and 5 but not 3.
        if (allocation->kind.is_exchange_staging() && allocation->live_from < phase &&
            phase <= allocation->live_until) {
            return allocation->address;
        }
        if (home == nullptr && allocation->kind.is_home())
            home = allocation;
    }
    if (home == nullptr)
        return missing_home(tensor, tile);
    return home->address;
}

}  // namespace vuq::compiler
