#pragma once

// Exchange lowering one phase at a time, for its two users: exchange lowering
// collects every phase with its groups, tile-program lowering hands each
// phase's rows to the tile programs as soon as the phase is lowered, so that
// no more than one phase's rows and groups exist at once.

#include <utility>
#include <vector>

#include "vuq/compiler/exchange_lowering.hpp"
#include "vuq/compiler/schedule.hpp"
#include "vuq/exchange/plan_rows.hpp"
#include "vuq/support/types.hpp"

namespace vuq::exchange {
class Topology;
}

namespace vuq::compiler::detail {

// One lowered exchange phase: the finished program of every tile that takes
// part, by ascending tile, and, when they are kept, its groups in slot order.
struct PhaseRows {
    u64 phase = 0;
    // Something moves: the phase has its one epoch.
    bool has_epoch = false;
    std::vector<std::pair<u16, std::vector<u32>>> tile_rows;
    std::vector<LoweredExchangeGroup> groups;
    ExchangeCost cost;
};

// The error of a schedule with more tiles than the topology.
Result<void> check_exchange_topology(const Schedule& schedule, const exchange::Topology& topology);

// Lowers a schedule's exchange phases in schedule order. `enter` is called for
// every phase in order, `lower` for each exchange phase after its `enter`.
class ExchangeLowering {
  public:
    ExchangeLowering(const Schedule& schedule, const exchange::Topology& topology,
                     const AllocationIndex& index, bool keep_groups);
    ~ExchangeLowering();
    ExchangeLowering(const ExchangeLowering&) = delete;
    ExchangeLowering& operator=(const ExchangeLowering&) = delete;

    void enter(u64 phase);
    Result<PhaseRows> lower(u64 phase, const Phase::Exchange& exchange);
    // The summary event of a lowering that reached the last phase.
    void log_summary() const;

  private:
    class StagingWindows;
    class PhaseLowering;

    const exchange::Topology& topology_;
    const AllocationIndex& index_;
    bool keep_groups_;
    std::unique_ptr<StagingWindows> staging_;
    // One builder per logical tile, reused from phase to phase.
    std::vector<exchange::PlanProgramBuilder> builders_;
    u64 phases_ = 0;
    u32 launches_ = 0;
};

}  // namespace vuq::compiler::detail
