#pragma once

// Grouping tiles by their figures, for the tables that rank tiles.

#include <algorithm>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "vuq/profile/tied_tiles.hpp"

namespace vuq::profile {

// One more tile with the group's figure; the lowest ones stay named.
template <typename Figure>
void add_tied(Tied<Figure>& tied, u32 tile) {
    ++tied.count;
    auto& lowest = tied.lowest;
    const auto at = std::lower_bound(lowest.begin(), lowest.end(), tile);
    if (at == lowest.end() && lowest.size() == shown_tied_tiles)
        return;
    lowest.insert(at, tile);
    if (lowest.size() > shown_tied_tiles)
        lowest.pop_back();
}

template <typename Figure>
Tied<Figure> tied_from(Figure figure, u32 tile) {
    Tied<Figure> tied{.figure = std::move(figure), .count = 0, .lowest = {}};
    add_tied(tied, tile);
    return tied;
}

// `best` grown by a tile with `figure`, where `leads` says which figure leads.
template <typename Figure, typename Leads>
void offer(std::optional<Tied<Figure>>& best, const std::type_identity_t<Figure>& figure, u32 tile,
           Leads leads) {
    if (!best || leads(figure, best->figure))
        best = tied_from(figure, tile);
    else if (figure == best->figure)
        add_tied(*best, tile);
}

// The tiles of `figures`, each a figure and a tile, grouped by figure in the
// order `leads` gives, the leading first, at most `listed_figures` groups.
// `leads` holds neither way exactly between equal figures.
template <typename Figure, typename Leads>
std::vector<Tied<Figure>> ranked(std::vector<std::pair<Figure, u32>> figures, Leads leads) {
    std::ranges::sort(figures, [&](const auto& a, const auto& b) {
        return leads(a.first, b.first) || (!leads(b.first, a.first) && a.second < b.second);
    });
    std::vector<Tied<Figure>> groups;
    for (auto& [figure, tile] : figures) {
        if (!groups.empty() && groups.back().figure == figure)
            add_tied(groups.back(), tile);
        else if (groups.size() < listed_figures)
            groups.push_back(tied_from(std::move(figure), tile));
        else
            break;
    }
    return groups;
}

// "2, 64, 66, 128, ..."
template <typename Figure>
std::string lowest_text(const Tied<Figure>& tied) {
    std::string out = fmt::format("{}", fmt::join(tied.lowest, ", "));
    if (tied.count > tied.lowest.size())
        out += ", ...";
    return out;
}

}  // namespace vuq::profile
