#pragma once

// The tables list the ten tiles that lead by some measure.

#include <algorithm>
#include <cstddef>
#include <vector>

#include "vuq/support/types.hpp"

namespace vuq::profile {

constexpr usize listed_tiles = 10;

// Keeps the first `listed_tiles` of `items` in the order `before` gives,
// the first one first.
template <typename T, typename Before>
void keep_listed(std::vector<T>& items, Before before) {
    const usize kept = std::min(items.size(), listed_tiles);
    std::partial_sort(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(kept), items.end(),
                      before);
    items.resize(kept);
}

}  // namespace vuq::profile
