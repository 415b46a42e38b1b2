#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "noun.hpp"
#include "run_phases.hpp"
#include "svg_text.hpp"
#include "vuq/profile/step_kinds.hpp"
#include "vuq/profile/timeline.hpp"
#include "vuq/support/try.hpp"

namespace vuq::profile {
namespace {

using package::CycleSampleView;
using package::ProfileStepKind;

// The picture's frame, in user units (pixels in a browser).
constexpr i64 left_margin = 80;
constexpr i64 top_margin = 124;
constexpr i64 right_margin = 40;
constexpr i64 bottom_margin = 64;
// The run after the start-up gets the most of the width; the start-up, drawn
// apart, a narrow strip left of a break.
constexpr u32 run_width = 1400;
constexpr u32 start_up_width = 64;
constexpr u32 break_width = 16;
constexpr u32 plot_width = start_up_width + break_width + run_width;
// Rows are as high as fit the card's 1472 tiles into that many units, and no
// higher than this.
constexpr u32 highest_row = 24;
// Axis labels keep this far apart.
constexpr double tick_spacing = 110;
// Phase lines keep this far apart.
constexpr i64 closest_phase_lines = 5;

// A tooltip takes a hundred bytes and more, so a picture cannot give every
// step of a large run one of its own and stay a size that a browser opens in
// seconds: where the steps are many, the stretches that hover shows are cells
// of a few pixels, as wide as keeps their number near this.
constexpr u64 hover_rectangles = 80'000;
constexpr u32 widest_hover_cell = 64;

constexpr usize kind_count = step_kinds.size();

// Work in saturated colours, waiting in muted ones; by the kind's number.
constexpr std::array<std::string_view, kind_count> kind_colours = {"#f28e2b", "#4e79a7", "#c7c2bc",
                                                                   "#ece3b8"};

std::string_view kind_name(usize kind) {
    return step_kind_name(static_cast<ProfileStepKind>(kind));
}

// Coordinates are kept in hundredths of a unit, so that a path's relative
// moves add up exactly to the places they stand for.
i64 hundredths(double units) {
    return std::llround(units * 100);
}

// Hundredths of a unit, written short: whole units without a fraction.
struct Units {
    i64 hundredths = 0;
};

}  // namespace
}  // namespace vuq::profile

template <>
struct fmt::formatter<vuq::profile::Units> : fmt::formatter<std::string_view> {
    auto format(vuq::profile::Units units, format_context& context) const {
        const vuq::i64 value = units.hundredths;
        const vuq::u64 magnitude = value < 0 ? -static_cast<vuq::u64>(value) : value;
        const char* sign = value < 0 ? "-" : "";
        if (magnitude % 100 == 0)
            return fmt::format_to(context.out(), "{}{}", sign, magnitude / 100);
        if (magnitude % 10 == 0)
            return fmt::format_to(context.out(), "{}{}.{}", sign, magnitude / 100,
                                  magnitude % 100 / 10);
        return fmt::format_to(context.out(), "{}{}.{:02}", sign, magnitude / 100, magnitude % 100);
    }
};

namespace vuq::profile {
namespace {

Units units(double value) {
    return {hundredths(value)};
}

// What the picture needs before its first row: where time starts and ends,
// where the start-up ends, the phases and how many steps each tile draws.
struct Extent {
    explicit Extent(usize tiles) : run(tiles), drawn_steps(tiles) {}

    RunPhases run;
    std::vector<RunPhase> phases;
    std::vector<u64> drawn_steps;  // by the tile's place in the profile
};

package::Result<Extent> extent_of(const package::CycleProfileFile& profile) {
    Extent extent(profile.physical_tiles().size());
    VUQ_TRY(profile.for_each_sample([&](usize tile, const CycleSampleView& sample) {
        extent.run.add(tile, sample);
        if (sample.end_cycle > sample.start_cycle)
            ++extent.drawn_steps[tile];
        return true;
    }));
    extent.phases = extent.run.phases();
    return extent;
}

// A stretch of time drawn to one scale: cycles [first, end) over `width`
// units from `x`.
struct Stretch {
    u32 first = 0;
    u32 end = 0;
    u32 x = 0;  // from the plot's left edge
    u32 width = 0;

