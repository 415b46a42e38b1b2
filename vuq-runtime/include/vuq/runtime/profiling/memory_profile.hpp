#pragma once

// The allocator memory profile of a plan: every tile-memory allocation of the
// schedule as a named region with its lifetime. A region is named after the
// bindings that cover it, else after the kernel command that produces or
// consumes its tensor, else after the tensor id.

#include <map>
#include <span>
#include <string>
#include <utility>

#include "vuq/compiler/schedule.hpp"
#include "vuq/package/memory_profile.hpp"
#include "vuq/runtime/error.hpp"
#include "vuq/support/types.hpp"

namespace vuq::runtime {

struct ExecutableGraph;  // executable_graph.hpp

// (logical tile, tensor) to the name of the first command producing it there.
using OutputNames = std::map<std::pair<u16, compiler::TensorId>, std::string>;

// One region per allocation, tiles 0 to the schedule's tile count - 1.
Result<package::MemoryProfile> allocator_memory_profile(const ExecutableGraph& graph);

// "GEMM accumulator block ({row}, {column})" for a GEMM command that names its
// output block, else "output of {label}".
std::string allocation_command_name(const compiler::KernelCommand& command);

// The region's display name; `covering_bindings` is sorted and holds each name
// once.
std::string allocation_profile_name(const ExecutableGraph& graph,
                                    const compiler::Allocation& allocation,
                                    std::span<const std::string> covering_bindings,
                                    const OutputNames& output_names);

}  // namespace vuq::runtime
