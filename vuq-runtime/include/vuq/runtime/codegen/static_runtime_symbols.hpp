#pragma once

// Symbols of the device-side static runtime that generated tile programs call.
// Register conventions of each routine (m10 for plans, kernels and samples, m9
// for looping routines and template bodies, m7 for the barrier) live with the
// code that emits the calls.

#include <string>
#include <string_view>

namespace vuq::runtime {

// Synchronises the tile's workers before an active exchange; keeps m8, m9,
// m11 and m15 so that template stubs can call it mid-body.
inline constexpr std::string_view worker_barrier_symbol = "vuq_stack_static_worker_barrier";
// m2 = phase count, m3 = program of the first of that many inactive host phases.
inline constexpr std::string_view repeat_call_symbol = "vuq_stack_static_repeat_call";
// m2 = phase count, m3 = first run descriptor, m4 = host run state.
inline constexpr std::string_view host_run_symbol = "vuq_stack_static_host_run";
// m2 = sample address.
inline constexpr std::string_view sample_cycle_symbol = "vuq_stack_static_sample_cycle";
// Stores into the tile's next sample slot; takes nothing.
inline constexpr std::string_view sample_cycle_next_symbol = "vuq_stack_static_sample_cycle_next";
// m2 iterations, m3 run table, m4 output, m5/m6 inputs, m7 kernel.
inline constexpr std::string_view exchange_compute_run_symbol =
    "vuq_stack_static_exchange_compute_run";
// Reached by a jump through m0; never returns.
inline constexpr std::string_view complete_symbol = "vuq_stack_static_complete";

// Every kernel is reached through "vuq_stack_" and its operation name.
inline constexpr std::string_view kernel_symbol_prefix = "vuq_stack_";
inline std::string kernel_symbol(std::string_view operation) {
    return std::string(kernel_symbol_prefix).append(operation);
}

}  // namespace vuq::runtime
