// Grouping and conflict colouring of one exchange phase. A colour becomes a
// time slot of the phase, so two groups that touch a common tile (as sender or
// receiver) must never share one. The colouring is DSatur with a fixed tie
// rule: its result, and therefore every exchange row, depends only on the
// transfer list.
#include "transfer_groups.hpp"

#include <algorithm>
#include <bit>
#include <optional>
#include <tuple>

#include "vuq/support/flat_hash.hpp"
#include "vuq/support/grouped_positions.hpp"

namespace vuq::compiler {

namespace {

bool contains(std::span<const u16> tiles, u16 tile) {
    return std::find(tiles.begin(), tiles.end(), tile) != tiles.end();
}

}  // namespace

Result<void> validate_transfers(std::span<const Transfer> transfers) {
    // Only tested for membership.
    FlatHashSet<TensorLocation, TensorLocationHash> written;
    written.reserve(transfers.size());
    for (const Transfer& t : transfers) {
        if (t.source_tile == t.destination_tile || t.bytes == 0) {
            return std::unexpected(CompileError::graph("invalid exchange transfer"));
        }
        if (!written.insert({t.tensor, t.destination_tile}).second) {
            return std::unexpected(
                CompileError::graph("multiple sends target one tensor region in an epoch"));
        }
    }
    return {};
}

bool exchange_groups_conflict(u16 left_source, std::span<const u16> left_destinations,
                              u16 right_source, std::span<const u16> right_destinations) {
    if (left_source == right_source)
        return true;
    if (contains(left_destinations, right_source))
        return true;
    if (contains(right_destinations, left_source))
        return true;
    return std::any_of(left_destinations.begin(), left_destinations.end(),
                       [&](u16 tile) { return contains(right_destinations, tile); });
}

std::vector<PendingGroup> group_transfers(std::span<const Transfer> transfers) {
    std::vector<PendingGroup> groups;
    // (source, tensor, bytes) -> group index; only looked up.
    FlatHashMap<std::tuple<u16, u64, u32>, usize> by_key;
    by_key.reserve(transfers.size());
    for (const Transfer& t : transfers) {
        const auto key = std::tuple{t.source_tile, t.tensor.value, t.bytes};
        const auto [it, inserted] = by_key.try_emplace(key, groups.size());
        if (inserted) {
            groups.push_back({t.source_tile, t.tensor, t.bytes, {t.destination_tile}});
        } else {
            groups[it->second].destinations.push_back(t.destination_tile);
        }
    }
    for (PendingGroup& group : groups) {
        std::sort(group.destinations.begin(), group.destinations.end());
        group.destinations.erase(std::unique(group.destinations.begin(), group.destinations.end()),
                                 group.destinations.end());
    }
    return groups;
}

// Two groups conflict exactly when their tile sets (source and destinations)
// meet, so the graph is built from the groups that touch each tile instead of
// testing every pair. A pair of groups may share many tiles; each neighbour is
// taken once, so the graph never holds more than one entry per conflict.
ConflictGraph conflict_graph(std::span<const PendingGroup> groups) {
    // The groups touching each tile.
    const GroupedPositions touching(groups.size(), [&](usize i, auto add) {
        add(groups[i].source);
        for (const u16 d : groups[i].destinations)
            add(d);
    });

    ConflictGraph graph;
    graph.offsets_.reserve(groups.size() + 1);
    graph.offsets_.push_back(0);
    // The last group whose neighbours took each group in.
    std::vector<u64> taken_by(groups.size(), groups.size());
    for (u64 i = 0; i < groups.size(); ++i) {
        taken_by[i] = i;
        const usize first = graph.neighbours_.size();
        const auto take_touching = [&](u16 tile) {
            for (const u64 j : touching.of(tile)) {
                if (taken_by[j] != i) {
                    taken_by[j] = i;
                    graph.neighbours_.push_back(j);
                }
            }
        };
        take_touching(groups[i].source);
        for (const u16 d : groups[i].destinations)
            take_touching(d);
        std::sort(graph.neighbours_.begin() + static_cast<std::ptrdiff_t>(first),
                  graph.neighbours_.end());
        graph.offsets_.push_back(graph.neighbours_.size());
    }
    return graph;
}

namespace {

// The DSatur preference: greater saturation, then greater degree, then the
// smaller source tile, then the smaller tensor, then the larger group index.
struct Candidate {
    u64 saturation;
    u64 degree;
    u16 source;
    u64 tensor;
    u64 index;

    bool operator<(const Candidate& o) const {
        if (saturation != o.saturation)
            return saturation < o.saturation;
        if (degree != o.degree)
            return degree < o.degree;
        if (source != o.source)
            return source > o.source;
        if (tensor != o.tensor)
            return tensor > o.tensor;
        return index < o.index;
    }
};

// Distinct colours of a group's coloured neighbours. A phase seldom needs
// more than 64 colours: those are the bits of one word, and only the colours
// beyond them take room of their own, in a sorted vector.
class ColorSet {
  public:
    usize size() const { return static_cast<usize>(std::popcount(low_)) + high_.size(); }

    // Adds `color`; whether it was not there yet.
    bool insert(u64 color) {
        if (color < 64) {
            const u64 bit = u64{1} << color;
            const bool added = (low_ & bit) == 0;
            low_ |= bit;
            return added;
        }
        const auto at = std::lower_bound(high_.begin(), high_.end(), color);
        if (at != high_.end() && *at == color)
            return false;
        high_.insert(at, color);
        return true;
    }

    u64 smallest_free() const {
        if (~low_ != 0)
            return static_cast<u64>(std::countr_one(low_));
        u64 color = 64;
        for (const u64 c : high_) {
            if (c != color)
                break;
            ++color;
        }
        return color;
    }

  private:
    u64 low_ = 0;
    std::vector<u64> high_;
};

}  // namespace

std::vector<std::vector<PendingGroup>> color_groups(std::vector<PendingGroup>&& groups) {
    const ConflictGraph adjacency = conflict_graph(groups);
    const u64 n = groups.size();
    std::vector<std::optional<u64>> colors(n);
    std::vector<ColorSet> neighbour_colors(n);

    const auto candidate = [&](u64 i) {
        return Candidate{neighbour_colors[i].size(), adjacency[i].size(), groups[i].source,
                         groups[i].tensor.value, i};
    };
    // The uncoloured groups as a heap of candidates, the preferred on top. A
    // group whose saturation grows is pushed again; its older entries, and
    // those of coloured groups, are dropped when they come up.
    std::vector<Candidate> queue;
    queue.reserve(n);
    for (u64 i = 0; i < n; ++i)
        queue.push_back(candidate(i));
    std::make_heap(queue.begin(), queue.end());

    u64 color_count = 0;
    while (!queue.empty()) {
        std::pop_heap(queue.begin(), queue.end());
        const Candidate top = queue.back();
        queue.pop_back();
        if (colors[top.index] || top.saturation != neighbour_colors[top.index].size())
            continue;
        const u64 chosen = top.index;
        const u64 color = neighbour_colors[chosen].smallest_free();
        colors[chosen] = color;
        color_count = std::max(color_count, color + 1);
        for (const u64 j : adjacency[chosen]) {
            if (colors[j] || !neighbour_colors[j].insert(color))
                continue;
            queue.push_back(candidate(j));
            std::push_heap(queue.begin(), queue.end());
        }
    }

    std::vector<std::vector<PendingGroup>> colored(color_count);
    for (u64 i = 0; i < n; ++i)
        colored[*colors[i]].push_back(std::move(groups[i]));
    return colored;
}

}  // namespace vuq::compiler