    u64 cycles() const { return u64{end} - first; }
    double x_of(double cycle) const {
        return static_cast<double>(left_margin + x) +
               (cycle - first) * width / static_cast<double>(cycles());
    }
};

// The stretches side by side: the start-up narrow, a break, and the run
// after it; or the whole run to one scale.
std::vector<Stretch> stretches_of(const Extent& extent, const TimelineOptions& options) {
    const RunPhases& run = extent.run;
    if (!run.first_start() || *run.last_end() == *run.first_start())
        return {};
    const u32 first = *run.first_start();
    const u32 end = *run.last_end();
    const std::optional<u32> start_up_end = run.start_up_end();
    // Apart only when that makes the start-up narrower than to scale.
    const bool apart = !options.start_up_to_scale && start_up_end && *start_up_end < end &&
                       u64{*start_up_end - first} * plot_width > u64{end - first} * start_up_width;
    if (!apart)
        return {{first, end, 0, plot_width}};
    return {{first, *start_up_end, 0, start_up_width},
            {*start_up_end, end, start_up_width + break_width, run_width}};
}

// A step as a row keeps it for its tooltip: only the steps that may come to
// show in a cell.
struct KeptStep {
    u32 start = 0;
    u32 end = 0;
    u32 phase = 0;
    usize kind = 0;
    double width = 0;  // drawn, in units
    usize operation_at = 0;
    usize operation_size = 0;
    usize kernel_size = 0;
};

// What the steps of a row put into one cell. Steps that cover the cell whole
// are counted in running differences (added from their first cell on, taken
// away after their last) so that a step costs the same however many cells it
// covers.
struct Cell {
    std::array<u64, kind_count> partial_cycles{};
    std::array<i64, kind_count> whole_difference{};
    u64 whole_step_difference = 0;  // the kept steps' numbers, summed
    u32 best_partial_cycles = 0;
    u32 best_partial_step = 0;  // kept; meaningful when its cycles are not 0
};

// What a cell shows, as the row is drawn.
struct Shown {
    enum class What { Nothing, Step, Several } what = What::Nothing;
    u32 step = 0;        // kept, for Step
    bool alone = false;  // for Step: whether the step holds every cycle of the cell
    usize kind = 0;      // the kind with the most cycles
    std::array<u64, kind_count> cycles{};
};

// A row of pixels over the stretches: each stretch cut into cells of one
// unit, or of one cycle where it has fewer cycles than units. Cell p of a
// stretch holds its cycles from boundary(p) up to boundary(p + 1).
class CellRow {
  public:
    struct Part {
        Stretch stretch;
        u32 cells = 0;
        usize offset = 0;  // of its first cell in the row

        u32 cell_of(u32 cycle) const {
            return static_cast<u32>(u64{cycle - stretch.first} * cells / stretch.cycles());
        }
        u32 boundary(u32 cell) const {
            return stretch.first +
                   static_cast<u32>((u64{cell} * stretch.cycles() + cells - 1) / cells);
        }
        i64 x_of_cell(u32 cell) const {
            return hundredths(static_cast<double>(left_margin + stretch.x) +
                              static_cast<double>(cell) * stretch.width / cells);
        }
    };

    explicit CellRow(const std::vector<Stretch>& stretches) {
        usize offset = 0;
        for (const Stretch& stretch : stretches) {
            const u32 cells = static_cast<u32>(std::min<u64>(stretch.width, stretch.cycles()));
            parts_.push_back({stretch, cells, offset});
            offset += cells;
        }
        cells_.resize(offset);
    }

    const std::vector<Part>& parts() const { return parts_; }

    // Cycles [from, to) of a step, `kept` giving its number among the kept
    // steps when it needs one.
    template <typename Keep>
    void add(u32 from, u32 to, usize kind, Keep&& keep) {
        for (const Part& part : parts_) {
            const u32 a = std::max(from, part.stretch.first);
            const u32 b = std::min(to, part.stretch.end);
            if (a < b)
                add(part, a, b, kind, keep);
        }
    }

    // What every cell shows, in order, into `shown` (by the cell's place in
    // the row); then makes ready for the next row.
    void take(const std::vector<KeptStep>& kept, std::vector<Shown>& shown) {
        shown.clear();
        std::array<i64, kind_count> whole{};
        u64 whole_steps = 0;
        for (const Part& part : parts_) {
            for (u32 cell = 0; cell < part.cells; ++cell) {
                const Cell& c = cells_[part.offset + cell];
                for (usize kind = 0; kind < kind_count; ++kind)
                    whole[kind] += c.whole_difference[kind];
                whole_steps += c.whole_step_difference;
                shown.push_back(shown_in(part, cell, c, whole, whole_steps, kept));
            }
        }
        std::fill(cells_.begin(), cells_.end(), Cell{});
    }

