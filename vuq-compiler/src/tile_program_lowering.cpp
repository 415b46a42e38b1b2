// Distributes lowered exchange epochs over the tiles and resolves every
// compute command's tensors to tile addresses. Every tile gets one exchange
// step per epoch, the inactive row when it sits an epoch out, so all programs
// meet at the same syncs.
//
// Exchange phases are lowered one at a time and their rows handed to the
// programs at once, so only one phase's rows and groups exist besides the
// programs. An exchange lowering error still wins over an error of building
// the steps, as when every exchange phase is lowered before any step is
// built: after such a step error the remaining exchange phases are lowered
// all the same, and the step error is returned only when they all succeed.
#include <fmt/format.h>

#include <memory>
#include <optional>

#include "exchange_phases.hpp"
#include "vuq/compiler/exchange_lowering.hpp"
#include "vuq/compiler/tile_program.hpp"
#include "vuq/support/log.hpp"
#include "vuq/support/try.hpp"

namespace vuq::compiler {

namespace {

using Row = std::shared_ptr<const std::vector<u32>>;

Result<void> append_exchange_steps(std::vector<LoweredTileProgram>& programs,
                                   detail::PhaseRows& lowered, const Row& inactive_row,
                                   u16 tile_count) {
    if (!lowered.has_epoch)
        return {};
    // The row of a tile without a program would be dropped silently: its data
    // would never be sent, or never arrive.
    if (!lowered.tile_rows.empty() && lowered.tile_rows.back().first >= tile_count) {
        const auto beyond = std::ranges::find_if(
            lowered.tile_rows, [&](const auto& entry) { return entry.first >= tile_count; });
        return std::unexpected(CompileError::graph(
            fmt::format("exchange tile {} exceeds tile count {}", beyond->first, tile_count)));
    }
    // Rows are by ascending tile, as the programs are; each active row moves
    // into an array of its own.
    auto next = lowered.tile_rows.begin();
    for (LoweredTileProgram& program : programs) {
        Row row = inactive_row;
        if (next != lowered.tile_rows.end() && next->first == program.tile) {
            row = std::make_shared<const std::vector<u32>>(std::move(next->second));
            ++next;
        }
        program.steps.push_back({LoweredTileStep::Exchange{lowered.phase, 0, std::move(row)}});
    }
    return {};
}

Result<void> append_compute_steps(std::vector<LoweredTileProgram>& programs,
                                  const Phase::Compute& compute, u64 p,
                                  const AllocationIndex& index, u16 tile_count,
                                  std::vector<bool>& active) {
    active.assign(programs.size(), false);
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
    VUQ_TRY(detail::check_exchange_topology(*this, topology));
    detail::ExchangeLowering exchanges(*this, topology, index, false);
    const Row inactive_row = std::make_shared<const std::vector<u32>>(inactive_exchange_row.begin(),
                                                                      inactive_exchange_row.end());

    // Every tile gets one step per exchange epoch and at least one per compute
    // phase; an exchange phase that moves nothing gives none, and one that
    // moves something has one epoch.
    usize steps_per_tile = 0;
    for (const Phase& phase : phases) {
        const Phase::Exchange* exchange = phase.exchange();
        steps_per_tile += exchange == nullptr || !exchange->transfers.empty() ? 1 : 0;
    }
    std::vector<LoweredTileProgram> programs(tile_count);
    for (u16 t = 0; t < tile_count; ++t) {
        programs[t].tile = t;
        programs[t].steps.reserve(steps_per_tile);
    }

    // The first failure of building the steps, held while the exchange
    // phases after it are lowered.
    std::optional<CompileError> step_failure;
    std::vector<bool> active;
    for (u64 p = 0; p < phases.size(); ++p) {
        exchanges.enter(p);
        Result<void> built;
        if (const Phase::Exchange* exchange = phases[p].exchange()) {
            VUQ_TRY_ASSIGN(detail::PhaseRows rows, exchanges.lower(p, *exchange));
            if (!step_failure)
                built = append_exchange_steps(programs, rows, inactive_row, tile_count);
        } else if (!step_failure) {
            built =
                append_compute_steps(programs, *phases[p].compute(), p, index, tile_count, active);
        }
        if (!built) {
            step_failure = std::move(built.error());
            // Nothing reads them again.
            std::vector<LoweredTileProgram>().swap(programs);
        }
    }
    exchanges.log_summary();
    if (step_failure)
        return std::unexpected(std::move(*step_failure));

    VUQ_INFO("vuq_compiler", "lowered per-tile programs",
             log::Field("tiles", u64{programs.size()}));
    return programs;
}

}  // namespace vuq::compiler
