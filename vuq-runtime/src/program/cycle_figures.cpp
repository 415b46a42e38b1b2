/*
 * Reduces a cycle profile report to three figures: the longest per-tile cycle span, that span in
 * milliseconds at the report's clock, and the TFLOP/s of an n × n × n GEMM counted as 2n³
 * operations.
 */
#include "vuq/runtime/program/cycle_figures.hpp"

#include <algorithm>
#include <cmath>

namespace vuq::runtime {

CycleFigures cycle_figures(const package::ProfileReport& report, u16 dimension) {
    CycleFigures figures;
    for (const package::TileProfile& tile : report.tiles) {
        if (tile.samples.empty())
            continue;
        const u32 span = tile.samples.back().end_cycle - tile.samples.front().start_cycle;
        figures.graph_cycles = std::max(figures.graph_cycles, span);
    }
    const double graph_seconds =
        static_cast<double>(figures.graph_cycles) / static_cast<double>(report.clock_hz);
    const double operations = std::pow(static_cast<double>(dimension), 3.0) * 2.0;
    figures.graph_ms = graph_seconds * 1000.0;
    // No throughput is given without elapsed time. For example, n = 2048 in 10 ms gives 2·2048³ /
    // 0.01 s ≈ 1.72 TFLOP/s.
    if (graph_seconds != 0.0)
        figures.tflops = operations / graph_seconds / 1e12;
    return figures;
}

}  // namespace vuq::runtime
