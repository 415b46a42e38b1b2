#include "vuq/runtime/packaging/executable_graph.hpp"

#include <gtest/gtest.h>

namespace vuq::runtime {
namespace {

using compiler::AllocationKind;
using compiler::Phase;
using compiler::TensorId;

// Every member holds a value of its own, so that one copied into another's
// place shows.
TEST(CopyWithoutPhases, CopiesEveryOtherMemberToItsOwnPlace) {
    ExecutableGraph graph;
    graph.schedule.layouts = {{TensorId{1}, {2, 3}, compiler::Sharding::Rows, 16}};
    graph.schedule.phases = {{Phase::Exchange{}}, {Phase::Compute{}}};
    graph.schedule.allocations = {
        {TensorId{4}, 5, 0x60000, 64, 1, compiler::whole_run, AllocationKind::home()}};
    graph.schedule.tile_count = 6;
    graph.schedule.peak_sram = {{7, 0x100}};
    graph.initial_buffers = {{8, 0x70000, {9}}};
    graph.outputs = {{"output", "f32", {10}, {{11, 0xA0000, 0, 40}}}};
    graph.host_inputs = {{"host input", "f16", {12}, {{13, 0xB0000, 40, 24}}}};
    graph.host_outputs = {{"host output", "u32", {14}, {{15, 0xC0000, 64, 56}}}};

    const ExecutableGraph copy = copy_without_phases(graph, 3, 2);
    ExecutableGraph expected = graph;
    expected.schedule.phases.clear();
    EXPECT_EQ(copy, expected);
    // With room for what profiled packaging adds.
    EXPECT_GE(copy.schedule.allocations.capacity(), 1u + 3u);
    EXPECT_GE(copy.host_outputs.capacity(), 1u + 2u);
}

}  // namespace
}  // namespace vuq::runtime