  private:
    template <typename Keep>
    void add_partial(usize cell, u32 cycles, usize kind, Keep& keep) {
        Cell& c = cells_[cell];
        c.partial_cycles[kind] += cycles;
        if (cycles > c.best_partial_cycles) {
            c.best_partial_cycles = cycles;
            c.best_partial_step = keep();
        }
    }

    template <typename Keep>
    void add(const Part& part, u32 from, u32 to, usize kind, Keep& keep) {
        const u32 first = part.cell_of(from);
        const u32 last = part.cell_of(to - 1);
        if (first == last) {
            add_partial(part.offset + first, to - from, kind, keep);
            return;
        }
        add_partial(part.offset + first, part.boundary(first + 1) - from, kind, keep);
        if (last > first + 1) {
            const u32 step = keep();
            Cell& whole_from = cells_[part.offset + first + 1];
            Cell& whole_after = cells_[part.offset + last];
            whole_from.whole_difference[kind] += 1;
            whole_after.whole_difference[kind] -= 1;
            whole_from.whole_step_difference += step;
            whole_after.whole_step_difference -= step;
        }
        add_partial(part.offset + last, to - part.boundary(last), kind, keep);
    }

    Shown shown_in(const Part& part, u32 cell, const Cell& c,
                   const std::array<i64, kind_count>& whole, u64 whole_steps,
                   const std::vector<KeptStep>& kept) const {
        const u64 length = part.boundary(cell + 1) - part.boundary(cell);
        Shown shown;
        u64 total = 0;
        i64 whole_count = 0;
        for (usize kind = 0; kind < kind_count; ++kind) {
            shown.cycles[kind] = c.partial_cycles[kind] + static_cast<u64>(whole[kind]) * length;
            total += shown.cycles[kind];
            whole_count += whole[kind];
        }
        if (total == 0)
            return shown;
        shown.kind = static_cast<usize>(std::max_element(shown.cycles.begin(), shown.cycles.end()) -
                                        shown.cycles.begin());
        // The one step that holds more than half of the cell's cycles.
        std::optional<std::pair<u32, u64>> holder;
        if (whole_count == 1)
            holder = {static_cast<u32>(whole_steps), length};
        else if (whole_count == 0 && c.best_partial_cycles > 0)
            holder = {c.best_partial_step, c.best_partial_cycles};
        if (holder && holder->first < kept.size() && holder->second * 2 > total) {
            shown.what = Shown::What::Step;
            shown.step = holder->first;
            shown.alone = holder->second == total;
            return shown;
        }
        shown.what = Shown::What::Several;
        return shown;
    }

    std::vector<Part> parts_;
    std::vector<Cell> cells_;
};

// The smallest cell, in units, that keeps the tooltips near their number.
u32 hover_cell_width(const Extent& extent) {
    u32 width = 1;
    while (width < widest_hover_cell) {
        u64 rectangles = 0;
        for (const u64 steps : extent.drawn_steps)
            rectangles += std::min<u64>(steps, plot_width / width);
        if (rectangles <= hover_rectangles)
            break;
        width *= 2;
    }
    return width;
}

class TimelinePicture {
  public:
    TimelinePicture(const package::CycleProfileFile& profile, const Extent& extent,
                    const TimelineOptions& options, std::string_view shown_name, TextSink& out)
        : profile_(profile),
          extent_(extent),
          shown_name_(shown_name),
          out_(out),
          stretches_(stretches_of(extent, options)),
          hover_cell_(hover_cell_width(extent)),
          cells_(stretches_) {
        const std::vector<u32>& tiles = profile.physical_tiles();
        std::vector<std::pair<u32, usize>> by_physical;
        for (usize i = 0; i < tiles.size(); ++i)
            by_physical.emplace_back(tiles[i], i);
        std::sort(by_physical.begin(), by_physical.end());
        row_of_.resize(tiles.size());
        for (usize row = 0; row < by_physical.size(); ++row) {
            row_of_[by_physical[row].second] = row;
            physical_by_row_.push_back(by_physical[row].first);
        }
        row_height_ = std::clamp<u32>(
            package::profile_tile_count / static_cast<u32>(std::max<usize>(1, rows())), 1,
            highest_row);
    }

