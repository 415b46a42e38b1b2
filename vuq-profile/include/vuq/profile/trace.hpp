#pragma once

// The cycle profile as a timeline in the trace event format that Perfetto's
// UI and speedscope open: the JSON object form, its events under
// "traceEvents".
//
// - Process 1, "card", has one thread per tile, its id the physical tile,
//   named "tile {physical}" and sorted by that number.
// - Each sample is a complete event ("ph": "X") on its tile's thread: its
//   operation as the name, its step kind as the category ("exchange",
//   "compute", "synchronization", "idle"), "ts" and "dur" its start cycle and
//   its length in microseconds of the profile's clock (see cycle_time.hpp),
//   and as arguments "phase", "epoch", "local_index", "kernel" and
//   "metadata", an object of the step's metadata entries, name and text
//   value, in the profile's order.
// - Process 2, "phases", has one thread per phase, its id the phase number,
//   named "phase {n}" and sorted by it, holding one complete event "phase
//   {n}" (category "phase") from the phase's first start to its last end over
//   all tiles, with the arguments "phase" and "ends_last_on_tile". Phases
//   overlap from tile to tile; on threads of their own, no viewer nests one
//   inside another.
//
// Events follow one another one per line: the tiles' thread names, every
// sample in the profile's order, then the phases, so the document is written
// as the samples are read and never held whole.

#include "vuq/package/profile.hpp"
#include "vuq/profile/text_sink.hpp"

namespace vuq::profile {

// Fails only when memory runs out; a failed write is `out`'s to tell.
package::Result<void> write_trace(const package::CycleProfileFile& profile, TextSink& out);

}  // namespace vuq::profile
