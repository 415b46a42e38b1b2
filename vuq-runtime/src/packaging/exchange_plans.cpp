#include "vuq/runtime/packaging/exchange_plans.hpp"

#include <algorithm>
#include <optional>
#include <span>
#include <string_view>

#include "vuq/exchange/instructions.hpp"
#include "vuq/exchange/plan_rows.hpp"
#include "vuq/runtime/packaging/placed_word_blocks.hpp"
#include "vuq/support/checked.hpp"
#include "vuq/support/hex.hpp"
#include "vuq/support/log.hpp"
#include "vuq/support/try.hpp"

namespace vuq::runtime {
namespace {

// Rows start on 8-byte boundaries; run tables only need words.
constexpr u32 plan_row_alignment = 8;

// A lowered row, or the normalized copy of one.
using RowView = std::span<const u32>;

RuntimeError message(std::string_view text) {
    return RuntimeError::message(std::string(text));
}

u64 exchange_step_count(const compiler::LoweredTileProgram& program) {
    return static_cast<u64>(std::ranges::count_if(
        program.steps, [](const compiler::LoweredTileStep& step) { return step.exchange(); }));
}

bool is_templated(u64 phase, std::span<const StaticTemplateRegion> regions) {
    return std::ranges::any_of(regions, [phase](const StaticTemplateRegion& region) {
        return std::ranges::any_of(region.phase_instances, [phase](const IndexRange& range) {
            return range.start <= phase && phase < range.end;
        });
    });
}

// Everything after the first return word is padding of the lowered row and
// never runs, so it is not part of the plan.
RowView cut_after_return(RowView row) {
    const auto ret = std::ranges::find(row, exchange::return_word);
    return ret == row.end() ? row : row.first(static_cast<usize>(ret - row.begin()) + 1);
}

Result<static_codegen::StaticPlanPatch> plan_patch(u32 plan_address, usize index, u32 instruction) {
    const auto word_address = checked_cast<u32>(u64{plan_address} + 4 * u64{index});
    if (!word_address)
        return std::unexpected(message("exchange plan patch address overflow"));
    VUQ_TRY_ASSIGN(const u16 word_offset, narrow<u16>(index));
    return static_codegen::StaticPlanPatch{
        .word_address = *word_address, .word_offset = word_offset, .instruction = instruction};
}

// What deduplication needs besides its result: the distinct rows placed so
// far, the patch list and room for a normalized row. One scratch serves tile
// after tile, so its buffers are allocated once per packaging call rather
// than per tile.
struct PlanScratch {
    PlacedWordBlocks rows;
    std::vector<std::optional<static_codegen::StaticPlanPatch>> patches;
    std::vector<u32> normalized;
};

// Stores every distinct row of the program from the base on and gives each
// Exchange step its row's address. A row is copied only when it is stored.
class PlanRegionBuilder {
  public:
    PlanRegionBuilder(u64 launch_count, PlanScratch& scratch) : scratch_(scratch) {
        scratch_.rows.clear();
        scratch_.patches.clear();
        scratch_.patches.reserve(launch_count);
        plans_.addresses.reserve(launch_count);
        // A tile has at most one distinct row per Exchange step; the list is
        // trimmed to its length once the tile is done.
        plans_.rows.reserve(launch_count);
    }

    Result<void> add_step(const compiler::LoweredTileStep::Exchange& step, bool templated) {
        RowView row = step.row ? RowView(*step.row) : RowView();
        std::optional<std::pair<usize, u32>> sender;
        if (templated) {
            scratch_.normalized.assign(row.begin(), row.end());
            sender = exchange::normalize_sender_instruction(scratch_.normalized);
            row = scratch_.normalized;
        }

        VUQ_TRY_ASSIGN(const u32 address, address_of(cut_after_return(row)));
        plans_.addresses.push_back(address);
        if (!sender) {
            scratch_.patches.emplace_back();
            return {};
        }
        VUQ_TRY_ASSIGN(const auto patch, plan_patch(address, sender->first, sender->second));
        scratch_.patches.emplace_back(patch);
        return {};
    }