    void begin() {
        const i64 width = left_margin + plot_width + right_margin;
        const i64 height = top_margin + plot_height() + bottom_margin;
        out_.format(
            "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"{0}\" height=\"{1}\" "
            "viewBox=\"0 0 {0} {1}\" font-family=\"sans-serif\" font-size=\"12\">\n",
            width, height);
        // The document's own title comes first: a browser looks for it among
        // the root's children whenever a tooltip's title is added.
        out_.format("<title>Every tile's steps over time: {}</title>\n", xml_shown(shown_name_));
        out_.format("<style>.c{{fill:none;stroke-width:{}px;shape-rendering:crispEdges}}",
                    row_height_);
        for (usize kind = 0; kind < kind_count; ++kind)
            out_.format(" .k{}{{stroke:{}}}", kind, kind_colours[kind]);
        out_.append(
            " .h rect{fill:#000;fill-opacity:0} .h rect:hover{fill-opacity:0.3}"
            " .t{font-size:11px;fill:#444}</style>\n");
        out_.format("<rect width=\"{}\" height=\"{}\" fill=\"white\"/>\n", width, height);
        heading();
        for (const Stretch& stretch : stretches_) {
            out_.format(
                "<rect x=\"{}\" y=\"{}\" width=\"{}\" height=\"{}\" fill=\"#f7f7f7\" "
                "stroke=\"#999\"/>\n",
                left_margin + stretch.x, top_margin, stretch.width, plot_height());
        }
    }

    // A tile's sample, in the profile's order: tile by tile, each tile's in
    // the order it ran them.
    void sample(usize tile, const CycleSampleView& sample) {
        if (tile != tile_) {
            end_row();
            tile_ = tile;
        }
        if (sample.end_cycle == sample.start_cycle)
            return;
        std::optional<u32> kept;
        cells_.add(sample.start_cycle, sample.end_cycle, static_cast<usize>(sample.kind), [&] {
            if (!kept)
                kept = keep(sample);
            return *kept;
        });
    }

    void end() {
        end_row();
        phase_lines();
        time_axes();
        tile_axis();
        out_.append("</svg>\n");
    }

  private:
    usize rows() const { return physical_by_row_.size(); }
    i64 plot_height() const { return static_cast<i64>(rows() * row_height_); }
    i64 row_y(usize row) const { return top_margin + static_cast<i64>(row * row_height_); }

    double microseconds(double cycles) const {
        return cycles * 1e6 / static_cast<double>(profile_.clock_hz());
    }

    void heading() {
        out_.format(
            "<text x=\"{}\" y=\"22\" font-size=\"15\">Every tile's steps over time: {}</text>\n",
            left_margin, xml_shown(shown_name_));
        out_.format(
            "<text x=\"{}\" y=\"42\">{}, clock {} Hz. A pixel of several steps shows the "
            "kind with the most cycles. ",
            left_margin,
            rows() == 1 ? "1 tile" : fmt::format("{} tiles, a row each in physical order", rows()),
            profile_.clock_hz());
        if (hover_cell_ == 1)
            out_.append(
                "Hovering over a step shows it; over pixels of several steps, their cycles by "
                "kind.</text>\n");
        else
            out_.format(
                "Hovering shows a step at least {0} pixels wide; over narrower steps, what a "
                "stretch of up to {0} pixels holds, by kind.</text>\n",
                hover_cell_);
        if (extent_.run.start_up_not_told_apart())
            out_.format("<text x=\"{}\" y=\"60\">{}; the whole run is drawn to one scale.</text>\n",
                        left_margin, start_up_not_told_apart);
        // Behind a break or to scale, the start-up's figures are told.
        if (const std::optional<u32> start_up_end = extent_.run.start_up_end();
            start_up_end && !stretches_.empty()) {
            const u32 first = stretches_.front().first;
            out_.format(
                "<text x=\"{}\" y=\"60\">The start-up, until the last tile to start joins the "
                "first synchronization, is {}: cycle {} to {}, {:.3f} us.</text>\n",
                left_margin,
                stretches_.size() == 2 ? "left of the break and not to scale" : "drawn to scale",
                first, *start_up_end, microseconds(static_cast<double>(*start_up_end - first)));
        }
        i64 x = left_margin;
        for (const ProfileStepKind kind : step_kinds) {
            const usize k = static_cast<usize>(kind);
            out_.format(
                "<rect x=\"{}\" y=\"70\" width=\"14\" height=\"14\" fill=\"{}\" stroke=\"#777\" "
                "stroke-width=\"0.5\"/><text x=\"{}\" y=\"81\">{}</text>\n",
                x, kind_colours[k], x + 20, kind_name(k));
            x += 150;
        }
        out_.format(
            "<path d=\"M{0} 70v14\" stroke=\"#222\"/><text x=\"{1}\" y=\"81\">the end of a "
            "phase</text>\n",
            x + 7, x + 20);
    }

