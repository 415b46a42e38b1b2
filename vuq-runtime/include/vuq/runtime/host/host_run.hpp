#pragma once

// One run of a packaged application on the card, from a cold start: block the
// thread's signals, open and reset the card, replay the configuration image,
// load the package through the bootloader, apply the package's configuration
// writes, drive the host exchange session through its startup rendezvous and
// the package's one generated call, confirm completion, and assemble the host
// result. Nothing but the blocked signal mask outlives a run.

#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "vuq/driver/device.hpp"
#include "vuq/package/application.hpp"
#include "vuq/runtime/error.hpp"
#include "vuq/runtime/host/run_options.hpp"
#include "vuq/support/types.hpp"

namespace vuq::runtime {

// Called once per run with the still-open device and the whole host result,
// after the host session is gone and before the device is closed. Its error
// becomes the run's error unchanged.
using RunInspector = std::function<Result<void>(const driver::Device&, std::span<const u8>)>;

// One complete run; the host result, or the first failure.
Result<std::vector<u8>> run_host_with_inspector(const package::Application& app,
                                                std::span<const u8> bootloader,
                                                std::span<const u8> configuration,
                                                std::string_view device_path,
                                                std::span<const u8> input, HostRunOptions options,
                                                RunInspector inspector);

// The body of a run; without an inspector (null) the result is returned right
// after the session is released.
Result<std::vector<u8>> run_host_impl(const package::Application& app,
                                      std::span<const u8> bootloader,
                                      std::span<const u8> configuration,
                                      std::string_view device_path, std::span<const u8> input,
                                      HostRunOptions options, RunInspector* inspector);

// The host result of `size` bytes: the call's output slices copied from the
// collected bytes at their file offsets; bytes no slice covers stay 0. A slice
// that reaches past the collected bytes or the result, and a result that
// cannot be allocated, are errors.
Result<std::vector<u8>> assemble_host_result(u64 size, const package::HostCall& call,
                                             std::span<const u8> collected);

// The prefix of the host input that the call reads: up to the end of its last
// input slice. Longer input is cut, shorter input refused.
Result<std::span<const u8>> call_input(const package::HostCall& call, std::span<const u8> input);

}  // namespace vuq::runtime
