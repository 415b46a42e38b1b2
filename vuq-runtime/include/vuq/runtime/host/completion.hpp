#pragma once

// The host side of a run's completion: the final acknowledgement that the
// device-side host graph must consume, the wait for the completion tile's
// supervisor to stop on its completion trap with 1 in its completion word, and
// the two diagnostic texts that explain a run that went wrong. The texts read
// tile state through the debug registers and never fail: a failed read is
// written into the text.

#include <string>
#include <string_view>

#include "vuq/driver/device.hpp"
#include "vuq/driver/error.hpp"
#include "vuq/package/application.hpp"
#include "vuq/runtime/error.hpp"
#include "vuq/support/types.hpp"

namespace vuq::runtime {

// The output binding whose first slice is the completion tile's completion
// word.
inline constexpr std::string_view runtime_completion_binding = "runtime-completion";

// Whether context 0 of the tile has stopped on its completion trap (state 3).
// A state read that times out counts as not yet.
driver::Result<bool> completion_reached(const driver::Device& device, u16 physical_tile);

// Raises the final acknowledgement (mark 1 in 0x3030) and waits for the device
// to consume it, at most twice; done at once when the completion trap is seen.
Result<void> finish_host_graph(const driver::Device& device, const package::Application& app);

// Waits up to a second for the completion trap and requires the completion
// word to hold 1. A run that never gets there is explained by both summaries.
Result<void> verify_runtime_completion(const driver::Device& device,
                                       const package::Application& app);

// The first word of every slice of the host-visible bindings, inputs then
// outputs, the completion binding left out: "left@5:0xa0000=0x3f800000, ...".
std::string host_source_summary(const driver::Device& device, const package::Application& app);

// Supervisor states over all tiles with samples, the running tiles with their
// excepted workers, and the program counters and milestone words of the first
// 8 tiles.
std::string supervisor_state_summary(const driver::Device& device, const package::Application& app);

}  // namespace vuq::runtime
