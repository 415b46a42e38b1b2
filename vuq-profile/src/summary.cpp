#include "vuq/profile/summary.hpp"

#include <algorithm>
#include <iterator>

#include <fmt/format.h>

#include "ranking.hpp"
#include "vuq/profile/step_kinds.hpp"
#include "vuq/support/try.hpp"

namespace vuq::profile {
namespace {

std::vector<TileCycles> most(const std::vector<u32>& tiles, const std::vector<u64>& cycles) {
    std::vector<TileCycles> ranked;
    for (usize t = 0; t < tiles.size(); ++t) {
        if (cycles[t] > 0)
            ranked.push_back({tiles[t], cycles[t]});
    }
    const auto before = [](const TileCycles& a, const TileCycles& b) {
        return a.cycles != b.cycles ? a.cycles > b.cycles : a.physical_tile < b.physical_tile;
    };
    keep_listed(ranked, before);
    return ranked;
}

// Microseconds for reading, not for getting the cycles back.
double microseconds(u64 cycles, u64 clock_hz) {
    return static_cast<double>(cycles) * 1e6 / static_cast<double>(clock_hz);
}

std::string share(u64 part, u64 whole) {
    if (whole == 0)
        return "-";
    return fmt::format("{:.1f}%", 100.0 * static_cast<double>(part) / static_cast<double>(whole));
}

void append_kinds(std::string& out, const CycleSummary& summary) {
    u64 total = 0;
    for (const u64 cycles : summary.kind_cycles)
        total += cycles;
    fmt::format_to(std::back_inserter(out), "{:<18}{:>24}{:>10}\n", "step kind",
                   "cycles over all tiles", "share");
    for (const auto kind : step_kinds) {
        const u64 cycles = summary.kind_cycles[static_cast<usize>(kind)];
        fmt::format_to(std::back_inserter(out), "{:<18}{:>24}{:>10}\n", step_kind_name(kind),
                       cycles, share(cycles, total));
    }
    fmt::format_to(std::back_inserter(out), "{:<18}{:>24}{:>10}\n", "all", total,
                   share(total, total));
}

void append_phases(std::string& out, const CycleSummary& summary) {
    fmt::format_to(std::back_inserter(out), "{:<10}{:>14}{:>14}{:>14}{:>16}{:>20}\n", "phase",
                   "first start", "last end", "span cycles", "span us", "ends last on tile");
    for (const PhaseSpan& span : summary.phases) {
        const u64 cycles = span.last_end - span.first_start;
        fmt::format_to(std::back_inserter(out), "{:<10}{:>14}{:>14}{:>14}{:>16.3f}{:>20}\n",
                       span.phase, span.first_start, span.last_end, cycles,
                       microseconds(cycles, summary.clock_hz), span.last_tile);
    }
}

// One ranking's row `i`, empty past its end.
std::string ranking_cell(const std::vector<TileCycles>& ranking, usize i) {
    if (i >= ranking.size())
        return {};
    return fmt::format("{:<8}{:>16}", ranking[i].physical_tile, ranking[i].cycles);
}

// The two rankings side by side.
void append_rankings(std::string& out, const CycleSummary& summary) {
    fmt::format_to(std::back_inserter(out), "{:<40}{}\n", "most cycles in compute",
                   "longest in synchronization");
    const std::string heading = fmt::format("{:<8}{:>16}", "tile", "cycles");
    fmt::format_to(std::back_inserter(out), "{:<40}{}\n", heading, heading);
    const usize rows = std::max(summary.most_compute.size(), summary.most_synchronization.size());
    for (usize i = 0; i < rows; ++i) {
        std::string line = fmt::format("{:<40}{}", ranking_cell(summary.most_compute, i),
                                       ranking_cell(summary.most_synchronization, i));
        line.erase(line.find_last_not_of(' ') + 1);
        out += line;
        out += '\n';
    }
}

}  // namespace

package::Result<CycleSummary> summarize(const package::CycleProfileFile& profile) {
    const std::vector<u32>& tiles = profile.physical_tiles();
    CycleSummary summary;
    summary.clock_hz = profile.clock_hz();
    summary.tiles = tiles.size();
    summary.samples = profile.sample_count();
    std::vector<u64> compute(tiles.size(), 0);
    std::vector<u64> synchronization(tiles.size(), 0);
    PhaseSpans phases;
    VUQ_TRY(profile.for_each_sample([&](usize tile, const package::CycleSampleView& sample) {
        const u64 cycles = sample.end_cycle - sample.start_cycle;
        summary.kind_cycles[static_cast<usize>(sample.kind)] += cycles;
        if (sample.kind == package::ProfileStepKind::Compute)
            compute[tile] += cycles;
        if (sample.kind == package::ProfileStepKind::Synchronization)
            synchronization[tile] += cycles;
        phases.add(sample.phase, sample.start_cycle, sample.end_cycle, tiles[tile]);
        return true;
    }));
    summary.phases = phases.spans();
    // Every sample lies in its phase's span.
    for (const PhaseSpan& span : summary.phases) {
        summary.first_start =
            std::min(summary.first_start.value_or(span.first_start), span.first_start);
        summary.last_end = std::max(summary.last_end.value_or(span.last_end), span.last_end);
    }
    summary.most_compute = most(tiles, compute);
    summary.most_synchronization = most(tiles, synchronization);
    return summary;
}

std::string summary_text(const CycleSummary& summary, std::string_view shown_name) {
    std::string out;
    fmt::format_to(std::back_inserter(out), "cycle profile {}: {} tiles, {} samples, clock {} Hz\n",
                   shown_name, summary.tiles, summary.samples, summary.clock_hz);
    if (!summary.first_start) {
        out += "no samples\n";
        return out;
    }
    const u64 span = *summary.last_end - *summary.first_start;
    fmt::format_to(std::back_inserter(out), "run span: cycle {} to {}, {} cycles, {:.3f} us\n\n",
                   *summary.first_start, *summary.last_end, span,
                   microseconds(span, summary.clock_hz));
    append_kinds(out, summary);
    out += '\n';
    append_phases(out, summary);
    out += '\n';
    append_rankings(out, summary);
    return out;
}

}  // namespace vuq::profile
