#pragma once

// The headline figures of a profiled GEMM run: the longest tile's span of
// cycles, its time at the profile's clock and the FLOP rate that gives.

#include <optional>

#include "vuq/package/profile.hpp"
#include "vuq/support/types.hpp"

namespace vuq::runtime {

struct CycleFigures {
    // The largest span, first sample's start to last sample's end, over the
    // tiles with samples; a wrapped counter gives the wrapped difference.
    u32 graph_cycles = 0;
    double graph_ms = 0;
    // 2 x dimension^3 operations over the graph time; absent when that time is
    // 0. A clock of 0 makes the time infinite, or not a number for 0 cycles.
    std::optional<double> tflops;
};

CycleFigures cycle_figures(const package::ProfileReport& report, u16 dimension);

}  // namespace vuq::runtime