    // Keeps the sample for its tooltip.
    u32 keep(const CycleSampleView& sample) {
        double width = 0;
        for (const Stretch& stretch : stretches_) {
            const u32 from = std::max(sample.start_cycle, stretch.first);
            const u32 to = std::min(sample.end_cycle, stretch.end);
            if (from < to)
                width += static_cast<double>(to - from) * stretch.width /
                         static_cast<double>(stretch.cycles());
        }
        kept_.push_back({.start = sample.start_cycle,
                         .end = sample.end_cycle,
                         .phase = sample.phase,
                         .kind = static_cast<usize>(sample.kind),
                         .width = width,
                         .operation_at = names_.size(),
                         .operation_size = sample.operation.size(),
                         .kernel_size = sample.kernel.size()});
        names_.append(sample.operation);
        names_.append(sample.kernel);
        return static_cast<u32>(kept_.size() - 1);
    }

    // Draws the row of the tile whose samples came last, and makes ready for
    // the next one.
    void end_row() {
        if (!tile_)
            return;
        const usize row = row_of_[*tile_];
        cells_.take(kept_, pixels_);
        colour_row(row);
        hover_row(row, physical_by_row_[row]);
        kept_.clear();
        names_.clear();
    }

    // Calls `visit(part, first, end)` for each run of neighbouring pixels of a
    // part that `same(a, b)` puts together.
    template <typename Same, typename Visit>
    void pixel_runs(Same&& same, Visit&& visit) const {
        for (const CellRow::Part& part : cells_.parts()) {
            const Shown* pixels = pixels_.data() + part.offset;
            for (u32 first = 0; first < part.cells;) {
                u32 end = first + 1;
                while (end < part.cells && same(pixels[first], pixels[end]))
                    ++end;
                visit(part, first, end);
                first = end;
            }
        }
    }

    // Each kind's stretches of pixels as one path of horizontal strokes
    // through the middle of the row, a relative move from each to the next.
    void colour_row(usize row) {
        for (std::string& path : paths_)
            path.clear();
        std::array<std::optional<i64>, kind_count> pens{};
        const i64 middle = hundredths(static_cast<double>(row_y(row)) + row_height_ / 2.0);
        const auto stroke = [&](usize kind, i64 from, i64 to) {
            std::string& path = paths_[kind];
            if (!pens[kind])
                fmt::format_to(std::back_inserter(path), "M{} {}h{}", Units{from}, Units{middle},
                               Units{to - from});
            else
                fmt::format_to(std::back_inserter(path), "m{} 0h{}", Units{from - *pens[kind]},
                               Units{to - from});
            pens[kind] = to;
        };
        const auto same_colour = [](const Shown& a, const Shown& b) {
            return (a.what == Shown::What::Nothing) == (b.what == Shown::What::Nothing) &&
                   a.kind == b.kind;
        };
        pixel_runs(same_colour, [&](const CellRow::Part& part, u32 first, u32 end) {
            const Shown& shown = pixels_[part.offset + first];
            if (shown.what != Shown::What::Nothing)
                stroke(shown.kind, part.x_of_cell(first), part.x_of_cell(end));
        });
        out_.append("<g class=\"c\">");
        for (usize kind = 0; kind < kind_count; ++kind) {
            if (!paths_[kind].empty())
                out_.format("<path class=\"k{}\" d=\"{}\"/>", kind, paths_[kind]);
        }
        out_.append("</g>\n");
    }

    // Whether a pixel shows a step of its own rectangle: with tooltips over
    // stretches of pixels, one at least as wide as a stretch.
    bool own_rectangle(const Shown& pixel) const {
        return pixel.what == Shown::What::Step && kept_[pixel.step].width >= hover_cell_;
    }

