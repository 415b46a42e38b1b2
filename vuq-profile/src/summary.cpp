/*
 * Summarizes a cycle profile and writes the summary as text. summarize reads the samples twice
 * through a Summarizer. On the first walk, measure finds the run's extent, start-up and phase
 * spans, and end_measuring turns them into PhaseFigures. On the second walk, visit counts each
 * tile's work, and finish folds the last tile and builds the medians, rankings and kernel figures.
 * Because visit needs the spans, the calls must come in that order. summary_text then writes the
 * run, start-up, critical path, step kinds, phases, rankings and kernels, each as a TextTable or a
 * line, with figures grouped by thousands and shares as percentages.
 */
#include "vuq/profile/summary.hpp"

#include <algorithm>
#include <functional>
#include <iterator>
#include <map>
#include <string_view>

#include <fmt/format.h>

#include "noun.hpp"
#include "ranking.hpp"
#include "run_phases.hpp"
#include "text_table.hpp"
#include "vuq/profile/step_kinds.hpp"
#include "vuq/support/quote.hpp"
#include "vuq/support/try.hpp"

namespace vuq::profile {
namespace {

using package::ProfileStepKind;
constexpr auto left = TextTable::Align::left;

// The tiles with any cycles, grouped by them, the most first.
std::vector<TiedTiles> most(const std::vector<u32>& tiles, const std::vector<u64>& cycles) {
    // Pairs of a tile's cycles and its physical number, cycles first; a tile with no cycles of the
    // kind is in no group.
    std::vector<std::pair<u64, u32>> figures;
    // `tiles` and `cycles` are both by the tile's place in the profile, so `cycles` must be at
    // least as long as `tiles`.
    for (usize t = 0; t < tiles.size(); ++t) {
        if (cycles[t] > 0)
            figures.emplace_back(cycles[t], tiles[t]);
    }
    // std::greater puts the largest cycle count first.
    return ranked(std::move(figures), std::greater<>());
}

// The lower middle one of `values` and `zeros` more zeros; reorders `values`.
template <typename T>
T lower_median(std::vector<T>& values, usize zeros) {
    // The place of the lower middle among all values.size() + zeros figures, with the zeros coming
    // first. With 3 values and 1 zero, middle is 1, the smallest value; with 2 values and 3 zeros,
    // middle is 2, among the zeros. At least one figure is needed in all.
    const usize middle = (values.size() + zeros - 1) / 2;
    if (middle < zeros)
        return 0;
    const auto at = values.begin() + static_cast<std::ptrdiff_t>(middle - zeros);
    // nth_element puts the value at `at` where a full sort would, reordering the rest around it.
    std::nth_element(values.begin(), at, values.end());
    return *at;
}

// A tile's work in one phase, within the phase's span.
struct TilePhase {
    usize phase = 0;  // its place in `CycleSummary::phases`
    // Cycles clipped to the phase's span, as `within` gives them.
    u64 compute = 0;
    u64 exchange = 0;
};

// A kernel's cycles summed over its launches, and each launch's cycles for the minimum, median and
// maximum.
struct KernelAccumulator {
    u64 cycles = 0;
    std::vector<u32> launches;
};

// The cycles of [start, end) within the phase's span.
u64 within(u32 start, u32 end, const PhaseFigures& span) {
    // Clipped to the span: a sample of cycles 150 to 250 in a span of 100 to 200 gives 50, and one
    // wholly outside it gives 0.
    const u32 from = std::max(start, span.start);
    const u32 to = std::min(end, span.end);
    return from < to ? to - from : 0;
}

// Walks the samples twice, tile by tile as the profile gives them. The first
// walk finds where the run, its start-up and each phase end, and so each
// phase's span; the second counts the work, a tile's work in a phase only
// within the phase's span. A tile's figures per phase are complete when the
// next tile begins, and go into the phases' figures then, so that nothing is
// kept per tile and phase.
class Summarizer {
  public:
    // `tiles_` refers to the profile's own vector, so the profile must outlive the Summarizer; the
    // per-tile counts start at zero, one for each tile.
    explicit Summarizer(const package::CycleProfileFile& profile)
        : tiles_(profile.physical_tiles()),
          compute_(tiles_.size(), 0),
          synchronization_(tiles_.size(), 0),
          run_(tiles_.size()) {
        summary_.clock_hz = profile.clock_hz();
        summary_.tiles = tiles_.size();
        summary_.samples = profile.sample_count();
    }

