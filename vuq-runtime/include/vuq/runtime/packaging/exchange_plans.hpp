#pragma once

// The plan region of a tile. A lowered program carries one exchange row per
// exchange step, and most of a tile's rows repeat (every exchange it sits out
// has the same inactive row). The generated program calls rows instead of
// containing them, so each distinct row is stored once from 0x58000 on, and
// the tables of the compact exchange/compute runs follow the last row.

#include <span>
#include <utility>
#include <vector>

#include "vuq/compiler/tile_program.hpp"
#include "vuq/runtime/codegen/static_codegen_runs.hpp"
#include "vuq/runtime/codegen/static_template_region.hpp"
#include "vuq/runtime/codegen/static_templates.hpp"
#include "vuq/runtime/error.hpp"
#include "vuq/runtime/packaging/tile_memory.hpp"
#include "vuq/support/types.hpp"

namespace vuq::runtime {

struct TileExchangePlans {
    // The plan address of each Exchange step, in step order.
    std::vector<u32> addresses;
    // Each distinct stored row once with its plan address, in order of first
    // appearance; the addresses strictly increase and are 8-byte aligned.
    std::vector<std::pair<u32, std::vector<u32>>> rows;
    std::vector<static_codegen::ExchangeComputeRun> compute_runs;
    std::vector<static_codegen::StaticTemplatePlan> templates;
    // The first address after the last row or run table; the plan region is
    // [plan_region_base, end).
    u32 end = plan_region_base;

    bool operator==(const TileExchangePlans&) const = default;
};

// The number of Exchange steps that every program has (0 without programs),
// or "per-tile programs disagree on exchange launch count".
Result<u64> exchange_launch_count(std::span<const compiler::LoweredTileProgram> programs);

// The plan region of one tile. `profiled` tells that the packaging call
// carries profile code, which turns compact runs off; so do template regions.
// `launch_count` only sizes the per-step lists.
Result<TileExchangePlans> deduplicate_tile_exchange_plans(
    const compiler::LoweredTileProgram& program, std::span<const StaticTemplateRegion> regions,
    bool profiled, u64 launch_count);

// The plan regions of all tiles, program i for logical tile i, after the
// launch-count check; logs the spread of the plan region ends.
Result<std::vector<TileExchangePlans>> deduplicate_exchange_plans(
    std::span<const compiler::LoweredTileProgram> programs,
    std::span<const StaticTemplateRegion> regions, bool profiled);

}  // namespace vuq::runtime
