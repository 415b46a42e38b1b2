#pragma once

// The input of packaging: a compiled schedule together with what the package
// must load before a run and the named tensors it exchanges with the host.
// Plain values throughout: copying a graph copies its schedule and every list
// element by element, so a caller may extend a copy without touching its own.

#include <vector>

#include "vuq/compiler/schedule.hpp"
#include "vuq/package/application.hpp"
#include "vuq/support/types.hpp"

namespace vuq::runtime {

// Words that must already be in one tile's memory when the run starts; stored
// little-endian from `address` on.
struct InitialBuffer {
    u16 tile = 0;  // logical tile
    u32 address = 0;
    std::vector<u32> words;

    bool operator==(const InitialBuffer&) const = default;
};

struct ExecutableGraph {
    compiler::Schedule schedule;
    std::vector<InitialBuffer> initial_buffers;
    // Device-resident results: named tensors left in tile memory.
    std::vector<package::Binding> outputs;
    // Streamed from the host into tile memory when a run starts.
    std::vector<package::Binding> host_inputs;
    // Streamed from tile memory back to the host when a run ends.
    std::vector<package::Binding> host_outputs;

    bool operator==(const ExecutableGraph&) const = default;
};

// `graph` without its schedule's phases, by far the largest part of a
// schedule and one that only lowering reads: what packaging with programs
// lowered before needs of a graph. The lists of allocations and host outputs
// have room for `more_allocations` and `more_host_outputs` further elements.
// Every other field is copied; a field added to either type stops this from
// compiling until it is copied too.
ExecutableGraph copy_without_phases(const ExecutableGraph& graph, usize more_allocations,
                                    usize more_host_outputs);

}  // namespace vuq::runtime