    // The first walk.
    void measure(usize tile, const package::CycleSampleView& sample) { run_.add(tile, sample); }

    // Between the walks: the start-up, and each phase's span.
    void end_measuring() {
        // Left empty when no sample gave a run; summary_text then writes only its heading.
        summary_.first_start = run_.first_start();
        summary_.last_end = run_.last_end();
        // Only when the first walk told the start-up's end apart; otherwise summary_text says so
        // instead.
        if (const std::optional<u32> end = run_.start_up_end())
            summary_.start_up = start_up(*end);
        // Every phase starts with no busiest tile and no median; the second walk and finish fill
        // these in.
        for (const RunPhase& phase : run_.phases()) {
            summary_.phases.push_back({.phase = phase.phase,
                                       .start = phase.start,
                                       .end = phase.end,
                                       .busiest = std::nullopt,
                                       .busiest_compute = 0,
                                       .busiest_exchange = 0,
                                       .median_work = std::nullopt});
        }
        // One list of work per phase, by the phase's place, kept parallel to summary_.phases.
        computing_work_.resize(summary_.phases.size());
    }

    // The second walk.
    void visit(usize tile, const package::CycleSampleView& sample) {
        // A profile gives each tile's samples together, so a change of tile ends the one before,
        // which is folded into the phases at once.
        if (!current_ || *current_ != tile) {
            end_tile();
            current_ = tile;
            // With a start-up told apart, each tile's first sample, its joining the first
            // synchronization, belongs to the start-up and is counted in no kind, phase, ranking
            // or kernel.
            if (summary_.start_up)
                return;  // the tile's first synchronization
        }
        add(tile, sample);
    }

    CycleSummary finish() {
        end_tile();
        // With no tile that computes, every median stays empty.
        if (summary_.computing_tiles > 0) {
            for (usize i = 0; i < summary_.phases.size(); ++i) {
                std::vector<u64>& work = computing_work_[i];
                summary_.phases[i].median_work =
                    lower_median(work, summary_.computing_tiles - work.size());
                // lower_median has reordered the list; its memory is given back.
                work = {};
            }
        }
        summary_.most_compute = most(tiles_, compute_);
        summary_.most_synchronization = most(tiles_, synchronization_);
        summary_.kernels = kernel_figures();
        // summary_ is moved out, so finish is called once.
        return std::move(summary_);
    }

  private:
    // The place of `phase` among the phases, which hold every phase of a
    // sample after the start-up.
    usize place_of(u32 phase) const {
        // lower_bound needs summary_.phases in ascending phase number.
        return static_cast<usize>(
            std::ranges::lower_bound(summary_.phases, phase, std::less<>(), &PhaseFigures::phase) -
            summary_.phases.begin());
    }

    void add(usize tile, const package::CycleSampleView& sample) {
        // The whole sample's cycles go into the kind totals, the rankings and the kernels; only
        // `work` is clipped to the phase's span.
        const u64 cycles = sample.end_cycle - sample.start_cycle;
        summary_.kind_cycles[static_cast<usize>(sample.kind)] += cycles;
        // Consecutive samples of one phase share an entry; a phase the tile comes back to gets
        // another entry, merged in end_tile.
        if (tile_phases_.empty() ||
            summary_.phases[tile_phases_.back().phase].phase != sample.phase)
            tile_phases_.push_back({place_of(sample.phase), 0, 0});
        TilePhase& in_phase = tile_phases_.back();
        const u64 work =
            within(sample.start_cycle, sample.end_cycle, summary_.phases[in_phase.phase]);
        // Compute marks the tile as computing; synchronization counts toward its ranking but not
        // its work, and idle counts only toward the kind totals.
        switch (sample.kind) {
            case ProfileStepKind::Compute:
                tile_computes_ = true;
                compute_[tile] += cycles;
                in_phase.compute += work;
                break;
            case ProfileStepKind::Exchange:
                in_phase.exchange += work;
                break;
            case ProfileStepKind::Synchronization:
                synchronization_[tile] += cycles;
                break;
            case ProfileStepKind::Idle:
                break;
        }
        // Samples with no kernel name are in no kernel's figures.
        if (!sample.kernel.empty())
            add_launch(sample.kernel, static_cast<u32>(cycles));
    }

