/*
 * Checks the k310 topology: the logical-to-physical tile mapping against sampled pairs and as a
 * permutation of 0 to 1471, the range check on lookups, and route_displacement, time_to_mux and
 * direction on chosen pairs and across every distinct pair.
 */
#include "vuq/exchange/topology.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace vuq::exchange {
namespace {

TEST(K310, LogicalToPhysicalSamples) {
    const std::pair<u16, u16> cases[] = {{0, 0},     {1, 2},  {2, 64},     {45, 1410},  {46, 1409},
                                         {47, 1411}, {92, 4}, {700, 1117}, {1000, 361}, {1471, 63}};
    for (auto [logical, physical] : cases) {
        EXPECT_EQ(k310_logical_to_physical(logical), physical) << logical;
    }
}

// The sorted map equals 0 through 1471 only if every physical tile appears exactly once.
TEST(K310, MappingIsAPermutation) {
    auto map = Topology::k310().logical_to_physical();
    ASSERT_EQ(map.size(), 1472u);
    std::sort(map.begin(), map.end());
    for (u16 i = 0; i < 1472; ++i)
        ASSERT_EQ(map[i], i);
}

TEST(K310, PhysicalLookup) {
    const Topology k310 = Topology::k310();
    EXPECT_EQ(k310.tile_count(), 1472u);
    EXPECT_EQ(k310.physical(1471), 63);
    EXPECT_EQ(k310.physical(1472), std::unexpected(ExchangeError::tile(1472)));
}

TEST(RouteTiming, DisplacementDirectionAndTimeToMux) {
    struct Case {
        u32 s, d;
        i32 displacement, mux;
    };
    // direction is 1 for a displacement of 1 or more and 2 otherwise; (60, 0) with -5 gives 2.
    const Case cases[] = {
        {0, 0, 1, -29},  {0, 4, 7, -28},    {69, 42, 22, -18},
        {60, 0, -5, -9}, {42, 69, -25, 29}, {1471, 3, 4, 34},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(route_displacement(c.s, c.d), c.displacement) << c.s << "->" << c.d;
        EXPECT_EQ(time_to_mux(c.s, c.d), c.mux) << c.s << "->" << c.d;
        EXPECT_EQ(direction(c.s, c.d), c.displacement >= 1 ? 1u : 2u);
    }
    EXPECT_EQ(route_displacement(0, 32), 47);
    EXPECT_EQ(route_displacement(60, 0), -5);
    EXPECT_EQ(time_to_mux(1471, 0), 31);
    EXPECT_EQ(time_to_mux(100, 1400), -24);
    EXPECT_EQ(time_to_mux(1442, 0), 112);
    EXPECT_EQ(time_to_mux(1, 1412), -78);
}

// Same-tile pairs, such as (0, 0) with mux time -29, are left out of the bounds.
TEST(RouteTiming, BoundsOverAllDistinctPairs) {
    i32 lo = 0, hi = 0, dlo = 0, dhi = 0;
    for (u32 s = 0; s < 1472; ++s) {
        for (u32 d = 0; d < 1472; ++d) {
            if (s == d)
                continue;
            lo = std::min(lo, time_to_mux(s, d));
            hi = std::max(hi, time_to_mux(s, d));
            dlo = std::min(dlo, route_displacement(s, d));
            dhi = std::max(dhi, route_displacement(s, d));
        }
    }
    // The extremes -78 and 112 come from (1, 1412) and (1442, 0), the pairs pinned above.
    EXPECT_EQ(lo, -78);
    EXPECT_EQ(hi, 112);
    EXPECT_GE(dlo, -47);
    EXPECT_LE(dhi, 47);
}

}  // namespace
}  // namespace vuq::exchange
