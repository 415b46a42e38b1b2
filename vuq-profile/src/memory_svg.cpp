/*
 * Draws an SVG picture of each tile's memory at its peak phase, from a report built by
 * memory_report and a second walk of the same profile. MemoryPicture sets tiles in columns by
 * physical tile number and addresses upward from the memory base, one user unit per 1024 bytes.
 * Calls go begin, then tile for each tile in the report's order, then end, which adds the axes,
 * the legend and the closing tag; write_memory_svg makes them in that order and counts the index
 * as it walks.
 */
#include <algorithm>
#include <array>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "memory_peaks.hpp"
#include "noun.hpp"
#include "svg_text.hpp"
#include "vuq/profile/memory_map.hpp"
#include "vuq/support/try.hpp"

namespace vuq::profile {
namespace {

// The picture's frame, in user units (pixels in a browser).
constexpr double left_margin = 90;
constexpr double top_margin = 60;
constexpr double bottom_margin = 60;
constexpr double legend_width = 240;
constexpr double legend_row = 20;
// Heights: one user unit for each 1024 bytes, so a 64 KiB range is 64 units tall.
constexpr double bytes_per_unit = 1024;
// Columns are as wide as fit the card's 1472 tiles into that many units,
// and no wider than this.
constexpr u64 widest_column = 24;
// Address axis ticks fall on multiples of this many bytes, 64 units apart.
constexpr u64 address_tick = 0x10000;

// A well-known qualitative palette; a category beyond it takes its colour
// again.
constexpr std::array<std::string_view, 10> palette = {"#4e79a7", "#f28e2b", "#e15759", "#76b7b2",
                                                      "#59a14f", "#edc948", "#b07aa1", "#ff9da7",
                                                      "#9c755f", "#bab0ac"};

// A live_until at its maximum means the region never ends, as in peak_of.
std::string lifetime(const package::MemoryRegionView& region) {
    if (region.live_until == std::numeric_limits<u64>::max())
        return fmt::format("from phase {} on", region.live_from);
    if (region.live_from == region.live_until)
        return fmt::format("phase {}", region.live_from);
    return fmt::format("phases {} to {}", region.live_from, region.live_until);
}

class MemoryPicture {
  public:
    MemoryPicture(const MemoryReport& report, std::string_view shown_name, TextSink& out)
        : report_(report), shown_name_(shown_name), out_(out) {
        // Sorting (physical tile, report index) pairs puts the columns in physical tile order;
        // column_of_ maps each report index to its column and physical_by_column_ maps back.
        std::vector<std::pair<u16, usize>> by_physical;
        for (usize i = 0; i < report.tiles.size(); ++i)
            by_physical.emplace_back(report.tiles[i].physical_tile, i);
        std::sort(by_physical.begin(), by_physical.end());
        column_of_.resize(report.tiles.size());
        for (usize column = 0; column < by_physical.size(); ++column) {
            column_of_[by_physical[column].second] = column;
            physical_by_column_.push_back(by_physical[column].first);
        }
        // profile_tile_count shared among the columns, kept within 1 to 24 units: a count of 1472
        // over 100 columns gives 14, over 10 columns 147, held at 24.
        column_width_ = std::clamp<u64>(package::profile_tile_count / std::max<usize>(1, columns()),
                                        1, widest_column);
        plot_height_ = report.memory_size / bytes_per_unit;
    }

    void begin() {
        const double width = left_margin + plot_width() + legend_width;
        const double legend_height = legend_row * static_cast<double>(report_.categories.size());
        // The plot or the legend, whichever is taller, sets the height.
        const double height = top_margin + std::max(plot_height_, legend_height) + bottom_margin;
        out_.format(
            "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"{0}\" height=\"{1}\" "
            "viewBox=\"0 0 {0} {1}\" font-family=\"sans-serif\" font-size=\"12\">\n",
            width, height);
        out_.append("<style>rect.region{shape-rendering:crispEdges}");
        // Class c<i> colours the i-th entry of report_.categories; regions and legend look up the
        // same index.
        for (usize i = 0; i < report_.categories.size(); ++i)
            out_.format(" .c{}{{fill:{}}}", i, palette[i % palette.size()]);
        out_.append("</style>\n");
        out_.format("<rect width=\"{}\" height=\"{}\" fill=\"white\"/>\n", width, height);
        out_.format(
            "<text x=\"{}\" y=\"22\" font-size=\"15\">Tile memory at each tile's peak: {}</text>\n",
            left_margin, xml_shown(shown_name_));
        out_.format(
            "<text x=\"{}\" y=\"42\">What the compiler allocated (no code, no runtime data), live "
            "in the phase at which the tile holds the most bytes</text>\n",
            left_margin);
        out_.format(
            "<rect x=\"{}\" y=\"{}\" width=\"{}\" height=\"{}\" fill=\"#f2f2f2\" "
            "stroke=\"#999\"/>\n",
            left_margin, top_margin, plot_width(), plot_height_);
    }