    void add_launch(std::string_view kernel, u32 cycles) {
        // kernels_ compares with std::less<>, so the name is looked up as a view and copied into a
        // string only the first time.
        auto at = kernels_.find(kernel);
        if (at == kernels_.end())
            at = kernels_.emplace(std::string(kernel), KernelAccumulator{}).first;
        at->second.cycles += cycles;
        at->second.launches.push_back(cycles);
    }

    // Folds the tile that ends into the phases.
    void end_tile() {
        if (!current_)
            return;
        // The physical tile number, by which the busiest tile and its ties are given.
        const u32 tile = tiles_[*current_];
        // A tile goes through its phases in order; a profile need not.
        const auto by_phase = [](const TilePhase& a, const TilePhase& b) {
            return a.phase < b.phase;
        };
        // stable_sort keeps each place's entries in sample order; a tile whose samples already
        // came in phase order skips it.
        if (!std::ranges::is_sorted(tile_phases_, by_phase))
            std::ranges::stable_sort(tile_phases_, by_phase);
        // Neighbouring entries of one place are merged, so each phase is offered this tile once:
        // places 0, 1, 0 sort to 0, 0, 1 and give two offers.
        for (usize i = 0; i < tile_phases_.size();) {
            TilePhase merged = tile_phases_[i];
            for (++i; i < tile_phases_.size() && tile_phases_[i].phase == merged.phase; ++i) {
                merged.compute += tile_phases_[i].compute;
                merged.exchange += tile_phases_[i].exchange;
            }
            add_to_phase(tile, merged);
        }
        // Counted once per tile, after its phases, since add_to_phase reads tile_computes_ while
        // folding.
        if (tile_computes_)
            ++summary_.computing_tiles;
        // Cleared so that the next tile's entries and flag start afresh.
        tile_phases_.clear();
        tile_computes_ = false;
    }

    void add_to_phase(u32 tile, const TilePhase& in_phase) {
        PhaseFigures& phase = summary_.phases[in_phase.phase];
        const u64 work = in_phase.compute + in_phase.exchange;
        // A tile with no work in the phase's span is not offered and, if it computes, counts as
        // one of the median's zeros.
        if (work == 0)
            return;
        // Decided before offer changes phase.busiest. The tile leads on more work, or on equal
        // work and a lower number than the lowest tile tied so far, so the compute and exchange
        // kept are those of the lowest-numbered busiest tile.
        const bool leads = !phase.busiest || work > phase.busiest->figure ||
                           (work == phase.busiest->figure && tile < phase.busiest->lowest.front());
        offer(phase.busiest, work, tile, std::greater<>());
        if (leads) {
            phase.busiest_compute = in_phase.compute;
            phase.busiest_exchange = in_phase.exchange;
        }
        // Only tiles that compute go into the median.
        if (tile_computes_)
            computing_work_[in_phase.phase].push_back(work);
    }

    // The earliest and latest starts of the tiles' first synchronizations, with the tiles tied at
    // each.
    StartUp start_up(u32 end) {
        StartUp start_up{.end = end, .first_to_start = {}, .last_to_start = {}};
        std::optional<TiedTiles> first;
        std::optional<TiedTiles> last;
        const auto& firsts = run_.first_synchronizations();
        for (usize t = 0; t < tiles_.size(); ++t) {
            // A tile with no first synchronization takes no part.
            if (!firsts[t])
                continue;
            const u32 start = firsts[t]->start;
            offer(first, start, tiles_[t], std::less<>());
            offer(last, start, tiles_[t], std::greater<>());
        }
        // Both are set only if some tile had a first synchronization, which this needs whenever
        // the run tells a start-up end.
        start_up.first_to_start = *std::move(first);
        start_up.last_to_start = *std::move(last);
        return start_up;
    }

    std::vector<KernelFigures> kernel_figures() {
        std::vector<KernelFigures> kernels;
        for (auto& [name, accumulator] : kernels_) {
            std::vector<u32>& launches = accumulator.launches;
            // Each kernel has at least one launch, pushed when it was first added, so min and max
            // point into a non-empty list.
            const auto [min, max] = std::ranges::minmax_element(launches);
            kernels.push_back({.name = name,
                               .launches = launches.size(),
                               .cycles = accumulator.cycles,
                               .min = *min,
                               .median = 0,
                               .max = *max});
            // Taken after min and max are read, since lower_median reorders the launches they
            // point into.
            kernels.back().median = lower_median(launches, 0);
            // The launches are no longer needed; their memory is given back.
            launches = {};
        }
        // The map gave them by name; a stable sort keeps that among equals.
        std::ranges::stable_sort(kernels, std::greater<>(), &KernelFigures::cycles);
        return kernels;
    }

