// A run never reuses card state: it opens, resets, configures and loads the
// card afresh, and releases what it made in reverse order (session, then
// device) whatever the outcome. The inspector sees the device after the
// session has detached its pages, so the card can no longer touch host memory
// while the result is checked.

#include "vuq/runtime/host/host_run.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>

#include "vuq/driver/host_session.hpp"
#include "vuq/driver/loader.hpp"
#include "vuq/runtime/host/completion.hpp"
#include "vuq/support/checked.hpp"
#include "vuq/support/log.hpp"
#include "vuq/support/try.hpp"
#include "vuq/support/zeroed_bytes.hpp"

namespace vuq::runtime {
namespace {

constexpr const char* log_target = "vuq_runtime";

// The end of the furthest slice, 0 without slices.
Result<u64> slices_end(std::span<const package::HostSlice> slices) {
    // Starts at 0, so a call without slices needs no input and gives an empty result. Slices at
    // offset 0 of 8 bytes and at offset 16 of 4 bytes give an end of 20. An offset plus size that
    // passes 64 bits fails the whole run instead of wrapping.
    u64 end = 0;
    for (const package::HostSlice& slice : slices) {
        const std::optional<u64> slice_end = checked_add(slice.file_offset, slice.size);
        if (!slice_end)
            return std::unexpected(RuntimeError::message("host slice end overflow"));
        end = std::max(end, *slice_end);
    }
    return end;
}

// The result is as long as the furthest output end over every call, so each call's output slices
// fit in it. With one call this equals that call's slices_end.
Result<u64> output_size(std::span<const package::HostCall> calls) {
    u64 size = 0;
    for (const package::HostCall& call : calls) {
        VUQ_TRY_ASSIGN(const u64 end, slices_end(call.outputs));
        size = std::max(size, end);
    }
    return size;
}

RuntimeError out_of_memory(u64 size) {
    return RuntimeError::message(fmt::format("cannot allocate the {}-byte host result", size));
}

// A failed handshake with the device explained by what the tiles show; the
// driver error survives only as its text.
RuntimeError explained(std::string_view context, const driver::DriverError& error,
                       const driver::Device& device, const package::Application& app) {
    const std::string states = supervisor_state_summary(device, app);
    const std::string sources = host_source_summary(device, app);
    return RuntimeError::message(fmt::format("{}: {}; supervisor states: {}; device outputs: {}",
                                             context, error.display(), states, sources));
}

// The loader exists only within this call. The application is loaded with the host exchange's
// startup mark, and the session created later starts that same exchange.
Result<void> load(const driver::Device& device, std::span<const u8> bootloader,
                  const package::Application& app) {
    VUQ_TRY_ASSIGN(driver::Loader loader, driver::Loader::create(device, bootloader));
    VUQ_TRY(loader.load(app, app.host_exchange.startup_mark));
    return {};
}

// Writes go out in package order after loading, so a later write to the same offset wins. The
// first failing write stops the rest.
Result<void> apply_device_config_writes(const driver::Device& device,
                                        const package::Application& app) {
    for (const package::DeviceConfigWrite& write : app.device_config_writes)
        VUQ_TRY(device.write_config(write.offset, write.value));
    return {};
}

// The seed and maximum delay are logged, so a jittered run can be repeated with the same values.
void enable_write_jitter(driver::HostSession& session, const HostWriteJitter& jitter) {
    VUQ_INFO(log_target, "enabling host acknowledgement jitter", log::Field("seed", jitter.seed),
             log::Field("max_delay_us", jitter.max_delay.count()));
    session.set_write_jitter(jitter.seed, jitter.max_delay);
}

void log_device_state(const driver::Device& device, const package::Application& app) {
    VUQ_DEBUG(log_target, "host exchange supervisor states",
              log::display("states", supervisor_state_summary(device, app)));
    VUQ_DEBUG(log_target, "host exchange device sources",
              log::display("sources", host_source_summary(device, app)));
}

}  // namespace

// Bytes outside every output slice stay zero. Each slice must lie within both the collected bytes
// and the result. With size 16 and 32 collected bytes, a slice at 8 of 12 bytes ends at 20: it is
// inside the collected bytes but past the result, so the second check fails. Overlapping slices
// are copied in order, and a later one overwrites an earlier one.
Result<std::vector<u8>> assemble_host_result(u64 size, const package::HostCall& call,
                                             std::span<const u8> collected) {
    // The size comes from the package: validation keeps it within 4 GiB, but
    // memory may still run short.
    std::optional<std::vector<u8>> result = zeroed_bytes(size);
    if (!result)
        return std::unexpected(out_of_memory(size));
    for (const package::HostSlice& slice : call.outputs) {
        const std::optional<u64> end = checked_add(slice.file_offset, slice.size);
        if (!end || *end > collected.size())
            return std::unexpected(RuntimeError::message(fmt::format(
                "host output slice at {} of {} bytes lies outside the {} collected bytes",
                slice.file_offset, slice.size, collected.size())));
        if (*end > size)
            return std::unexpected(RuntimeError::message(
                fmt::format("host output slice at {} of {} bytes lies outside the {}-byte host "
                            "result",
                            slice.file_offset, slice.size, size)));
        // After both checks, offset plus size lies within both buffers, so the casts and the copy
        // stay in range.
        std::copy_n(collected.begin() + static_cast<std::ptrdiff_t>(slice.file_offset), slice.size,
                    result->begin() + static_cast<std::ptrdiff_t>(slice.file_offset));
    }
    return *std::move(result);
}

// Only the prefix up to the furthest input slice is sent. Longer input is cut there, and shorter
// input fails. With slices ending at 24 and 30 input bytes, the first 24 are sent.
Result<std::span<const u8>> call_input(const package::HostCall& call, std::span<const u8> input) {
    VUQ_TRY_ASSIGN(const u64 size, slices_end(call.inputs));
    if (input.size() < size)
        return std::unexpected(
            RuntimeError::message("host input is shorter than generated call range"));
    return input.first(static_cast<usize>(size));
}

Result<std::vector<u8>> run_host_impl(const package::Application& app,
                                      std::span<const u8> bootloader,
                                      std::span<const u8> configuration,
                                      std::string_view device_path, std::span<const u8> input,
                                      HostRunOptions options, RunInspector* inspector) {
    // Checked before the device is opened, so an application without a call touches no hardware.
    if (app.host_exchange.calls.empty())
        return std::unexpected(
            RuntimeError::message("application has no generated host graph call"));

    VUQ_TRY(driver::block_device_interrupt_signals());
    // Each step needs the one before it: open, initialize, replay the configuration, load, then
    // apply the application's own writes. Any failure returns at once.
    VUQ_TRY_ASSIGN(const driver::Device device, driver::Device::open(device_path));
    VUQ_TRY(device.initialize());
    VUQ_TRY(device.replay_configuration(configuration));
    VUQ_TRY(load(device, bootloader, app));
    VUQ_TRY(apply_device_config_writes(device, app));

    // Declared outside the session's scope so it outlives the session. The inspector and the
    // return both use it after the pages are detached.
    std::vector<u8> result;
    {
        VUQ_TRY_ASSIGN(driver::HostSession session,
                       driver::HostSession::create(device, app.host_exchange));
        // Set before start, so the startup rendezvous and the call both run with it.
        if (options.write_jitter)
            enable_write_jitter(session, *options.write_jitter);
        const std::vector<package::HostCall>& calls = app.host_exchange.calls;

        if (const auto started = session.start(); !started) {
            return std::unexpected(
                explained("generated host startup rendezvous", started.error(), device, app));
        }
        // Both the size and the one-call check come after start. A package with several calls
        // therefore still goes through startup before it fails.
        VUQ_TRY_ASSIGN(const u64 size, output_size(calls));
        if (calls.size() != 1) {
            return std::unexpected(RuntimeError::message(
                "the static host runtime requires exactly one generated call"));
        }
        const package::HostCall& call = calls.front();
        VUQ_TRY_ASSIGN(const std::span<const u8> call_range, call_input(call, input));
        // The call is launched deferred: the graph is driven to its end and its completion
        // verified before the returned handle is used to collect the outputs.
        const driver::Result<package::HostCall> deferred =
            session.invoke_deferred(call.name, call_range);
        if (!deferred) {
            return std::unexpected(explained(fmt::format("generated host call {}", call.name),
                                             deferred.error(), device, app));
        }
        // Completion is verified before collecting, so a result is never gathered from a graph
        // that did not finish.
        VUQ_TRY(finish_host_graph(device, app));
        VUQ_TRY(verify_runtime_completion(device, app));
        VUQ_TRY_ASSIGN(const std::vector<u8> collected, session.collect(*deferred));
        VUQ_TRY_ASSIGN(result, assemble_host_result(size, call, collected));
        // Device state is logged only on success, once the result is assembled.
        log_device_state(device, app);
        // The session detaches its pages here, before anyone looks at the result.
    }
    // Runs after the session's scope has ended, with the device still open. If the inspector
    // fails, the result is discarded.
    if (inspector)
        VUQ_TRY((*inspector)(device, result));
    return result;
}

Result<std::vector<u8>> run_host_with_inspector(const package::Application& app,
                                                std::span<const u8> bootloader,
                                                std::span<const u8> configuration,
                                                std::string_view device_path,
                                                std::span<const u8> input, HostRunOptions options,
                                                RunInspector inspector) {
    // The inspector is passed by address; it lives in this frame for the whole run.
    return run_host_impl(app, bootloader, configuration, device_path, input, std::move(options),
                         &inspector);
}

}  // namespace vuq::runtime
