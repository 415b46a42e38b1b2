#pragma once

// Wherever a table ranks tiles, tiles that share one figure are one row: the
// figure, how many tiles share it and the lowest of them, so that a ranking
// never shows rows of one figure over and over.

#include <vector>

#include "vuq/support/types.hpp"

namespace vuq::profile {

// Tiles that share one figure: how many, and the lowest physical ones.
template <typename Figure>
struct Tied {
    Figure figure{};
    u32 count = 0;
    std::vector<u32> lowest;  // at most `shown_tied_tiles`, ascending

    bool operator==(const Tied&) const = default;
};

inline constexpr usize shown_tied_tiles = 4;

// The rows of a ranking, one per figure.
inline constexpr usize listed_figures = 5;

}  // namespace vuq::profile