    // Every title names each kind drawn under it: a step's title covers only
    // the pixels that take its colour, and any other title gives the cycles of
    // each kind under it.
    void hover_row(usize row, u32 physical) {
        out_.append("<g class=\"h\">\n");
        const auto rectangle = [&](const CellRow::Part& part, u32 first, u32 end,
                                   const auto& title) {
            const i64 x = part.x_of_cell(first);
            out_.format("<rect x=\"{}\" y=\"{}\" width=\"{}\" height=\"{}\"><title>", Units{x},
                        row_y(row), Units{part.x_of_cell(end) - x}, row_height_);
            title();
            out_.append("</title></rect>\n");
        };
        const auto step = [&](const CellRow::Part& part, u32 first, u32 end, u32 kept) {
            rectangle(part, first, end, [&] { step_title(physical, kept_[kept]); });
        };
        const auto several = [&](const CellRow::Part& part, u32 first, u32 end) {
            std::array<u64, kind_count> cycles{};
            for (u32 pixel = first; pixel < end; ++pixel) {
                for (usize kind = 0; kind < kind_count; ++kind)
                    cycles[kind] += pixels_[part.offset + pixel].cycles[kind];
            }
            rectangle(part, first, end, [&] {
                several_title(physical, part.boundary(first), part.boundary(end), cycles);
            });
        };
        if (hover_cell_ == 1) {
            // Each step over the pixels it holds most of, which take its
            // colour; neighbouring pixels of several steps together where one
            // kind has the most cycles.
            const auto together = [](const Shown& a, const Shown& b) {
                if (a.what != b.what)
                    return false;
                if (a.what == Shown::What::Step)
                    return a.step == b.step;
                return a.what == Shown::What::Nothing || a.kind == b.kind;
            };
            pixel_runs(together, [&](const CellRow::Part& part, u32 first, u32 end) {
                const Shown& head = pixels_[part.offset + first];
                if (head.what == Shown::What::Step)
                    step(part, first, end, head.step);
                else if (head.what == Shown::What::Several)
                    several(part, first, end);
            });
        } else {
            // A step as wide as a stretch over the pixels it holds most of;
            // the pixels between such steps in stretches of at most
            // `hover_cell_` pixels, as even as they divide, each of one step
            // alone or of several.
            const auto together = [&](const Shown& a, const Shown& b) {
                if ((a.what == Shown::What::Nothing) != (b.what == Shown::What::Nothing))
                    return false;
                if (own_rectangle(a) || own_rectangle(b))
                    return own_rectangle(a) && own_rectangle(b) && a.step == b.step;
                return true;
            };
            const auto alone = [&](const CellRow::Part& part, u32 first, u32 end) {
                const Shown* pixels = pixels_.data() + part.offset;
                return std::all_of(pixels + first, pixels + end, [&](const Shown& pixel) {
                    return pixel.what == Shown::What::Step && pixel.alone &&
                           pixel.step == pixels[first].step;
                });
            };
            pixel_runs(together, [&](const CellRow::Part& part, u32 first, u32 end) {
                const Shown& head = pixels_[part.offset + first];
                if (head.what == Shown::What::Nothing)
                    return;
                if (own_rectangle(head)) {
                    step(part, first, end, head.step);
                    return;
                }
                const u32 pixels = end - first;
                const u32 stretches = (pixels + hover_cell_ - 1) / hover_cell_;
                for (u32 i = 0; i < stretches; ++i) {
                    const u32 from = first + pixels * i / stretches;
                    const u32 to = first + pixels * (i + 1) / stretches;
                    if (alone(part, from, to))
                        step(part, from, to, pixels_[part.offset + from].step);
                    else
                        several(part, from, to);
                }
            });
        }
        out_.append("</g>\n");
    }

    void step_title(u32 physical, const KeptStep& step) {
        const std::string_view operation(names_.data() + step.operation_at, step.operation_size);
        const std::string_view kernel(names_.data() + step.operation_at + step.operation_size,
                                      step.kernel_size);
        out_.format("tile {}: {}", physical, kind_name(step.kind));
        if (!operation.empty())
            out_.format(", {}", xml_text(operation));
        if (!kernel.empty())
            out_.format(", kernel {}", xml_text(kernel));
        out_.format(", {} {} from {} to {}, phase {}", step.end - step.start,
                    noun_for(step.end - step.start, "cycle"), step.start, step.end, step.phase);
    }

