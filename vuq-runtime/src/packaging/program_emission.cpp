/*
 * Links each tile's support image and generates its program code, placing both in the tile's
 * memory in two passes. A first link at a fixed base and a first emission at base 0 only measure
 * sizes, and those sizes drive placement. The final link and emission at the placed bases must
 * then reproduce the measured sizes exactly. TileCodeBuilder runs the steps in a fixed order, each
 * filling per-tile tables that the next step reads; tiles needing the same retained symbol list
 * share one preliminary image, and tiles that also share an image base share one final image.
 * tile_host_runs turns a tile's active host phases into runs of active and inactive phases for the
 * input and output halves.
 */
#include "vuq/runtime/packaging/program_emission.hpp"

#include <algorithm>
#include <compare>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "vuq/runtime/packaging/support_image.hpp"
#include "vuq/support/checked.hpp"
#include "vuq/support/log.hpp"
#include "vuq/support/try.hpp"

namespace vuq::runtime {
namespace {

using SymbolList = std::vector<std::string>;

// One tile's inputs to the code generator that do not depend on placement.
struct TileEmission {
    // Points into the caller's TileCodeInputs, so those inputs must outlive every emission; the
    // same holds for `plans` and `profile`.
    const compiler::LoweredTileProgram* program = nullptr;
    const TileExchangePlans* plans = nullptr;
    TileHostRuns host_runs;
    u32 run_state = 0;
    // Null when no tile is profiled; emit passes it through as is.
    const static_codegen::ProfileCode* profile = nullptr;