    u32 cursor() const { return cursor_; }
    std::span<const std::optional<static_codegen::StaticPlanPatch>> patches() const {
        return scratch_.patches;
    }
    TileExchangePlans& plans() { return plans_; }

  private:
    Result<u32> address_of(RowView row) {
        return scratch_.rows.find_or_add(row, [&]() -> Result<u32> {
            VUQ_TRY_ASSIGN(const u32 bytes, narrow<u32>(u64{row.size()} * 4));
            const auto address = checked_align_up(cursor_, plan_row_alignment);
            const auto end = address ? checked_add(*address, bytes) : std::nullopt;
            if (!end)
                return std::unexpected(message("exchange plan address overflow"));
            cursor_ = *end;
            plans_.rows.emplace_back(*address, std::vector<u32>(row.begin(), row.end()));
            return *address;
        });
    }

    PlanScratch& scratch_;
    TileExchangePlans plans_;
    u32 cursor_ = plan_region_base;
};

Result<TileExchangePlans> deduplicate_with(const compiler::LoweredTileProgram& program,
                                           std::span<const StaticTemplateRegion> regions,
                                           bool profiled, u64 launch_count, PlanScratch& scratch) {
    PlanRegionBuilder builder(launch_count, scratch);
    for (const auto& step : program.steps) {
        if (const auto* exchange = step.exchange())
            VUQ_TRY(builder.add_step(*exchange, is_templated(exchange->phase, regions)));
    }

    TileExchangePlans& plans = builder.plans();
    plans.rows.shrink_to_fit();
    // A run's table and a template's record would both describe the same steps.
    const bool runs_enabled = !profiled && regions.empty();
    VUQ_TRY_ASSIGN(auto runs, static_codegen::plan_exchange_compute_runs(
                                  program, plans.addresses, builder.cursor(), runs_enabled));
    plans.compute_runs = std::move(runs.runs);
    plans.end = runs.cursor;

    // Template records are placed by the packager outside the plan region, so
    // their cursor starts anywhere and is dropped.
    VUQ_TRY_ASSIGN(auto templates, static_codegen::plan_static_templates(
                                       program, plans.addresses, builder.patches(), regions, 0));
    plans.templates = std::move(templates.plans);
    return std::move(plans);
}

}  // namespace

Result<u64> exchange_launch_count(std::span<const compiler::LoweredTileProgram> programs) {
    if (programs.empty())
        return 0;
    const u64 count = exchange_step_count(programs.front());
    for (const auto& program : programs.subspan(1)) {
        if (exchange_step_count(program) != count)
            return std::unexpected(message("per-tile programs disagree on exchange launch count"));
    }
    return count;
}

Result<TileExchangePlans> deduplicate_tile_exchange_plans(
    const compiler::LoweredTileProgram& program, std::span<const StaticTemplateRegion> regions,
    bool profiled, u64 launch_count) {
    PlanScratch scratch;
    return deduplicate_with(program, regions, profiled, launch_count, scratch);
}

Result<std::vector<TileExchangePlans>> deduplicate_exchange_plans(
    std::span<const compiler::LoweredTileProgram> programs,
    std::span<const StaticTemplateRegion> regions, bool profiled) {
    VUQ_TRY_ASSIGN(const u64 launch_count, exchange_launch_count(programs));
    std::vector<TileExchangePlans> tiles;
    tiles.reserve(programs.size());
    PlanScratch scratch;
    for (const auto& program : programs) {
        VUQ_TRY_ASSIGN(auto plans,
                       deduplicate_with(program, regions, profiled, launch_count, scratch));
        tiles.push_back(std::move(plans));
    }

    // Without tiles both ends are the empty region's.
    u32 minimum_end = tiles.empty() ? plan_region_base : tiles.front().end;
    u32 maximum_end = minimum_end;
    for (const auto& plans : tiles) {
        minimum_end = std::min(minimum_end, plans.end);
        maximum_end = std::max(maximum_end, plans.end);
    }
    VUQ_DEBUG("vuq_runtime", "deduplicated device exchange plans",
              log::Field("minimum_plan_end", hex_address(minimum_end)),
              log::Field("maximum_plan_end", hex_address(maximum_end)));
    return tiles;
}

}  // namespace vuq::runtime