    // The kinds of several steps, the most cycles first.
    void several_title(u32 physical, u32 from, u32 to, const std::array<u64, kind_count>& cycles) {
        out_.format("tile {}: several steps from cycle {} to {}:", physical, from, to);
        std::array<usize, kind_count> order{};
        for (usize kind = 0; kind < kind_count; ++kind)
            order[kind] = kind;
        std::stable_sort(order.begin(), order.end(),
                         [&](usize a, usize b) { return cycles[a] > cycles[b]; });
        const char* separator = " ";
        for (const usize kind : order) {
            if (cycles[kind] == 0)
                continue;
            out_.format("{}{} {} {}", separator, kind_name(kind), cycles[kind],
                        noun_for(cycles[kind], "cycle"));
            separator = ", ";
        }
    }

    // The stretch that shows `cycle`; the later one where two meet.
    const Stretch* stretch_at(u32 cycle) const {
        for (auto at = stretches_.rbegin(); at != stretches_.rend(); ++at) {
            if (at->first <= cycle && cycle <= at->end)
                return &*at;
        }
        return nullptr;
    }

    // A phase ends when its last step on any tile does: every tile has
    // crossed that line. Where phases are many, a line closer than a few
    // pixels to the last one drawn is left out, and a phase is numbered in
    // the middle of its span, as the summary gives it, where the number has
    // room.
    void phase_lines() {
        if (stretches_.empty())
            return;
        std::string lines;
        std::optional<i64> last_line;
        i64 labels_end = std::numeric_limits<i64>::min() / 2;
        for (const RunPhase& phase : extent_.phases) {
            const i64 end = x_at(phase.end);
            // Over the phase's span; over where it ran when it spans nothing.
            const i64 start = x_at(phase.start < phase.end ? phase.start : phase.first_start);
            // Through the middle of the phase's last pixel, within the plot.
            const Stretch& stretch = *stretch_at(phase.end);
            const i64 line = std::max(end - 50, hundredths(left_margin + stretch.x) + 50);
            if (!last_line || std::abs(line - *last_line) >= closest_phase_lines * 100) {
                fmt::format_to(std::back_inserter(lines), "M{} {}v{}", Units{line}, top_margin,
                               plot_height());
                last_line = line;
            }
            const std::string number = fmt::format("{}", phase.phase);
            const i64 half_width = (static_cast<i64>(number.size()) * 7 + 6) * 50;
            const i64 middle = (start + end) / 2;
            if (middle - half_width >= labels_end) {
                out_.format(
                    "<text class=\"t\" x=\"{}\" y=\"{}\" text-anchor=\"middle\">{}</text>\n",
                    Units{middle}, top_margin - 6, number);
                labels_end = middle + half_width;
            }
        }
        out_.format(
            "<path d=\"{}\" stroke=\"#222\" stroke-opacity=\"0.5\" fill=\"none\" "
            "pointer-events=\"none\"/>\n",
            lines);
        out_.format("<text class=\"t\" x=\"{}\" y=\"{}\" text-anchor=\"end\">phase</text>\n",
                    left_margin - 8, top_margin - 6);
        if (stretches_.size() == 2)
            break_marks();
    }

    // Where `cycle` is drawn, in hundredths of a unit; every cycle of the
    // profile is in a stretch.
    i64 x_at(u32 cycle) const { return hundredths(stretch_at(cycle)->x_of(cycle)); }

    // Two slanted strokes across each edge of the plot where the start-up
    // ends and where the run after it begins.
    void break_marks() {
        const i64 x = left_margin + start_up_width;
        for (const i64 y : {top_margin, top_margin + plot_height()}) {
            for (const i64 dx : {i64{0}, i64{break_width}}) {
                out_.format(
                    "<line x1=\"{}\" y1=\"{}\" x2=\"{}\" y2=\"{}\" stroke=\"#555\" "
                    "stroke-width=\"1.5\"/>\n",
                    x + dx - 4, y + 6, x + dx + 4, y - 6);
            }
        }
    }

