#pragma once

// The combinatorial half of exchange lowering: one phase's transfers merged
// into multicast groups (same source, tensor and size) and coloured so that
// no tile has two roles within one colour.

#include <span>
#include <vector>

#include "vuq/compiler/error.hpp"
#include "vuq/compiler/schedule.hpp"
#include "vuq/support/types.hpp"

namespace vuq::compiler {

struct PendingGroup {
    u16 source = 0;
    TensorId tensor;
    u32 bytes = 0;
    std::vector<u16> destinations;  // ascending, unique, never empty
    bool operator==(const PendingGroup&) const = default;
};

// Each transfer moves data between two tiles, and each (destination, tensor)
// is written once per phase.
Result<void> validate_transfers(std::span<const Transfer> transfers);

// Whether two groups would give some tile two roles at once.
bool exchange_groups_conflict(u16 left_source, std::span<const u16> left_destinations,
                              u16 right_source, std::span<const u16> right_destinations);

// Groups in the order of their first transfer.
std::vector<PendingGroup> group_transfers(std::span<const Transfer> transfers);

// For each group index, the indices of the groups it conflicts with,
// ascending, all in one flat list.
class ConflictGraph {
  public:
    std::span<const u64> neighbours(u64 group) const {
        return std::span<const u64>(neighbours_)
            .subspan(offsets_[group], offsets_[group + 1] - offsets_[group]);
    }
    std::span<const u64> operator[](u64 group) const { return neighbours(group); }

  private:
    friend ConflictGraph conflict_graph(std::span<const PendingGroup> groups);
    std::vector<usize> offsets_;  // one per group and one past the last
    std::vector<u64> neighbours_;
};

ConflictGraph conflict_graph(std::span<const PendingGroup> groups);

// DSatur colouring; list c holds the groups of colour c in group order.
std::vector<std::vector<PendingGroup>> color_groups(std::vector<PendingGroup>&& groups);

}  // namespace vuq::compiler