    // The regions of one tile live at its peak; larger first.
    void tile(usize index, const package::TileMemoryView& tile) {
        const TilePeak& peak = report_.tiles[index];
        // A tile without a peak phase draws nothing; index must be the tile's place in
        // report_.tiles, which holds when the profile is walked in the order memory_report read
        // it.
        if (!peak.phase)
            return;
        // live_ is reused from tile to tile and points into this call's tile, so it is cleared
        // first and not read after the call.
        live_.clear();
        for (const package::MemoryRegionView& region : tile.regions) {
            if (live_at(region, *peak.phase) && region.size > 0)
                live_.push_back(&region);
        }
        // Larger regions first, so smaller ones, drawn later, paint over them and stay visible;
        // the stable sort keeps equal sizes in file order.
        std::stable_sort(live_.begin(), live_.end(),
                         [](const auto* a, const auto* b) { return a->size > b->size; });
        const double x = left_margin + static_cast<double>(column_of_[index] * column_width_);
        for (const package::MemoryRegionView* region : live_) {
            const std::string tensor =
                region->tensor ? fmt::format(", tensor {}", *region->tensor) : std::string();
            // y is the top edge, the region's end address, as addresses grow upward; its category
            // is in report_.categories when the report came from this profile, as it was built
            // from the same live regions.
            out_.format(
                "<rect class=\"region c{}\" x=\"{}\" y=\"{}\" width=\"{}\" height=\"{}\">"
                "<title>tile {}: {} ({}) at {:#x}, {} {}{}, {}</title></rect>\n",
                category_index(region->category), x, y_of(u64{region->address} + region->size),
                column_width_, region->size / bytes_per_unit, peak.physical_tile,
                xml_text(region->name), xml_text(region->category), region->address, region->size,
                noun_for(region->size, "byte"), tensor, lifetime(*region));
        }
    }

    void end() {
        address_axis();
        tile_axis();
        legend();
        out_.append("</svg>\n");
    }

  private:
    usize columns() const { return physical_by_column_.size(); }
    double plot_width() const { return static_cast<double>(columns() * column_width_); }

    // The height of an address: the base at the bottom.
    double y_of(u64 address) const {
        // memory_base maps to the plot's bottom, top_margin + plot_height_, and memory_base +
        // memory_size to top_margin.
        return top_margin + plot_height_ -
               static_cast<double>(address - report_.memory_base) / bytes_per_unit;
    }

    usize category_index(std::string_view category) const {
        return static_cast<usize>(
            std::find(report_.categories.begin(), report_.categories.end(), category) -
            report_.categories.begin());
    }

    void address_axis() {
        const u64 base = report_.memory_base;
        const u64 end = base + report_.memory_size;
        std::vector<u64> ticks = {base};
        // Ticks at the base, at each multiple of address_tick strictly between base and end, and
        // at the end: base 0x4c000 with size 0x80000 gives 0x4c000, 0x50000, 0x60000 and so on to
        // 0xc0000, then 0xcc000.
        for (u64 at = (base / address_tick + 1) * address_tick; at < end; at += address_tick)
            ticks.push_back(at);
        ticks.push_back(end);
        for (const u64 at : ticks) {
            const double y = y_of(at);
            out_.format(
                "<line x1=\"{0}\" y1=\"{1}\" x2=\"{2}\" y2=\"{1}\" stroke=\"#999\"/>"
                "<text x=\"{3}\" y=\"{4}\" text-anchor=\"end\">{5:#x}</text>\n",
                left_margin - 5, y, left_margin, left_margin - 8, y + 4, at);
        }
        out_.format(
            "<text transform=\"translate(18 {}) rotate(-90)\" text-anchor=\"middle\">tile "
            "address</text>\n",
            top_margin + plot_height_ / 2);
    }

    void tile_axis() {
        const double y = top_margin + plot_height_;
        // A label every 64 / column_width_ columns, at least 1, so labels stand about 64 units
        // apart: width 24 labels every 2nd column, width 1 every 64th.
        const u64 every = std::max<u64>(1, 64 / column_width_);
        for (usize column = 0; column < columns(); column += every) {
            const double x = left_margin + static_cast<double>(column * column_width_) +
                             static_cast<double>(column_width_) / 2;
            out_.format(
                "<line x1=\"{0}\" y1=\"{1}\" x2=\"{0}\" y2=\"{2}\" stroke=\"#999\"/>"
                "<text x=\"{0}\" y=\"{3}\" text-anchor=\"middle\">{4}</text>\n",
                x, y, y + 5, y + 18, physical_by_column_[column]);
        }
        out_.format("<text x=\"{}\" y=\"{}\" text-anchor=\"middle\">physical tile</text>\n",
                    left_margin + plot_width() / 2, y + 40);
    }

    void legend() {
        const double x = left_margin + plot_width() + 20;
        for (usize i = 0; i < report_.categories.size(); ++i) {
            const double y = top_margin + legend_row * static_cast<double>(i);
            out_.format(
                "<rect class=\"c{}\" x=\"{}\" y=\"{}\" width=\"14\" height=\"14\"/>"
                "<text x=\"{}\" y=\"{}\">{}</text>\n",
                i, x, y, x + 20, y + 11, xml_text(report_.categories[i]));
        }
    }

    const MemoryReport& report_;
    std::string_view shown_name_;
    TextSink& out_;
    std::vector<usize> column_of_;  // by the tile's place in the report
    std::vector<u16> physical_by_column_;
    u64 column_width_ = 1;
    double plot_height_ = 0;
    std::vector<const package::MemoryRegionView*> live_;
};

}  // namespace

package::Result<void> write_memory_svg(const package::MemoryProfileFile& profile,
                                       const MemoryReport& report, std::string_view shown_name,
                                       TextSink& out) {
    MemoryPicture picture(report, shown_name, out);
    picture.begin();
    usize index = 0;
    VUQ_TRY(profile.for_each_tile([&](const package::TileMemoryView& tile) {
        picture.tile(index++, tile);
        // Returning false asks the walk to stop once the sink has failed, so no more text is
        // formatted into it.
        return !out.failed();
    }));
    picture.end();
    return {};
}

}  // namespace vuq::profile