    const std::vector<u32>& tiles_;
    CycleSummary summary_;
    // By the tile's place: every compute cycle, unclipped, for the ranking.
    std::vector<u64> compute_;
    // By the tile's place: every synchronization cycle, for the ranking.
    std::vector<u64> synchronization_;
    // The start-up and the phases, from the first walk.
    RunPhases run_;
    // By the phase's place: the work of each computing tile that does any in
    // the phase's span.
    std::vector<std::vector<u64>> computing_work_;
    // The tile being read.
    std::optional<usize> current_;
    // The work per phase of the tile being read, in the order its samples gave it, until end_tile
    // sorts and merges them.
    std::vector<TilePhase> tile_phases_;
    // Whether the tile being read has any compute sample.
    bool tile_computes_ = false;
    // By kernel name, so the kernels come out by name before the sort by cycles.
    std::map<std::string, KernelAccumulator, std::less<>> kernels_;
};

// Cycle counts and launches with their thousands marked, for reading.
std::string grouped(u64 value) {
    // A comma goes before every digit that leaves a multiple of three digits after it: 1234567 has
    // seven digits and gets commas before the second and fifth, giving 1,234,567.
    std::string digits = fmt::format_int(value).str();
    std::string out;
    for (usize i = 0; i < digits.size(); ++i) {
        if (i > 0 && (digits.size() - i) % 3 == 0)
            out += ',';
        out += digits[i];
    }
    return out;
}

// Microseconds for reading, not for getting the cycles back.
double microseconds(u64 cycles, u64 clock_hz) {
    // 1,500 cycles at a clock of 1,500,000,000 Hz give 1.0.
    return static_cast<double>(cycles) * 1e6 / static_cast<double>(clock_hz);
}

std::string share(u64 part, u64 whole) {
    // A share of nothing shows as a dash rather than dividing by zero.
    if (whole == 0)
        return "-";
    // One decimal: 1 of 3 gives 33.3%.
    return fmt::format("{:.1f}%", 100.0 * static_cast<double>(part) / static_cast<double>(whole));
}

std::string cycle_range(u64 from, u64 to, u64 clock_hz) {
    return fmt::format("cycle {} to {}, {} {}, {:.3f} us", grouped(from), grouped(to),
                       grouped(to - from), noun_for(to - from, "cycle"),
                       microseconds(to - from, clock_hz));
}

// "63 tiles  2, 64, 66, 128, ..."
std::string tied_text(const TiedTiles& tied) {
    return fmt::format("{} {}  {}", tied.count, noun_for(tied.count, "tile"), lowest_text(tied));
}

void append_start_up(std::string& out, const CycleSummary& summary) {
    // Called only when the summary has a start-up, a first_start and a last_end.
    const StartUp& start_up = *summary.start_up;
    const u64 first_start = start_up.first_to_start.figure;
    fmt::format_to(std::back_inserter(out), "start-up: {}, {} of the run\n",
                   cycle_range(first_start, start_up.end, summary.clock_hz),
                   share(start_up.end - first_start, *summary.last_end - *summary.first_start));
    TextTable table(
        {{.align = left, .width = 16, .gap = 2}, {.align = left, .width = 21}, {.align = left}});
    table.add({"first to start", "cycle " + grouped(start_up.first_to_start.figure),
               tied_text(start_up.first_to_start)});
    table.add({"last to start", "cycle " + grouped(start_up.last_to_start.figure),
               tied_text(start_up.last_to_start)});
    table.append_to(out);
}

void append_kinds(std::string& out, const CycleSummary& summary) {
    u64 total = 0;
    for (const u64 cycles : summary.kind_cycles)
        total += cycles;
    // Tiles with no compute sample; the heading says the figures include them.
    const usize waiting = summary.tiles - summary.computing_tiles;
    fmt::format_to(std::back_inserter(out),
                   "step kinds, summed over {}, the {} that only {} included\n",
                   summary.tiles == 1 ? "the 1 tile" : fmt::format("all {} tiles", summary.tiles),
                   waiting, waiting == 1 ? "exchanges or waits" : "exchange or wait");
    TextTable table({{.align = left, .width = 18}, {.width = 24}, {.width = 10}});
    table.add({"step kind", "cycles over all tiles", "share"});
    for (const auto kind : step_kinds) {
        const u64 cycles = summary.kind_cycles[static_cast<usize>(kind)];
        table.add({std::string(step_kind_name(kind)), grouped(cycles), share(cycles, total)});
    }
    // The total's share is 100.0%, or a dash when no kind has cycles.
    table.add({"all", grouped(total), share(total, total)});
    table.append_to(out);
}

// Which kind the busiest tile's work in a phase is.
std::string_view work_kind(const PhaseFigures& phase) {
    // No tile worked in the phase's span.
    if (!phase.busiest)
        return "-";
    // A busiest tile always has some work, so compute and exchange are never both zero here.
    if (phase.busiest_exchange == 0)
        return "compute";
    return phase.busiest_compute == 0 ? "exchange" : "both";
}

void append_phases(std::string& out, const CycleSummary& summary) {
    out += "phases, each from the end of the one before; busiest work: the most compute and\n";
    out += "exchange cycles of a tile within the span; tiles as busy: how many tiles do as much;\n";
    out += "median work: over the tiles that compute; no work: the share of the span in which\n";
    out += "the busiest tile does none\n";
    TextTable table({{.align = left, .width = 6},
                     {.width = 13},
                     {.width = 9},
                     {.width = 14},
                     {.align = left, .width = 8, .gap = 2},
                     {.width = 9},
                     {.width = 15},
                     {.width = 13},
                     {.width = 9}});
    table.add({"phase", "span cycles", "span us", "busiest work", "kind", "on tile",
               "tiles as busy", "median work", "no work"});
    for (const PhaseFigures& phase : summary.phases) {
        const u64 span = phase.span();
        const std::string median = phase.median_work ? grouped(*phase.median_work) : "-";
        const std::string us = fmt::format("{:.3f}", microseconds(span, summary.clock_hz));
        // A phase whose busiest tile did work; the no-work share is the span left over by that
        // work.
        if (phase.busiest) {
            const u64 work = phase.busiest->figure;
            table.add({fmt::format("{}", phase.phase), grouped(span), us, grouped(work),
                       std::string(work_kind(phase)),
                       fmt::format("{}", phase.busiest->lowest.front()),
                       fmt::format("{}", phase.busiest->count), median, share(span - work, span)});
        } else {
            // No tile did work in the span, so all of it is without work, or a dash when the span
            // is empty.
            table.add({fmt::format("{}", phase.phase), grouped(span), us, "-", "-", "-", "-",
                       median, share(span, span)});
        }
    }
    table.append_to(out);
}

// What the critical path is bound by: the largest of its parts, the first
// of compute, exchange and the rest among equals.
std::string verdict(const CriticalPath& path) {
    // Without cycles there is nothing to share out.
    if (path.span == 0)
        return "critical path: the phases span no cycles\n";
    struct Part {
        std::string_view bound;
        std::string_view does;
        u64 cycles;
    };
    const std::array<Part, 3> parts = {Part{"compute", "computes", path.compute},
                                       Part{"exchange", "exchanges", path.exchange},
                                       Part{"imbalance", "waits", path.rest}};
    // The first of the largest.
    const Part& most = *std::ranges::max_element(parts, std::less<>(), &Part::cycles);
    return fmt::format("critical path: bound by {}; the busiest tile of each phase {} {} of it\n",
                       most.bound, most.does, share(most.cycles, path.span));
}

void append_critical_path(std::string& out, const CycleSummary& summary) {
    // The busiest tiles' compute, exchange and the rest add up to the spans' sum, so the three
    // rows add up to the last one.
    const CriticalPath path = critical_path(summary.phases);
    out += verdict(path);
    TextTable table({{.align = left, .width = 36, .gap = 2}, {.width = 20}, {.width = 10}});
    table.add({"over the phases", "cycles", "share"});
    const auto row = [&](std::string name, u64 cycles) {
        table.add({std::move(name), grouped(cycles), share(cycles, path.span)});
    };
    row("busiest tile's compute", path.compute);
    row("busiest tile's exchange", path.exchange);
    row("synchronization and imbalance", path.rest);
    row("the phases' spans", path.span);
    table.append_to(out);
}

void append_ranking(std::string& out, std::string_view title,
                    const std::vector<TiedTiles>& ranking) {
    // The figure column is right-aligned, but its heading is left-aligned.
    TextTable table(
        {{.width = 28, .heading_align = left}, {.width = 8}, {.align = left, .gap = 2}});
    table.add({std::string(title), "tiles", "lowest tiles"});
    for (const TiedTiles& tied : ranking)
        table.add({grouped(tied.figure), fmt::format("{}", tied.count), lowest_text(tied)});
    table.append_to(out);
    // The heading is still written, followed by a line saying that no tile had any.
    if (ranking.empty())
        out += "  none\n";
}

void append_kernels(std::string& out, const CycleSummary& summary) {
    out += "kernels: cycles over all tiles; per launch the minimum, median and maximum\n";
    if (summary.kernels.empty()) {
        out += "  no sample names a kernel\n";
        return;
    }
    // The name last, so that every row is one line with its figures in
    // their columns, however long the name.
    TextTable table({{.width = 9},
                     {.width = 15},
                     {.width = 12},
                     {.width = 12},
                     {.width = 12},
                     {.align = left, .gap = 2}});
    table.add({"launches", "cycles", "min", "median", "max", "kernel"});
    for (const KernelFigures& kernel : summary.kernels) {
        table.add({grouped(kernel.launches), grouped(kernel.cycles), grouped(kernel.min),
                   grouped(kernel.median), grouped(kernel.max), shown_name(kernel.name)});
    }
    table.append_to(out);
}

}  // namespace

package::Result<CycleSummary> summarize(const package::CycleProfileFile& profile) {
    // Two walks over the same samples: the second needs the phase spans the first finds, and
    // end_measuring must come between them.
    Summarizer summarizer(profile);
    VUQ_TRY(profile.for_each_sample([&](usize tile, const package::CycleSampleView& sample) {
        summarizer.measure(tile, sample);
        // Returning true asks for the next sample.
        return true;
    }));
    summarizer.end_measuring();
    VUQ_TRY(profile.for_each_sample([&](usize tile, const package::CycleSampleView& sample) {
        summarizer.visit(tile, sample);
        return true;
    }));
    return summarizer.finish();
}

CriticalPath critical_path(const std::vector<PhaseFigures>& phases) {
    CriticalPath path;
    for (const PhaseFigures& phase : phases) {
        // A tile's work in a phase is counted within the phase's span.
        const u64 span = phase.span();
        path.span += span;
        path.compute += phase.busiest_compute;
        path.exchange += phase.busiest_exchange;
        // For example, a span of 1,000 cycles whose busiest tile computes 600 and exchanges 300
        // adds 100 to the rest, the span it spends neither computing nor exchanging.
        path.rest += span - phase.busiest_compute - phase.busiest_exchange;
    }
    return path;
}

std::string summary_text(const CycleSummary& summary, std::string_view shown_name) {
    std::string out;
    fmt::format_to(std::back_inserter(out), "cycle profile {}: {} {}, {} {}, clock {} Hz\n",
                   shown_name, summary.tiles, noun_for(summary.tiles, "tile"), summary.samples,
                   noun_for(summary.samples, "sample"), summary.clock_hz);
    // No sample gave the run a start, so only the heading and this line are written.
    if (!summary.first_start) {
        out += "no samples\n";
        return out;
    }
    fmt::format_to(std::back_inserter(out), "run: {}\n\n",
                   cycle_range(*summary.first_start, *summary.last_end, summary.clock_hz));
    if (summary.start_up) {
        append_start_up(out, summary);
        // No phase follows the start-up, so the remaining sections would be empty.
        if (summary.phases.empty()) {
            out += "\nnothing after start-up\n";
            return out;
        }
        fmt::format_to(std::back_inserter(out), "\nafter start-up: {}\n",
                       cycle_range(summary.start_up->end, *summary.last_end, summary.clock_hz));
    } else {
        fmt::format_to(std::back_inserter(out), "{}\n", start_up_not_told_apart);
    }
    out += '\n';
    append_critical_path(out, summary);
    fmt::format_to(std::back_inserter(out),
                   "\ntiles that compute: {}; tiles that only exchange or wait: {}\n\n",
                   summary.computing_tiles, summary.tiles - summary.computing_tiles);
    append_kinds(out, summary);
    out += '\n';
    append_phases(out, summary);
    out += '\n';
    append_ranking(out, "most cycles in compute", summary.most_compute);
    out += '\n';
    append_ranking(out, "longest in synchronization", summary.most_synchronization);
    out += '\n';
    append_kernels(out, summary);
    return out;
}

}  // namespace vuq::profile
