/*
 * Builds a profile's memory report and prints it as text. memory_report reads each tile once:
 * peak_of finds the phase with the most live bytes, and tile_peak sums the regions live then by
 * category and takes free space as the memory size less the union of their address ranges. It then
 * orders the categories, picks the fullest tile and groups tiles by allocated and free bytes with
 * ranked. memory_table only lays that report out in two tables.
 */
#include <algorithm>
#include <iterator>
#include <limits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "memory_peaks.hpp"
#include "noun.hpp"
#include "ranking.hpp"
#include "text_table.hpp"
#include "vuq/profile/memory_map.hpp"
#include "vuq/support/quote.hpp"
#include "vuq/support/try.hpp"

namespace vuq::profile {
namespace {

constexpr auto left = TextTable::Align::left;

// The bytes that the regions cover, each byte once.
u64 covered_bytes(std::vector<std::pair<u64, u64>> ranges) {
    std::sort(ranges.begin(), ranges.end());
    u64 covered = 0;
    u64 reached = 0;
    for (const auto& [start, end] : ranges) {
        const u64 from = std::max(start, reached);
        if (end > from)
            covered += end - from;
        reached = std::max(reached, end);
    }
    return covered;
}

TilePeak tile_peak(const package::TileMemoryView& tile, u32 memory_size) {
    const Peak peak = peak_of(tile.regions);
    TilePeak out{.logical_tile = tile.logical_tile,
                 .physical_tile = tile.physical_tile,
                 .phase = peak.phase,
                 .bytes = peak.bytes,
                 .free_bytes = memory_size,
                 .category_bytes = {}};
    // With no peak phase the tile reports no categories and all its memory free.
    if (!peak.phase)
        return out;
    std::vector<std::pair<u64, u64>> ranges;
    for (const package::MemoryRegionView& region : tile.regions) {
        if (!live_at(region, *peak.phase))
            continue;
        // Category bytes add up region sizes, so overlapping regions count twice here, while
        // free_bytes below counts their shared bytes once.
        out.category_bytes[std::string(region.category)] += region.size;
        ranges.emplace_back(region.address, u64{region.address} + region.size);
    }
    out.free_bytes = memory_size - covered_bytes(std::move(ranges));
    return out;
}

std::vector<std::string> category_order(const std::map<std::string, u64>& summed) {
    std::vector<std::string> order;
    // The two known categories come first, in this order, when present; the rest follow in the
    // map's sorted key order.
    for (const char* known : {"home", "exchange_staging"}) {
        if (summed.contains(known))
            order.emplace_back(known);
    }
    for (const auto& [category, bytes] : summed) {
        if (category != "home" && category != "exchange_staging")
            order.push_back(category);
    }
    return order;
}

bool fuller(const TilePeak& a, const TilePeak& b) {
    // More bytes first, then the lower physical tile; with min_element this picks the first tile
    // in that order as the fullest.
    return a.bytes != b.bytes ? a.bytes > b.bytes : a.physical_tile < b.physical_tile;
}

std::string shown_phase(const std::optional<u64>& phase) {
    return phase ? fmt::format("{}", *phase) : "-";
}

}  // namespace

// Applies every change of one phase before comparing, so a region ending at p and one starting at
// p+1 never count together. Only a strictly larger total replaces the peak, so the earliest phase
// with the most bytes wins. Example: 100 bytes live in phases 2 to 4 and 50 in 4 to 6 give
// (2,+100), (4,+50), (5,-100), (7,-50), totals 100, 150, 50, 0: the peak is phase 4 with 150. With
// no regions, the phase stays empty and bytes 0.
Peak peak_of(std::span<const package::MemoryRegionView> regions) {
    // A region adds its bytes in its first phase and takes them away in the
    // phase after its last; one that lives to the last phase there is never
    // ends.
    std::vector<std::pair<u64, i64>> changes;
    for (const package::MemoryRegionView& region : regions) {
        // Empty regions are skipped, so they never make a phase the peak.
        if (region.size == 0)
            continue;
        changes.emplace_back(region.live_from, i64{region.size});
        if (region.live_until != std::numeric_limits<u64>::max())
            changes.emplace_back(region.live_until + 1, -i64{region.size});
    }
    std::sort(changes.begin(), changes.end());
    Peak peak;
    i64 live = 0;
    for (usize i = 0; i < changes.size();) {
        const u64 phase = changes[i].first;
        for (; i < changes.size() && changes[i].first == phase; ++i)
            live += changes[i].second;
        if (live > 0 && static_cast<u64>(live) > peak.bytes)
            peak = {phase, static_cast<u64>(live)};
    }
    return peak;
}

package::Result<MemoryReport> memory_report(const package::MemoryProfileFile& profile) {
    MemoryReport report;
    report.memory_base = profile.memory_base();
    report.memory_size = profile.memory_size();
    report.tiles.reserve(profile.tile_count());
    // Each tile's category bytes go into summed_bytes as it is read, so a sum covers every tile at
    // its own peak, not one common phase.
    VUQ_TRY(profile.for_each_tile([&](const package::TileMemoryView& tile) {
        report.tiles.push_back(tile_peak(tile, profile.memory_size()));
        for (const auto& [category, bytes] : report.tiles.back().category_bytes)
            report.summed_bytes[category] += bytes;
        return true;
    }));
    report.categories = category_order(report.summed_bytes);
    if (report.tiles.empty())
        return report;
    report.fullest =
        static_cast<usize>(std::ranges::min_element(report.tiles, fuller) - report.tiles.begin());
    std::vector<std::pair<PeakBytes, u32>> figures;
    figures.reserve(report.tiles.size());
    for (const TilePeak& tile : report.tiles)
        figures.emplace_back(PeakBytes{.allocated = tile.bytes, .free = tile.free_bytes},
                             tile.physical_tile);
    // Tiles with equal allocated and free bytes share a group; more allocated leads, and on a tie
    // less free space leads.
    report.fullest_tiles = ranked(std::move(figures), [](const PeakBytes& a, const PeakBytes& b) {
        return a.allocated != b.allocated ? a.allocated > b.allocated : a.free < b.free;
    });
    return report;
}

std::string memory_table(const MemoryReport& report, std::string_view title) {
    std::string out;
    fmt::format_to(std::back_inserter(out),
                   "memory profile {}: {} {}, tile memory {:#x} to {:#x} ({} {})\n\n", title,
                   report.tiles.size(), noun_for(report.tiles.size(), "tile"), report.memory_base,
                   u64{report.memory_base} + report.memory_size, report.memory_size,
                   noun_for(report.memory_size, "byte"));
    out +=
        "Bytes the compiler allocated (the profile holds no code and no runtime data), at each\n"
        "tile's peak: the phase at which the regions live on the tile add up to the most bytes.\n";
    if (!report.fullest) {
        out += "no tiles\n";
        return out;
    }
    const TilePeak& fullest = report.tiles[*report.fullest];
    TextTable categories({{.align = left, .width = 32}, {.width = 20}, {.width = 24}});
    categories.add({"category", "summed over tiles", "on the fullest tile"});
    u64 summed = 0;
    constexpr std::string_view total_row = "all categories";
    // Each row shows a category's sum over all tiles and its bytes on the fullest tile, 0 when
    // that tile holds none at its peak.
    for (const std::string& category : report.categories) {
        const auto on_fullest = fullest.category_bytes.find(category);
        summed += report.summed_bytes.at(category);
        // A category is a text of the file: its row stays one line, and never
        // reads as the total row's.
        categories.add(
            {shown_name(category, total_row), fmt::format("{}", report.summed_bytes.at(category)),
             fmt::format("{}",
                         on_fullest != fullest.category_bytes.end() ? on_fullest->second : 0)});
    }
    // The total row sums the category sums; its fullest-tile cell is the tile's peak bytes, equal
    // to the sum of its category cells, as both add the sizes of the same live regions.
    categories.add(
        {std::string(total_row), fmt::format("{}", summed), fmt::format("{}", fullest.bytes)});
    categories.append_to(out);
    fmt::format_to(std::back_inserter(out), "fullest tile: {} (logical {}), peak at phase {}\n\n",
                   fullest.physical_tile, fullest.logical_tile, shown_phase(fullest.phase));

    out += "the fullest tiles at their peak\n";
    TextTable tiles({{.width = 20}, {.width = 14}, {.width = 8}, {.align = left, .gap = 2}});
    tiles.add({"allocated bytes", "free bytes", "tiles", "lowest tiles"});
    for (const Tied<PeakBytes>& tied : report.fullest_tiles) {
        tiles.add({fmt::format("{}", tied.figure.allocated), fmt::format("{}", tied.figure.free),
                   fmt::format("{}", tied.count), lowest_text(tied)});
    }
    tiles.append_to(out);
    return out;
}

}  // namespace vuq::profile