    // Microseconds below the plot, the same instants in cycles above it.
    void time_axes() {
        if (stretches_.empty())
            return;
        const Stretch& widest =
            *std::max_element(stretches_.begin(), stretches_.end(),
                              [](const Stretch& a, const Stretch& b) { return a.width < b.width; });
        const double step = nice_step(microseconds(static_cast<double>(widest.cycles())) *
                                      tick_spacing / widest.width);
        const int decimals = std::max(0, -static_cast<int>(std::floor(std::log10(step))));
        const i64 bottom = top_margin + plot_height();
        const double clock = static_cast<double>(profile_.clock_hz());
        const auto tick = [&](double x, double us, const char* anchor) {
            out_.format(
                "<path d=\"M{0} {1}v5M{0} {2}v-5\" stroke=\"#999\"/>"
                "<text class=\"t\" x=\"{0}\" y=\"{3}\" text-anchor=\"{5}\">{4:.{6}f}</text>"
                "<text class=\"t\" x=\"{0}\" y=\"{7}\" text-anchor=\"{5}\">{8}</text>\n",
                units(x), bottom, top_margin, bottom + 18, us, anchor, decimals, top_margin - 22,
                std::llround(us * clock / 1e6));
        };
        for (const Stretch& stretch : stretches_) {
            const double left = static_cast<double>(left_margin + stretch.x);
            const double from = microseconds(stretch.first);
            tick(left, from, "start");
            const double to = microseconds(stretch.end);
            // A stretch drawn narrower than the widest one's scale, as the
            // start-up behind the break, takes a step of its own, so that
            // its ticks are as many as its width has room for, whatever
            // cycles it stands for.
            const double stretch_step =
                std::max(step, nice_step(microseconds(static_cast<double>(stretch.cycles())) *
                                         tick_spacing / stretch.width));
            for (double k = std::ceil(from / stretch_step); k * stretch_step <= to; ++k) {
                const double x = stretch.x_of(k * stretch_step * clock / 1e6);
                if (x - left >= tick_spacing * 0.7 && left + stretch.width - x >= 30)
                    tick(x, k * stretch_step, "middle");
            }
        }
        out_.format(
            "<text x=\"{}\" y=\"{}\" text-anchor=\"middle\">microseconds at the profile's "
            "clock</text>\n",
            left_margin + plot_width / 2, bottom + 40);
        out_.format("<text class=\"t\" x=\"{}\" y=\"{}\" text-anchor=\"end\">cycle</text>\n",
                    left_margin - 8, top_margin - 22);
    }

    // 1, 2 or 5 times a power of ten, at least `least`.
    static double nice_step(double least) {
        const double power = std::pow(10.0, std::floor(std::log10(least)));
        for (const double times : {1.0, 2.0, 5.0}) {
            if (times * power >= least)
                return times * power;
        }
        return 10 * power;
    }

    void tile_axis() {
        const usize every = std::max<usize>(1, 64 / row_height_);
        for (usize row = 0; row < rows(); row += every) {
            const i64 middle = hundredths(static_cast<double>(row_y(row)) + row_height_ / 2.0);
            out_.format(
                "<path d=\"M{0} {1}h5\" stroke=\"#999\"/>"
                "<text class=\"t\" x=\"{2}\" y=\"{3}\" text-anchor=\"end\">{4}</text>\n",
                left_margin - 5, Units{middle}, left_margin - 8, Units{middle + 400},
                physical_by_row_[row]);
        }
        out_.format(
            "<text transform=\"translate(18 {}) rotate(-90)\" text-anchor=\"middle\">physical "
            "tile</text>\n",
            top_margin + plot_height() / 2);
    }

    const package::CycleProfileFile& profile_;
    const Extent& extent_;
    std::string_view shown_name_;
    TextSink& out_;
    std::vector<Stretch> stretches_;
    u32 hover_cell_;
    std::vector<usize> row_of_;  // by the tile's place in the profile
    std::vector<u32> physical_by_row_;
    u32 row_height_ = 1;
    // The row being gathered: its tile, its pixels, and the steps these keep;
    // then what each pixel shows.
    std::optional<usize> tile_;
    CellRow cells_;
    std::vector<Shown> pixels_;
    std::vector<KeptStep> kept_;
    std::string names_;
    std::array<std::string, kind_count> paths_;
};

}  // namespace

package::Result<void> write_timeline_svg(const package::CycleProfileFile& profile,
                                         std::string_view shown_name,
                                         const TimelineOptions& options, TextSink& out) {
    VUQ_TRY_ASSIGN(const Extent extent, extent_of(profile));
    TimelinePicture picture(profile, extent, options, shown_name, out);
    picture.begin();
    VUQ_TRY(profile.for_each_sample([&](usize tile, const CycleSampleView& sample) {
        picture.sample(tile, sample);
        return !out.failed();
    }));
    picture.end();
    return {};
}

}  // namespace vuq::profile
