#pragma once

// Every tile's steps over time in one SVG picture, for a browser.
//
// - One row per tile in physical tile order, time from left to right; each
//   step a rectangle coloured by its kind, with a legend. Hovering over one
//   shows its tile, kind, operation, kernel and cycles.
// - The picture's unit is a pixel and a pixel of a row shows one step. Where
//   several steps share a pixel, it shows the one that holds more than half
//   of the cycles the steps spend in it; where none does, the pixel is one of
//   several steps and takes the colour of the kind with the most cycles in
//   it (the first in the legend's order among equals). Neighbouring pixels of
//   one step, and neighbouring pixels of several steps of the same dominant
//   kind, are one rectangle; such a rectangle's tooltip gives the tile, its
//   cycles and the cycles of each kind it holds. Steps of no cycles are not
//   drawn.
// - The start-up, from the earliest start to the latest end of a tile's first
//   step when that is a synchronisation (every tile waits in it until the
//   last has started), is drawn narrow and apart, behind a break in the
//   axis, so that the run after it fills the picture; drawn to scale when it
//   asked to be or when to scale it would be no wider.
// - Each phase's first start is a vertical line, numbered above the plot
//   where there is room; the axes give the profile's cycles above and
//   microseconds of its clock below, both counted as the profile counts
//   them, and physical tiles on the left.
//
// The document is written as the samples are read, one row after another, so
// its size is bounded by the pixels, not by the steps.

#include <string_view>

#include "vuq/package/profile.hpp"
#include "vuq/profile/text_sink.hpp"

namespace vuq::profile {

struct TimelineOptions {
    // The start-up to the same scale as the rest of the run.
    bool start_up_to_scale = false;
};

// `shown_name` names the profile in the picture's title. Fails only when
// memory runs out; a failed write is `out`'s to tell.
package::Result<void> write_timeline_svg(const package::CycleProfileFile& profile,
                                         std::string_view shown_name,
                                         const TimelineOptions& options, TextSink& out);

}  // namespace vuq::profile