    // Builds the host description from the stored runs and emits at `base`; the builder calls this
    // once at base 0 and once at the placed program base, with identical other inputs, so only the
    // base can change the output.
    Result<std::vector<u8>> emit(const elf::LinkedImage& image, u32 base) const {
        const static_codegen::HostCode host{host_runs.inputs, host_runs.outputs, run_state};
        return static_codegen::emit(*program, image.symbols, plans->addresses, plans->compute_runs,
                                    plans->templates, host, profile, base);
    }
};

// Ranges whose end is not past their start add nothing, so an empty or inverted range counts as
// zero bytes.
u64 summed_length(std::span<const AddressRange> ranges) {
    u64 total = 0;
    for (const AddressRange& range : ranges)
        total += range.end > range.start ? range.end - range.start : 0;
    return total;
}

// Why the largest program is as large as it is, for tuning the code
// generator; the template form replaces the step breakdown, which does not
// describe template bodies.
void log_largest_program(const TileCodeInputs& inputs, usize position, usize generated_bytes,
                         usize support_image_bytes) {
    // Returns before any work when Info is off, so the size breakdown is only computed when it
    // will be logged.
    if (!log::enabled(log::Level::Info, "vuq_runtime"))
        return;
    const compiler::LoweredTileProgram& program = inputs.programs[position];
    const TileExchangePlans& plans = inputs.exchange_plans[position];
    // Plan bytes run from the shared plan region base to this tile's plan end, clamped to zero
    // when the end is not above that base.
    const u64 exchange_plan_bytes = plans.end > plan_region_base ? plans.end - plan_region_base : 0;
    const u64 host_bytes = summed_length(inputs.host_runtime_ranges[position]);

    std::vector<log::Field> fields{log::Field("logical_tile", program.tile),
                                   log::Field("generated_bytes", u64{generated_bytes})};
    std::string message;
    if (plans.templates.empty()) {
        message = "largest generated tile program breakdown";
        const static_codegen::StepCodeSize size =
            static_codegen::step_code_size(program, plans.compute_runs);
        const u64 counted = size.exchange + size.compute + size.fused_run;
        // Whatever the exchange, compute and fused-run code does not account for is reported as
        // host and control code, clamped at zero in case the counted parts exceed the total.
        const u64 host_and_control = generated_bytes > counted ? generated_bytes - counted : 0;
        fields.emplace_back("generated_exchange_bytes", size.exchange);
        fields.emplace_back("generated_compute_bytes", size.compute);
        fields.emplace_back("generated_unrolled_compute_calls", size.compute_calls);
        fields.emplace_back("generated_fused_compute_calls", size.fused_compute_calls);
        fields.emplace_back("generated_compute_argument_words", size.compute_argument_words);
        fields.emplace_back("generated_fused_run_bytes", size.fused_run);
        fields.emplace_back("generated_fused_runs", u64{plans.compute_runs.size()});
        fields.emplace_back("generated_host_and_control_bytes", host_and_control);
    } else {
        message = "largest generated tile program uses static templates";
        std::vector<std::string> names;
        u64 instances = 0;
        u64 record_words = 0;
        for (const static_codegen::StaticTemplatePlan& plan : plans.templates) {
            names.push_back(plan.name);
            instances += plan.records.size();
            for (const auto& record : plan.records)
                record_words += record.size();
        }
        fields.push_back(log::display("template_names", fmt::format("{}", names)));
        fields.emplace_back("template_instances", instances);
        // Each record word counts as four bytes.
        fields.emplace_back("template_record_bytes", record_words * 4);
    }
    fields.emplace_back("support_image_bytes", u64{support_image_bytes});
    fields.emplace_back("exchange_plan_bytes", exchange_plan_bytes);
    fields.emplace_back("host_plan_and_state_bytes", host_bytes);
    log::dispatch(log::Level::Info, "vuq_runtime", std::move(message), std::move(fields));
}

}  // namespace

namespace {

// Appends the runs of phases [first, last), in which the tile is active in
// the phases of `active` (ascending, all inside the range).
void append_runs(std::vector<static_codegen::HostPhaseRun>& runs, const TileHostPlans& plans,
                 std::span<const ActiveHostPhase> active, usize first, usize last) {
    // Each active stretch adds at most itself and the inactive run before it.
    runs.reserve(runs.size() + 2 * active.size() + 1);
    // `phase` is the first phase not yet covered by a run; `i` walks the active entries.
    usize phase = first;
    usize i = 0;
    while (i < active.size()) {
        if (active[i].phase > phase)
            runs.push_back({active[i].phase - phase, false, plans.follower, std::nullopt});
        // The active run below spans end - i entries but advances `phase` to one past active[end -
        // 1].phase, so the stretch must hold consecutive phases. Example with first 0, last 6,
        // active phases {2, 3, 5}, the first stretch ending at index 2: inactive 2, active 2, then
        // phase 4; inactive 1, active 1, then phase 6, and no trailing run.
        const usize end =
            active_stretch_end(active, i, [](const ActiveHostPhase&) { return false; });
        runs.push_back({end - i, true, active[i].address, active[i].run_table});
        phase = active[end - 1].phase + 1;
        i = end;
    }
    // Covers the inactive phases after the last active one, or the whole range when `active` is
    // empty.
    if (phase < last)
        runs.push_back({last - phase, false, plans.follower, std::nullopt});
}

}  // namespace

// Splits the tile's ascending active phases by phase: entries below input_count go to the input
// runs, entries from input_count up to phase_count go to the output runs, and any at or past
// phase_count are dropped. input_count must not exceed phase_count, or outputs_end could precede
// outputs_begin.
TileHostRuns tile_host_runs(const TileHostPlans& plans, usize input_count, usize phase_count) {
    const std::span<const ActiveHostPhase> active(plans.active);
    const auto outputs_begin =
        std::ranges::lower_bound(active, input_count, {}, &ActiveHostPhase::phase);
    const auto outputs_end =
        std::ranges::lower_bound(active, phase_count, {}, &ActiveHostPhase::phase);
    TileHostRuns runs;
    append_runs(runs.inputs, plans, {active.begin(), outputs_begin}, 0, input_count);
    append_runs(runs.outputs, plans, {outputs_begin, outputs_end}, input_count, phase_count);
    return runs;
}

namespace {

// What decides a tile's retained symbols: whether it has compact runs and
// the kernels it calls (sorted, each once).
struct RetainedKey {
    bool has_compute_runs = false;
    std::vector<std::string_view> operations;

    // The defaulted ordering compares has_compute_runs first and then the operation lists, which
    // lets the key order a std::map.
    auto operator<=>(const RetainedKey&) const = default;
};

// The steps of linking and emission in their order; each step fills the
// per-tile tables that the next one reads. Tiles refer to their retained
// symbol list and to their linked images by position, so that neither is
// copied per tile.
class TileCodeBuilder {
  public:
    explicit TileCodeBuilder(const TileCodeInputs& inputs)
        : inputs_(inputs),
          count_(inputs.programs.size()),
          profiled_(!inputs.profile_code.empty()) {}

