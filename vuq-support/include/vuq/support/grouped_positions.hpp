#pragma once

// Positions 0 .. count - 1 grouped by small whole-number keys (tile numbers,
// say): every key's positions stand together and in increasing order in one
// flat list, found through one offset per key. A position may stand under
// several keys, or under none.

#include <algorithm>
#include <cassert>
#include <limits>
#include <span>
#include <vector>

#include "vuq/support/types.hpp"

namespace vuq {

class GroupedPositions {
  public:
    GroupedPositions() = default;

    // `for_each_key(position, add)` calls add(key) for each key of the
    // position; it is called three times for each position and must give the
    // same keys every time.
    template <typename ForEachKey>
    GroupedPositions(usize count, ForEachKey&& for_each_key) {
        assert(count <= std::numeric_limits<u32>::max());
        usize keys = 0;
        for (usize i = 0; i < count; ++i)
            for_each_key(i, [&](usize key) { keys = std::max(keys, key + 1); });
        offsets_.assign(keys + 1, 0);
        for (usize i = 0; i < count; ++i)
            for_each_key(i, [&](usize key) { ++offsets_[key + 1]; });
        for (usize key = 0; key < keys; ++key)
            offsets_[key + 1] += offsets_[key];
        positions_.resize(offsets_.back());
        std::vector<usize> next(offsets_.begin(), offsets_.end() - 1);
        for (usize i = 0; i < count; ++i)
            for_each_key(i, [&](usize key) { positions_[next[key]++] = static_cast<u32>(i); });
    }

    // Empty for a key that no position has.
    std::span<const u32> of(usize key) const {
        if (key + 1 >= offsets_.size())
            return {};
        return std::span<const u32>(positions_)
            .subspan(offsets_[key], offsets_[key + 1] - offsets_[key]);
    }

  private:
    std::vector<usize> offsets_;
    std::vector<u32> positions_;
};

}  // namespace vuq
