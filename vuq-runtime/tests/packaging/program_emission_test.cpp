/*
 * Tests that tile_host_runs reduces a tile's per-phase host calls to the same runs a reference
 * helper finds. For each case, transfers are the inputs followed by the outputs, and the host
 * plans are built for several tiles. Each phase's address, activity and run table are then
 * collected, and the runs of the input and output stretches are compared with the function's
 * result.
 */
#include "vuq/runtime/packaging/program_emission.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "tile_programs.hpp"

namespace vuq::runtime {
namespace {

using static_codegen::test_programs::host_phase_runs;
using static_codegen::test_programs::HostPhaseCall;

const exchange::Topology topology = exchange::Topology::k310();

u16 logical_of(u16 physical) {
    const auto& map = topology.logical_to_physical();
    // This is a linear inverse of the logical-to-physical map. An id that is not in the map yields
    // the map size.
    return static_cast<u16>(std::find(map.begin(), map.end(), physical) - map.begin());
}

StaticHostTransfer transfer(HostDirection direction, u16 tile, u32 host_offset) {
    // Every transfer is 64 bytes at a fixed tile address chosen by direction, so cases differ only
    // in tile and host offset.
    return {direction,   tile, direction == HostDirection::ToTile ? 0x50180u : 0xA1000u,
            host_offset, 64,   std::nullopt};
}

// The runs the generated code calls are the maximal stretches of equal
// activity of the phase-by-phase calls: program, activity and run table of
// the tile in every phase, inputs and outputs apart.
TEST(TileHostRuns, AreTheRunsOfThePhaseByPhaseCalls) {
    constexpr auto in = HostDirection::ToTile;
    constexpr auto out = HostDirection::ToHost;
    struct Case {
        const char* name;
        std::vector<StaticHostTransfer> inputs;
        std::vector<StaticHostTransfer> outputs;
    };
    const Case cases[] = {
        {"no phases", {}, {}},
        {"inputs only", {transfer(in, 0x42, 0x40), transfer(in, 0x43, 0x80)}, {}},
        {"outputs only", {}, {transfer(out, 0x43, 0x40), transfer(out, 0x42, 0x80)}},
        {"active across the split",
         {transfer(in, 0x43, 0x40), transfer(in, 0x42, 0x80)},
         {transfer(out, 0x42, 0xC0), transfer(out, 0x42, 0x100), transfer(out, 0x43, 0x140)}},
        {"gaps and stretches",
         {transfer(in, 0x42, 0x40), transfer(in, 0x02, 0x80), transfer(in, 0x43, 0xC0),
          transfer(in, 0x43, 0x100), transfer(in, 0x40, 0x140)},
         {transfer(out, 0x43, 0x180), transfer(out, 0x80, 0x1C0)}},
    };
    for (const Case& c : cases) {
        std::vector<StaticHostTransfer> transfers = c.inputs;
        transfers.insert(transfers.end(), c.outputs.begin(), c.outputs.end());
        // Participants are built from all transfers, in input-then-output phase order.
        const HostPhaseParticipants participants(transfers);
        // 0x00 is the xreq tile of 0x02, 0x40, 0x42 and 0x80; 0x01 of 0x43.
        for (const u16 tile : {u16{0x00}, u16{0x01}, u16{0x42}, u16{0x43}, u16{0x44}}) {
            TileExchangePlans exchange_plans;
            exchange_plans.end = 0x58000;
            const auto plans =
                build_tile_host_plans({.tile = logical_of(tile), .steps = {}}, exchange_plans,
                                      topology, transfers, c.inputs, participants);
            ASSERT_TRUE(plans) << c.name << ": " << plans.error().display();
            std::vector<HostPhaseCall> calls;
            for (usize phase = 0; phase < transfers.size(); ++phase) {
                // Phases where the tile has no part have no run table, giving nullopt.
                const ActiveHostPhase* part = plans->find(phase);
                calls.push_back({plans->address(phase),
                                 host_phase_is_active(tile, transfers[phase]),
                                 part ? part->run_table : std::nullopt});
            }
            const std::span<const HostPhaseCall> all(calls);
            // The reference is split at the input count so no run crosses from inputs into
            // outputs, which the "active across the split" case checks.
            const TileHostRuns expected{host_phase_runs(all.first(c.inputs.size())),
                                        host_phase_runs(all.subspan(c.inputs.size()))};
            EXPECT_EQ(tile_host_runs(*plans, c.inputs.size(), transfers.size()), expected)
                << c.name << ", tile " << tile;
        }
    }
}

}  // namespace
}  // namespace vuq::runtime