    // Each step reads tables that the previous steps filled, so the order cannot change; the first
    // failing step's error is returned and the later steps do not run.
    Result<TileCodeLayout> build() {
        choose_retained_symbols();
        VUQ_TRY(link_preliminary_images());
        VUQ_TRY(emit_preliminary_programs());
        VUQ_TRY(place_code());
        VUQ_TRY(link_final_images());
        log_largest();
        VUQ_TRY(emit_final_programs());
        return std::move(layout_);
    }

  private:
    // Each distinct list is made once; a tile holds its position in `lists_`.
    void choose_retained_symbols() {
        // `by_key` spares recomputing a list for a repeated key; `by_list` merges equal lists
        // reached from different keys, so each distinct list is linked only once.
        std::map<RetainedKey, usize> by_key;
        std::map<SymbolList, usize> by_list;
        // Reused across tiles; kernel_operations is handed key.operations for each tile before the
        // lookup.
        RetainedKey key;
        retained_.resize(count_);
        for (usize i = 0; i < count_; ++i) {
            key.has_compute_runs = !inputs_.exchange_plans[i].compute_runs.empty();
            kernel_operations(inputs_.programs[i], key.operations);
            auto found = by_key.find(key);
            if (found == by_key.end()) {
                SymbolList list = retained_symbols(key.operations, key.has_compute_runs, profiled_);
                // Two keys could still name the same symbols: links are per list.
                const auto [listed, added] = by_list.emplace(std::move(list), lists_.size());
                if (added)
                    lists_.push_back(listed->first);
                found = by_key.emplace(key, listed->second).first;
            }
            retained_[i] = found->second;
        }
    }

    const SymbolList& retained(usize i) const { return lists_[retained_[i]]; }

    // At a fixed base, only to learn each image's size.
    Result<void> link_preliminary_images() {
        // One slot per distinct list, linked on the first tile that uses it; every list has at
        // least one tile, so every slot is filled.
        preliminary_images_.resize(lists_.size());
        for (usize i = 0; i < count_; ++i) {
            std::optional<elf::LinkedImage>& image = preliminary_images_[retained_[i]];
            if (!image) {
                VUQ_TRY_ASSIGN(image, link_support_image(inputs_.objects, retained(i),
                                                         preliminary_image_base));
            }
        }
        return {};
    }

    const elf::LinkedImage& preliminary_image(usize i) const {
        return *preliminary_images_[retained_[i]];
    }

    // At base 0, only to learn each program's size.
    Result<void> emit_preliminary_programs() {
        emissions_.resize(count_);
        preliminary_sizes_.resize(count_);
        for (usize i = 0; i < count_; ++i) {
            const compiler::LoweredTileProgram& program = inputs_.programs[i];
            TileEmission& emission = emissions_[i];
            emission.program = &program;
            emission.plans = &inputs_.exchange_plans[i];
            emission.host_runs = tile_host_runs(
                inputs_.host_plans[i], std::min(inputs_.host_input_count, inputs_.host_phase_count),
                inputs_.host_phase_count);
            emission.run_state = inputs_.host_plans[i].run_state;
            // Kept in `emissions_` so the final emission reuses exactly these inputs.
            emission.profile = profiled_ ? &inputs_.profile_code[i] : nullptr;
            VUQ_TRY_ASSIGN(const std::vector<u8> bytes, emission.emit(preliminary_image(i), 0));
            preliminary_sizes_[i] = bytes.size();
        }
        return {};
    }

