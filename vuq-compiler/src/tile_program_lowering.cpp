// Distributes lowered exchange epochs over the tiles and resolves every
// compute command's tensors to tile addresses. Every tile gets one exchange
// step per epoch, the inactive row when it sits an epoch out, so all programs
// meet at the same syncs.
#include <fmt/format.h>

#include <memory>
#include <unordered_map>

#include "vuq/compiler/exchange_lowering.hpp"
#include "vuq/compiler/tile_program.hpp"
#include "vuq/support/log.hpp"
#include "vuq/support/try.hpp"

namespace vuq::compiler {

namespace {

using Row = std::shared_ptr<const std::vector<u32>>;

Result<void> append_exchange_steps(std::vector<LoweredTileProgram>& programs,
                                   const LoweredExchangePhase& lowered, const Row& inactive_row,
                                   u16 tile_count) {
    // The row of a tile without a program would be dropped silently: its data
    // would never be sent, or never arrive.
    for (const LoweredExchangeEpoch& epoch : lowered.epochs) {
        const auto beyond = epoch.tile_rows.lower_bound(tile_count);
        if (beyond != epoch.tile_rows.end()) {
            return std::unexpected(CompileError::graph(
                fmt::format("exchange tile {} exceeds tile count {}", beyond->first, tile_count)));
        }
    }
    for (u64 e = 0; e < lowered.epochs.size(); ++e) {
        const auto& tile_rows = lowered.epochs[e].tile_rows;
        for (LoweredTileProgram& program : programs) {
            const auto it = tile_rows.find(program.tile);
            const Row row = it == tile_rows.end()
                                ? inactive_row
                                : std::make_shared<const std::vector<u32>>(it->second);
            program.steps.push_back({LoweredTileStep::Exchange{lowered.phase, e, row}});
        }
    }
    return {};
}

Result<void> append_compute_steps(std::vector<LoweredTileProgram>& programs,
                                  const Phase::Compute& compute, u64 p,
                                  const AllocationIndex& index, u16 tile_count) {
    std::vector<bool> active(programs.size(), false);
    for (const KernelCommand& command : compute.commands) {
        const u16 t = command.tile;
        if (t >= tile_count) {
            return std::unexpected(CompileError::graph(
                fmt::format("compute command tile {} exceeds tile count {}", t, tile_count)));
        }
        active[t] = true;
        VUQ_TRY_ASSIGN(const u32 output_address, index.home_address(command.output, t));
        std::vector<u32> input_addresses;
        input_addresses.reserve(command.inputs.size());
        for (const TensorId input : command.inputs) {
            VUQ_TRY_ASSIGN(const u32 address, index.compute_input_address(input, t, p));
            input_addresses.push_back(address);
        }
        programs[t].steps.push_back({LoweredTileStep::Compute{
            LoweredComputeCommand{compute.op, p, command.output, command.inputs, output_address,
                                  std::move(input_addresses), command.arguments,
                                  command.specialization, command.metadata}}});
    }
    for (LoweredTileProgram& program : programs) {
        if (!active[program.tile]) {
            program.steps.push_back({LoweredTileStep::IdleCompute{compute.op, p}});
        }
    }
    return {};
}

}  // namespace

Result<std::vector<LoweredTileProgram>> Schedule::lower_tile_programs(
    const exchange::Topology& topology) const {
    const AllocationIndex index(allocations);
    VUQ_TRY_ASSIGN(const std::vector<LoweredExchangePhase> exchanges,
                   lower_exchanges(topology, index));
    // Looked up by phase only; iteration order never matters.
    std::unordered_map<u64, const LoweredExchangePhase*> by_phase;
    for (const LoweredExchangePhase& lowered : exchanges)
        by_phase.emplace(lowered.phase, &lowered);
    const Row inactive_row = std::make_shared<const std::vector<u32>>(inactive_exchange_row.begin(),
                                                                      inactive_exchange_row.end());

    // Every tile gets one step per exchange epoch and at least one per compute
    // phase; an exchange phase that moves nothing gives none.
    usize steps_per_tile = 0;
    for (const Phase& phase : phases)
        steps_per_tile += phase.compute() ? 1 : 0;
    for (const LoweredExchangePhase& lowered : exchanges)
        steps_per_tile += lowered.epochs.size();
    std::vector<LoweredTileProgram> programs(tile_count);
    for (u16 t = 0; t < tile_count; ++t) {
        programs[t].tile = t;
        programs[t].steps.reserve(steps_per_tile);
    }

    for (u64 p = 0; p < phases.size(); ++p) {
        if (phases[p].exchange()) {
            const auto it = by_phase.find(p);
            if (it == by_phase.end()) {
                return std::unexpected(
                    CompileError::graph(fmt::format("missing lowered exchange phase {}", p)));
            }
            VUQ_TRY(append_exchange_steps(programs, *it->second, inactive_row, tile_count));
        } else {
            VUQ_TRY(append_compute_steps(programs, *phases[p].compute(), p, index, tile_count));
        }
    }

    VUQ_INFO("vuq_compiler", "lowered per-tile programs",
             log::Field("tiles", u64{programs.size()}));
    return programs;
}

}  // namespace vuq::compiler
