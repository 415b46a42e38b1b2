/*
 * Plans the default blocked GEMM, lowers its schedule twice against the k310 topology, and checks
 * that both results match tile by tile and step by step. It then walks the first result's exchange
 * steps. Every tile must list the same sequence of exchange phases. All active rows of one phase
 * must report the same cycle count from plan_event_cycles.
 */
#include <gtest/gtest.h>

#include <map>
#include <optional>

#include "default_gemm.hpp"
#include "vuq/compiler/gemm.hpp"
#include "vuq/compiler/tile_program.hpp"
#include "vuq/exchange/plan_rows.hpp"
#include "vuq/exchange/topology.hpp"

namespace vuq::compiler {
namespace {

// The same schedule must always lower to the same words in the same order.
TEST(LoweringDeterminism, DefaultGemmLowersToTheSameWordsTwice) {
    const auto topology = exchange::Topology::k310();
    const auto plan = plan_blocked_gemm(default_gemm_config());
    // ASSERT stops the test on a planning error and prints its display text, so the empty result
    // is never dereferenced.
    ASSERT_TRUE(plan) << plan.error().display();
    const auto first = plan->schedule.lower_tile_programs(topology);
    ASSERT_TRUE(first) << first.error().display();
    const auto second = plan->schedule.lower_tile_programs(topology);
    ASSERT_TRUE(second) << second.error().display();

    // The program count is pinned, so a change in the default config or in lowering fails here and
    // not only as a mismatch between the two runs.
    ASSERT_EQ(first->size(), 1472u);
    ASSERT_EQ(second->size(), first->size());
    for (usize t = 0; t < first->size(); ++t) {
        const auto& a = (*first)[t].steps;
        const auto& b = (*second)[t].steps;
        ASSERT_EQ(a.size(), b.size()) << "tile " << t;
        for (usize s = 0; s < a.size(); ++s)
            ASSERT_EQ(a[s], b[s]) << "tile " << t << " step " << s;
    }

    // Every tile has the same exchange steps, and every active row of a phase
    // spans the same cycles, so all tiles leave each epoch together.
    std::map<u64, u32> horizons;
    // Stays empty until the first tile is seen; every later tile's phase list is compared against
    // that first tile's list.
    std::optional<std::vector<u64>> reference_phases;
    usize active_rows = 0;
    for (const LoweredTileProgram& program : *first) {
        std::vector<u64> exchange_phases;
        for (const LoweredTileStep& step : program.steps) {
            const auto* exchange = step.exchange();
            if (!exchange)
                continue;
            exchange_phases.push_back(exchange->phase);
            // Inactive rows still count in the phase list above, but they are left out of the
            // active count and the cycle check.
            if (exchange->inactive())
                continue;
            ++active_rows;
            const u32 cycles = *exchange::plan_event_cycles(*exchange->row);
            // try_emplace stores the first active row's cycles for a phase and keeps that entry
            // afterwards, so every later row is compared against it: if phase 3 first records 40
            // cycles, a row with 41 fails.
            const auto [it, inserted] = horizons.try_emplace(exchange->phase, cycles);
            ASSERT_EQ(it->second, cycles)
                << "tile " << program.tile << " phase " << exchange->phase;
        }
        if (!reference_phases)
            reference_phases = exchange_phases;
        ASSERT_EQ(exchange_phases, *reference_phases) << "tile " << program.tile;
    }
    // Guards against a vacuous pass in which every exchange row is inactive and the cycle check
    // never runs.
    EXPECT_GT(active_rows, 0u);
}

}  // namespace
}  // namespace vuq::compiler