    Result<void> place_code() {
        layout_.tiles.resize(count_);
        std::vector<AddressRange> reserved;
        for (usize i = 0; i < count_; ++i) {
            const u16 tile = inputs_.programs[i].tile;
            // The tile id indexes the allocation ranges below, so an id past the schedule is
            // refused before that lookup.
            if (tile >= inputs_.allocation_ranges.size()) {
                return std::unexpected(RuntimeError::message(
                    fmt::format("lowered program of tile {} is outside the schedule", tile)));
            }
            // Sizes above 32 bits fail here rather than wrapping.
            VUQ_TRY_ASSIGN(const u32 image_size, narrow<u32>(preliminary_image(i).bytes.size()));
            VUQ_TRY_ASSIGN(const u32 program_size, narrow<u32>(preliminary_sizes_[i]));
            // `reserved` is refilled for each tile with the host runtime and template record
            // ranges, which the placement must keep free of code.
            reserved.assign(inputs_.host_runtime_ranges[i].begin(),
                            inputs_.host_runtime_ranges[i].end());
            reserved.insert(reserved.end(), inputs_.template_record_ranges[i].begin(),
                            inputs_.template_record_ranges[i].end());
            VUQ_TRY_ASSIGN(const ExecutableBases bases,
                           executable_region_bases_for_tile(inputs_.allocation_ranges[tile], tile,
                                                            inputs_.exchange_plans[i].end,
                                                            image_size, program_size, reserved));
            // The layout is indexed by program position, not by tile id.
            layout_.tiles[i].image_base = bases.image_base;
            layout_.tiles[i].program_base = bases.program_base;
        }
        return {};
    }

    // Placement rested on the preliminary sizes, so a size that depends on
    // the base would make code overlap: refuse it.
    Result<void> link_final_images() {
        // (image base, retained list) to position in the layout's images.
        std::map<std::pair<u32, usize>, usize> image_cache;
        for (usize i = 0; i < count_; ++i) {
            PlacedTileCode& code = layout_.tiles[i];
            // Tiles with the same list placed at the same image base link to identical bytes, so
            // they share one entry in the layout's images.
            const std::pair<u32, usize> key{code.image_base, retained_[i]};
            auto found = image_cache.find(key);
            if (found == image_cache.end()) {
                VUQ_TRY_ASSIGN(elf::LinkedImage image,
                               link_support_image(inputs_.objects, retained(i), code.image_base));
                // The placement reserved the preliminary size; a different final size could spill
                // into the program or other data.
                if (image.bytes.size() != preliminary_image(i).bytes.size()) {
                    return std::unexpected(RuntimeError::message(
                        "linked image size changed after executable placement"));
                }
                // code.image holds an index into layout_.images, which is filled in the same
                // order.
                found = image_cache.emplace(key, layout_.images.size()).first;
                layout_.images.push_back(std::move(image));
            }
            code.image = found->second;
        }
        return {};
    }

    void log_largest() const {
        if (count_ == 0)
            return;
        usize largest = 0;
        // `>=` keeps the later tile on ties, so sizes {10, 30, 30} pick position 2. The
        // preliminary size is logged, since final emission has not run yet.
        for (usize i = 1; i < count_; ++i) {
            if (preliminary_sizes_[i] >= preliminary_sizes_[largest])
                largest = i;
        }
        log_largest_program(inputs_, largest, preliminary_sizes_[largest],
                            layout_.image(layout_.tiles[largest]).bytes.size());
    }

    Result<void> emit_final_programs() {
        for (usize i = 0; i < count_; ++i) {
            PlacedTileCode& code = layout_.tiles[i];
            // Every tile is emitted before any size is checked; a mismatch then fails the whole
            // build.
            VUQ_TRY_ASSIGN(code.program,
                           emissions_[i].emit(layout_.image(code), code.program_base));
        }
        for (usize i = 0; i < count_; ++i) {
            // The program base was chosen for the preliminary size, so a different final size
            // could overlap neighbouring code.
            if (layout_.tiles[i].program.size() != preliminary_sizes_[i]) {
                return std::unexpected(RuntimeError::message(
                    "generated program size changed after executable placement"));
            }
        }
        return {};
    }

    const TileCodeInputs& inputs_;
    const usize count_;
    const bool profiled_;
    std::vector<SymbolList> lists_;  // the distinct retained lists
    std::vector<usize> retained_;    // by position: index into `lists_`
    // By retained list: linked at the preliminary base.
    std::vector<std::optional<elf::LinkedImage>> preliminary_images_;
    std::vector<TileEmission> emissions_;
    std::vector<usize> preliminary_sizes_;
    // Filled step by step and moved out by build, which only runs once on a temporary builder.
    TileCodeLayout layout_;
};

}  // namespace

// The builder holds a reference to `inputs` and pointers into it, and is discarded as soon as the
// layout is returned.
Result<TileCodeLayout> link_and_emit_tile_code(const TileCodeInputs& inputs) {
    return TileCodeBuilder(inputs).build();
}

}  // namespace vuq::runtime
