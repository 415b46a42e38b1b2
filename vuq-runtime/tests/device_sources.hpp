#pragma once

// Device sources and executable graphs for packaging tests and benchmarks.
// The sources are assembled by the SDK stand-in: a static runtime whose
// routines return at once and whose patch points are plain `setzi` words, and
// a kernel object with one routine per kernel operation.

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "vuq/compiler/gemm.hpp"
#include "vuq/elf/toolchain.hpp"
#include "vuq/exchange/topology.hpp"
#include "vuq/runtime/error.hpp"
#include "vuq/runtime/packaging/executable_graph.hpp"
#include "vuq/support/try.hpp"

namespace vuq::runtime::packaging_test {

// Reaches a data word through a relocation, so that the image's bytes depend
// on its base while its size does not. NO_SAMPLE_BASES leaves out the two
// patch points that only profiled packages need.
inline constexpr std::string_view static_runtime_source = R"(
.func vuq_stack_static_start
.global vuq_stack_static_program_address
vuq_stack_static_program_address:
    setzi m1, 0
.global vuq_stack_static_worker_sync_context_base
vuq_stack_static_worker_sync_context_base:
    setzi m2, 0
.global vuq_stack_static_worker_base
vuq_stack_static_worker_base:
    setzi m3, 0
.global vuq_stack_static_prng_seed_base
vuq_stack_static_prng_seed_base:
    setzi m4, 0
.global vuq_stack_static_completion_address
vuq_stack_static_completion_address:
    setzi m5, 0
    setzi m6, vuq_runtime_state
    br m1

.func vuq_stack_static_worker_barrier
    br m7
.func vuq_stack_static_complete
    sync 0
    br m10
.func vuq_stack_static_host_run
    call m10, vuq_stack_static_repeat_call
    br m9
.func vuq_stack_static_repeat_call
    br m9
.func vuq_stack_static_exchange_compute_run
    setzi m2, 0
    setzi m3, 0
    setzi m4, 0
    br m9
.func vuq_stack_static_sample_cycle
#ifndef NO_SAMPLE_BASES
.global vuq_stack_static_sample_worker_base
vuq_stack_static_sample_worker_base:
#endif
    setzi m3, 0
    br m10
.func vuq_stack_static_sample_cycle_next
#ifndef NO_SAMPLE_BASES
.global vuq_stack_static_sample_next_worker_base
vuq_stack_static_sample_next_worker_base:
#endif
    setzi m3, 0
    br m10

.section .data.vuq_runtime_state, data
.align 8
vuq_runtime_state:
    .word vuq_stack_static_complete, 0
)";

inline std::string kernel_source(const std::set<std::string>& operations) {
    std::string source;
    for (const std::string& operation : operations)
        source += fmt::format(".func vuq_stack_{}\n    add m2, m2, 1\n    br m10\n", operation);
    return source;
}

// Every kernel operation that the schedule's compute phases name.
inline std::set<std::string> operations(const compiler::Schedule& schedule) {
    std::set<std::string> names;
    for (const compiler::Phase& phase : schedule.phases) {
        if (const auto* compute = phase.compute()) {
            for (const compiler::KernelCommand& command : compute->commands)
                names.insert(command.specialization.operation);
        }
    }
    return names;
}

inline std::vector<u8> read_bytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The object of `source`, assembled as `name` in `directory`.
inline Result<std::vector<u8>> assemble_object(const std::filesystem::path& directory,
                                               const std::string& name, std::string_view source,
                                               const std::vector<std::string>& flags = {}) {
    std::filesystem::create_directories(directory);
    const std::filesystem::path path = directory / (name + ".S");
    std::ofstream(path, std::ios::binary) << source;
    const auto toolchain = elf::Toolchain::from_sdk(VUQ_TEST_SDK_ROOT);
    VUQ_TRY_ASSIGN(const elf::KernelArtifact artifact,
                   toolchain.compile(path, directory, name, flags));
    return read_bytes(artifact.object);
}

// A binding of the blocks in placement order, one slice per block.
inline package::Binding block_binding(std::string name,
                                      const std::vector<compiler::BlockPlacement>& blocks) {
    const exchange::Topology topology = exchange::Topology::k310();
    package::Binding binding{std::move(name), "f32", {}, {}};
    u64 offset = 0;
    u32 elements = 0;
    for (const compiler::BlockPlacement& block : blocks) {
        const u64 size = u64{block.rows} * block.columns * 4;
        binding.slices.push_back({*topology.physical(block.tile), block.address, offset, size});
        offset += size;
        elements += u32{block.rows} * block.columns;
    }
    binding.shape = {elements};
    return binding;
}

// A blocked GEMM over the K310 tiles: two host inputs (left and right
// blocks), one host output (the output blocks).
inline Result<ExecutableGraph> gemm_graph(const compiler::BlockedGemmConfig& config) {
    VUQ_TRY_ASSIGN(compiler::BlockedGemmPlan plan, compiler::plan_blocked_gemm(config));
    ExecutableGraph graph;
    graph.schedule = std::move(plan.schedule);
    graph.host_inputs = {block_binding("left", plan.left), block_binding("right", plan.right)};
    graph.host_outputs = {block_binding("output", plan.output)};
    return graph;
}

}  // namespace vuq::runtime::packaging_test
