/*
 * Copies an executable graph with its phase list emptied and every other member kept. It reserves
 * extra capacity in the allocation and host output lists, so callers can append that many entries
 * without reallocating.
 */
#include "vuq/runtime/packaging/executable_graph.hpp"

namespace vuq::runtime {

namespace {

template <typename T>
std::vector<T> copy_with_room(const std::vector<T>& items, usize room) {
    // Capacity is the copied items plus room, and the size stays the item count. Three items with
    // room 2 reserve 5 and hold 3.
    std::vector<T> copy;
    copy.reserve(items.size() + room);
    copy.insert(copy.end(), items.begin(), items.end());
    return copy;
}

}  // namespace

ExecutableGraph copy_without_phases(const ExecutableGraph& graph, usize more_allocations,
                                    usize more_host_outputs) {
    // A structured binding names every member of its type, so a member added
    // to either type breaks these two lines.
    const auto& [schedule, initial_buffers, outputs, host_inputs, host_outputs] = graph;
    const auto& [layouts, phases, allocations, tile_count, peak_sram] = schedule;
    // The phases are bound only to complete the binding, and the cast marks them as deliberately
    // unused.
    static_cast<void>(phases);
    return ExecutableGraph{
        .schedule =
            {
                .layouts = layouts,
                .phases = {},
                .allocations = copy_with_room(allocations, more_allocations),
                .tile_count = tile_count,
                .peak_sram = peak_sram,
            },
        .initial_buffers = initial_buffers,
        .outputs = outputs,
        .host_inputs = host_inputs,
        .host_outputs = copy_with_room(host_outputs, more_host_outputs),
    };
}

}  // namespace vuq::runtime
