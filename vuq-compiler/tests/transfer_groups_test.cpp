/*
 * Tests the grouping and colouring of exchange transfers. validate_transfers rejects self
 * transfers, zero-byte transfers and two sends to one tensor on one destination. group_transfers
 * merges transfers that share source, tensor and size into PendingGroups. exchange_groups_conflict
 * and conflict_graph mark groups that share any tile. color_groups partitions the groups so that
 * no tile plays two roles in one colour. plain_dsatur, a direct DSatur, pins color_groups' choice
 * order on random phases.
 */
#include "transfer_groups.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <set>
#include <tuple>

namespace vuq::compiler {
namespace {

// Defaults of tensor 1 and 64 bytes let most cases differ only in their tiles.
Transfer transfer(u16 source, u16 destination, u64 tensor = 1, u32 bytes = 64) {
    return {source, destination, TensorId{tensor}, bytes};
}

PendingGroup group(u16 source, std::vector<u16> destinations, u64 tensor = 1, u32 bytes = 64) {
    return {source, TensorId{tensor}, bytes, std::move(destinations)};
}

TEST(ValidateTransfers, FirstOffendingTransferDecides) {
    struct Case {
        const char* name;
        std::vector<Transfer> transfers;
        const char* error;  // null when valid
    };
    // The first offending transfer in list order decides the error. A self transfer listed before
    // a duplicate reports the invalid transfer; a duplicate listed before a self transfer reports
    // multiple sends. The key is destination plus tensor, so two sources sending tensor 1 to tile
    // 1 also clash.
    const Case cases[] = {
        {"empty", {}, nullptr},
        {"distinct", {transfer(0, 1), transfer(0, 2), transfer(1, 0, 2)}, nullptr},
        {"self", {transfer(3, 3)}, "invalid exchange transfer"},
        {"zero bytes", {transfer(3, 4, 1, 0)}, "invalid exchange transfer"},
        {"same destination and tensor from two sources",
         {transfer(0, 1), transfer(2, 1)},
         "multiple sends target one tensor region in an epoch"},
        {"duplicate before a later self transfer",
         {transfer(0, 1), transfer(0, 1), transfer(5, 5)},
         "multiple sends target one tensor region in an epoch"},
        {"self transfer tested before the duplicate",
         {transfer(1, 1), transfer(0, 1), transfer(1, 1)},
         "invalid exchange transfer"},
        {"odd byte counts pass", {transfer(0, 1, 1, 6)}, nullptr},
    };
    for (const auto& c : cases) {
        const auto result = validate_transfers(c.transfers);
        if (c.error) {
            EXPECT_EQ(result, std::unexpected(CompileError::graph(c.error))) << c.name;
        } else {
            EXPECT_TRUE(result) << c.name;
        }
    }
}

TEST(GroupTransfers, SameSourceTensorAndSizeShareAGroup) {
    const std::vector<Transfer> transfers = {transfer(0, 2), transfer(0, 1), transfer(0, 3, 1, 128),
                                             transfer(4, 5), transfer(0, 7, 2)};
    // Groups keep first-appearance order, and 0→2 then 0→1 come out as destinations {1, 2}. A
    // different byte count or tensor from the same source starts a new group.
    EXPECT_EQ(group_transfers(transfers),
              (std::vector<PendingGroup>{group(0, {1, 2}), group(0, {3}, 1, 128), group(4, {5}),
                                         group(0, {7}, 2)}));
    EXPECT_TRUE(group_transfers({}).empty());
}

TEST(GroupsConflict, AnySharedTile) {
    struct Case {
        u16 left_source;
        std::vector<u16> left;
        u16 right_source;
        std::vector<u16> right;
        bool conflict;
    };
    // A tile counts as shared whether it is a source or a destination on either side; each case
    // runs in both argument orders to show the test is symmetric.
    const Case cases[] = {
        {0, {1}, 0, {2}, true},     // same source
        {0, {1, 3}, 3, {4}, true},  // right source receives on the left
        {3, {4}, 0, {1, 3}, true},  // left source receives on the right
        {0, {1, 5}, 2, {5}, true},  // shared destination
        {0, {1, 2}, 3, {4, 5}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(exchange_groups_conflict(c.left_source, c.left, c.right_source, c.right),
                  c.conflict);
        EXPECT_EQ(exchange_groups_conflict(c.right_source, c.right, c.left_source, c.left),
                  c.conflict);
    }
}

TEST(ConflictGraph, MatchesThePairwiseTest) {
    // The last group meets the first on three tiles.
    const std::vector<PendingGroup> groups = {
        group(0, {1, 2}), group(3, {4}),  group(4, {5}),         group(0, {6}, 2),
        group(7, {2, 8}), group(9, {10}), group(8, {0, 1, 2}, 3)};
    // Adjacency lists hold neighbour indices in ascending order, which ElementsAreArray checks,
    // and never the group itself.
    const auto adjacency = conflict_graph(groups);
    for (u64 i = 0; i < groups.size(); ++i) {
        std::vector<u64> expected;
        for (u64 j = 0; j < groups.size(); ++j) {
            if (i != j && exchange_groups_conflict(groups[i].source, groups[i].destinations,
                                                   groups[j].source, groups[j].destinations)) {
                expected.push_back(j);
            }
        }
        EXPECT_THAT(adjacency[i], ::testing::ElementsAreArray(expected)) << i;
    }
}

TEST(ColorGroups, DSaturWithItsTieRule) {
    struct Case {
        const char* name;
        std::vector<PendingGroup> groups;
        std::vector<std::vector<usize>> colors;  // group indices per colour
    };
    // Worked forwarding case: groups 1 and 2 share tile 4 and group 0 meets neither. Group 1 wins
    // the first pick on degree 1 and source 3 below 4 and takes colour 0. Group 2 then sees colour
    // 0 and takes colour 1. Group 0 takes colour 0.
    const Case cases[] = {
        {"none", {}, {}},
        {"ring", {group(0, {1}), group(1, {2}), group(2, {3}), group(3, {0})}, {{0, 2}, {1, 3}}},
        {"equal keys: the larger index first",
         {group(5, {9}, 1, 64), group(5, {8}, 1, 128)},
         {{1}, {0}}},
        {"forwarding tile", {group(0, {1, 2}), group(3, {4}), group(4, {5})}, {{0, 1}, {2}}},
        {"disjoint", {group(4, {5}), group(0, {1}), group(2, {3})}, {{0, 1, 2}}},
    };
    for (const auto& c : cases) {
        std::vector<std::vector<PendingGroup>> expected;
        for (const auto& color : c.colors) {
            expected.emplace_back();
            for (const usize i : color)
                expected.back().push_back(c.groups[i]);
        }
        // auto(c.groups) makes a temporary copy, so the case's groups stay intact for building the
        // expected colours.
        EXPECT_EQ(color_groups(auto(c.groups)), expected) << c.name;
    }
}

// DSatur as written down: at each step the uncoloured group with the most
// distinct neighbour colours, then the most neighbours, the smaller source,
// the smaller tensor, the larger index; it takes the smallest colour none of
// its neighbours has.
std::vector<std::vector<PendingGroup>> plain_dsatur(const std::vector<PendingGroup>& groups) {
    const usize n = groups.size();
    // A group never conflicts with itself, matching the adjacency lists of conflict_graph.
    const auto conflict = [&](usize i, usize j) {
        return i != j && exchange_groups_conflict(groups[i].source, groups[i].destinations,
                                                  groups[j].source, groups[j].destinations);
    };
    // Degree is the neighbour count in the conflict graph, and it does not change while colouring.
    std::vector<usize> degree(n, 0);
    for (usize i = 0; i < n; ++i) {
        for (usize j = 0; j < n; ++j)
            degree[i] += conflict(i, j) ? 1 : 0;
    }
    // seen[i] holds the distinct colours already given to i's neighbours; its size is the
    // saturation that ranks first.
    std::vector<std::set<usize>> seen(n);
    std::vector<std::optional<usize>> colors(n);
    // Tuple order gives the tie rule: source and tensor are negated so that smaller values rank
    // higher, and the index comes last, so the larger index wins a full tie. For example, two
    // groups with source 5 and tensor 1 leave index 1 ahead of 0.
    const auto preference = [&](usize i) {
        return std::tuple(seen[i].size(), degree[i], -int{groups[i].source},
                          -static_cast<i64>(groups[i].tensor.value), i);
    };
    usize color_count = 0;
    for (usize step = 0; step < n; ++step) {
        std::optional<usize> chosen;
        for (usize i = 0; i < n; ++i) {
            if (!colors[i] && (!chosen || preference(*chosen) < preference(i)))
                chosen = i;
        }
        // The colour is the smallest one missing from seen, so using colour c means 0 to c−1 are
        // already used and no colour bucket of the result is empty.
        usize color = 0;
        while (seen[*chosen].contains(color))
            ++color;
        colors[*chosen] = color;
        color_count = std::max(color_count, color + 1);
        for (usize j = 0; j < n; ++j) {
            if (conflict(*chosen, j))
                seen[j].insert(color);
        }
    }
    // Within a colour, groups are placed in index order, which is the order color_groups must
    // reproduce.
    std::vector<std::vector<PendingGroup>> colored(color_count);
    for (usize i = 0; i < n; ++i)
        colored[*colors[i]].push_back(groups[i]);
    return colored;
}

TEST(ColorGroups, ChoosesAsPlainDSaturDoes) {
    // From sparse phases with a few colours to crowded ones that need more
    // than 64: many groups on few tiles.
    struct Case {
        usize groups;
        u16 tiles;
        usize destinations;
    };
    // The first cases spread few groups over many tiles; the last crowd hundreds onto 16 or 12
    // tiles, where the test also demands more than 64 colours.
    const Case cases[] = {{60, 200, 2}, {150, 40, 4}, {300, 16, 3}, {400, 12, 1}};
    // The fixed seed makes the generated groups the same on every run.
    std::mt19937 random(7);
    for (const Case& c : cases) {
        std::vector<PendingGroup> groups;
        for (usize i = 0; i < c.groups; ++i) {
            std::vector<u16> tiles(c.tiles);
            for (u16 t = 0; t < c.tiles; ++t)
                tiles[t] = t;
            // This is a partial Fisher–Yates shuffle: each swap draws from positions k up to the
            // tile count. Positions 0 to destinations therefore end up holding distinct tiles, the
            // first being the source, so a group never sends to itself.
            for (usize k = 0; k <= c.destinations; ++k)
                std::swap(tiles[k], tiles[k + random() % (c.tiles - k)]);
            std::vector<u16> destinations(
                tiles.begin() + 1, tiles.begin() + 1 + static_cast<std::ptrdiff_t>(c.destinations));
            std::sort(destinations.begin(), destinations.end());
            // Tensor ids from 1 to 8 repeat across groups, so the tensor tie-break is exercised.
            groups.push_back(group(tiles[0], std::move(destinations), random() % 8 + 1));
        }
        const auto colored = color_groups(auto(groups));
        EXPECT_EQ(colored, plain_dsatur(groups)) << c.groups << " groups on " << c.tiles;
        if (c.tiles <= 16)
            EXPECT_GT(colored.size(), 64u) << c.groups << " groups on " << c.tiles;
    }
}

TEST(ColorGroups, NoTileHasTwoRolesInOneColor) {
    // A dense phase: every tile sends its own tensor to the next four tiles.
    std::vector<Transfer> transfers;
    for (u16 s = 0; s < 40; ++s) {
        for (u16 k = 1; k <= 4; ++k)
            transfers.push_back(transfer(s, (s + k * 7) % 40, s));
    }
    const auto colored = color_groups(group_transfers(transfers));
    usize total = 0;
    for (const auto& color : colored) {
        ASSERT_FALSE(color.empty());
        std::set<u16> used;
        for (const PendingGroup& g : color) {
            // insert returns false in second when the tile already appears in this colour, which
            // is exactly the double role the rule forbids.
            EXPECT_TRUE(used.insert(g.source).second);
            for (const u16 d : g.destinations)
                EXPECT_TRUE(used.insert(d).second);
        }
        total += color.size();
    }
    // Every group lands in exactly one colour, so none is lost or duplicated.
    EXPECT_EQ(total, 40u);
}

}  // namespace
}  // namespace vuq::compiler
