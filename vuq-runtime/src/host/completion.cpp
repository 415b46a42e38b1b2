// Completion of a run as the host sees it. The device side (the completion
// tile's supervisor stores 1 in its completion word and stops in state 3, and
// consumes the final acknowledgement mark on the way) belongs to the static
// runtime; here the host only raises the mark, polls and reads.

#include "vuq/runtime/host/completion.hpp"

#include <fmt/format.h>

#include <array>
#include <cassert>
#include <chrono>
#include <optional>
#include <span>
#include <vector>

#include "vuq/driver/config_replay.hpp"
#include "vuq/driver/tile_debug.hpp"
#include "vuq/support/checked.hpp"
#include "vuq/support/try.hpp"

namespace vuq::runtime {
namespace {

using namespace std::chrono_literals;

// The value written to the acknowledgement register. The register reading back 0 means the device
// consumed it.
constexpr u32 final_acknowledgement_mark = 1;
// `finish_host_graph` raises the mark at most this many times.
constexpr int final_acknowledgement_attempts = 2;
// Each polling loop gives up after this much device time.
constexpr auto completion_wait = 1s;

constexpr u32 supervisor_context = 0;
// The worker context through which tile memory is read when the supervisor is
// inactive: an inactive worker counts as stopped, an inactive supervisor not.
constexpr u32 inactive_read_context = 1;
// The context state that counts as completion for the supervisor. `active_context_item` also lists
// workers found in this state.
constexpr u32 completion_trap_state = 3;
constexpr u32 running_state = 1;
// Workers are contexts 1 to 6; context 0 is the supervisor.
constexpr u32 worker_contexts = 6;
// The most tiles listed per supervisor state, and the number of leading tiles whose program
// counter and milestone are shown.
constexpr usize sampled_tiles = 8;

// Device operations take the low 16 bits of a package's u32 physical tile.
u16 device_tile(u32 physical_tile) {
    // Tile numbers above 65535 wrap when truncated to 16 bits.
    return static_cast<u16>(physical_tile);
}

struct CompletionSlice {
    u32 tile = 0;
    u32 address = 0;
};

// Only the first output binding with the completion name counts, and only its first slice is used.
// A binding with no slices leads to the same error as a missing binding.
Result<CompletionSlice> completion_slice(const package::Application& app) {
    for (const package::Binding& binding : app.outputs) {
        if (binding.name != runtime_completion_binding)
            continue;
        if (binding.slices.empty())
            break;
        return CompletionSlice{binding.slices.front().tile, binding.slices.front().tile_address};
    }
    return std::unexpected(RuntimeError::message("application has no runtime completion binding"));
}

std::chrono::nanoseconds deadline_after(const driver::Device& device,
                                        std::chrono::nanoseconds wait) {
    // The deadline is measured on the device's clock, the same clock the polling loops compare
    // against.
    return device.now() + wait;
}

// A text element of a list: in double quotes, with '"' and '\' escaped.
std::string quoted_element(std::string_view text) {
    // For example, the text a"b becomes "a\"b" with its surrounding quotes.
    std::string quoted = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\')
            quoted += '\\';
        quoted += c;
    }
    quoted += '"';
    return quoted;
}

// "[", the elements separated by ", ", "]".
std::string text_list(std::span<const std::string> elements) {
    std::string list = "[";
    for (usize i = 0; i < elements.size(); ++i) {
        if (i != 0)
            list += ", ";
        list += quoted_element(elements[i]);
    }
    list += "]";
    return list;
}

template <typename T>
std::string number_list(std::span<const T> elements) {
    // For example, the values 1, 0 and 3 become "[1, 0, 3]".
    return fmt::format("[{}]", fmt::join(elements, ", "));
}

std::string error_text(const driver::DriverError& error) {
    return fmt::format("error({})", error.display());
}

// "Ok(5)" or "Err(Timeout(\"TDI instruction\"))".
std::string outcome_text(const driver::Result<u32>& outcome) {
    if (outcome)
        return fmt::format("Ok({})", *outcome);
    return fmt::format("Err({})", outcome.error().debug());
}

// The word at `address`, read through the supervisor when it is active and
// through a worker context when it is not.
driver::Result<u32> read_word_by_state(const driver::Device& device, u16 tile, u32 address) {
    // A supervisor state of 0 marks it as inactive. A failure to read the state is returned
    // without reading the word.
    VUQ_TRY_ASSIGN(const u32 state, device.tile_context_state(tile, supervisor_context));
    if (state != 0)
        return device.read_tile_word(tile, address);
    return device.read_tile_word_from_inactive_context(tile, inactive_read_context, address);
}

// "0x" and the value's lower-case hexadecimal, or "error(...)".
std::string hex_or_error(const driver::Result<u32>& value) {
    if (value)
        return fmt::format("0x{:x}", *value);
    return error_text(value.error());
}

std::string program_counter_item(const driver::Device& device, u32 physical_tile) {
    return fmt::format("{}:{}", physical_tile,
                       hex_or_error(device.read_tile_program_counter(device_tile(physical_tile),
                                                                     supervisor_context)));
}

std::string milestone_item(const driver::Device& device, const package::TileImage& tile) {
    // The word after the completion word: the device runtime may leave a
    // progress marker there; this only shows it.
    const std::optional<u32> address = checked_add(tile.diagnostic_address, u32{4});
    if (!address)
        return fmt::format("{}:error(milestone address overflow)", tile.physical_tile);
    return fmt::format(
        "{}:{}", tile.physical_tile,
        hex_or_error(read_word_by_state(device, device_tile(tile.physical_tile), *address)));
}

std::string worker_entry(const driver::Device& device, u16 tile, u32 context) {
    // Both reads are attempted. If either fails, the two outcomes are shown raw instead of the
    // exception name.
    const driver::Result<u32> status = device.read_tile_worker_status(tile, context);
    const driver::Result<u32> counter = device.read_tile_program_counter(tile, context);
    if (status && counter) {
        return fmt::format("c{}:{}@0x{:x}", context,
                           driver::TileException::from_status(*status).architecture_name(),
                           *counter);
    }
    return fmt::format("c{}:status={},pc={}", context, outcome_text(status), outcome_text(counter));
}

// The states of contexts 0 to 6 and an entry for every worker stopped in
// state 3, or the first failed state read.
std::string active_context_item(const driver::Device& device, u32 physical_tile) {
    const u16 tile = device_tile(physical_tile);
    // A failed read of any context state replaces the whole item with that error.
    std::array<u32, worker_contexts + 1> states{};
    for (u32 context = 0; context < states.size(); ++context) {
        const driver::Result<u32> state = device.tile_context_state(tile, context);
        if (!state)
            return fmt::format("{}:{}", physical_tile, error_text(state.error()));
        states[context] = *state;
    }
    std::vector<std::string> entries;
    // Only the worker contexts are checked for the trap state, starting at context 1.
    for (u32 context = 1; context < states.size(); ++context) {
        if (states[context] == completion_trap_state)
            entries.push_back(worker_entry(device, tile, context));
    }
    // For example, "5:[1, 0, 3, 0, 0, 0, 0]/[...]", with one entry for the worker in context 2.
    return fmt::format("{}:{}/{}", physical_tile, number_list(std::span<const u32>(states)),
                       text_list(entries));
}

}  // namespace

// A timeout counts as "not reached", so the callers keep polling until their own deadline. Any
// other driver error is passed on.
driver::Result<bool> completion_reached(const driver::Device& device, u16 physical_tile) {
    const driver::Result<u32> state = device.tile_context_state(physical_tile, supervisor_context);
    if (!state) {
        if (state.error().kind() == driver::DriverError::Kind::Timeout)
            return false;
        return std::unexpected(state.error());
    }
    return *state == completion_trap_state;
}

// Each attempt first checks for the trap, then raises the mark and polls. The attempt ends in
// success if the trap is reached, ends in an error if the deadline passes while the mark is still
// set, and moves on to the next attempt once the mark reads 0.
Result<void> finish_host_graph(const driver::Device& device, const package::Application& app) {
    VUQ_TRY_ASSIGN(const CompletionSlice slice, completion_slice(app));
    const u16 tile = device_tile(slice.tile);
    for (int attempt = 0; attempt < final_acknowledgement_attempts; ++attempt) {
        VUQ_TRY_ASSIGN(const bool reached, completion_reached(device, tile));
        if (reached)
            return {};
        VUQ_TRY(
            device.write_sync_mark(driver::hsp_acknowledge_register, final_acknowledgement_mark));
        const auto deadline = deadline_after(device, completion_wait);
        while (true) {
            VUQ_TRY_ASSIGN(const bool done, completion_reached(device, tile));
            if (done)
                return {};
            VUQ_TRY_ASSIGN(const u32 mark, device.read_config(driver::hsp_acknowledge_register));
            if (mark == 0)
                break;
            if (device.now() >= deadline) {
                return std::unexpected(
                    RuntimeError::message("host graph did not consume its final acknowledgement"));
            }
            device.sleep_for(driver::device_poll_interval);
        }
    }
    // Both acknowledgements consumed without the trap: the completion wait
    // decides.
    return {};
}

// Polls for the completion trap for up to `completion_wait`. Reaching the trap is accepted only if
// the completion word holds 1. On a timeout, the error carries both register values and the state
// and output summaries, where any failed read appears as text rather than ending the report.
Result<void> verify_runtime_completion(const driver::Device& device,
                                       const package::Application& app) {
    VUQ_TRY_ASSIGN(const CompletionSlice slice, completion_slice(app));
    const u16 tile = device_tile(slice.tile);
    const auto deadline = deadline_after(device, completion_wait);
    while (true) {
        VUQ_TRY_ASSIGN(const bool reached, completion_reached(device, tile));
        if (reached) {
            VUQ_TRY_ASSIGN(const u32 word, device.read_tile_word(tile, slice.address));
            if (word == 1)
                return {};
            return std::unexpected(RuntimeError::message(
                "host graph reached its completion trap before storing completion"));
        }
        if (device.now() >= deadline)
            break;
        device.sleep_for(driver::device_poll_interval);
    }
    const driver::Result<u32> doorbell = device.read_config(driver::hsp_doorbell_register);
    const driver::Result<u32> acknowledgement =
        device.read_config(driver::hsp_acknowledge_register);
    const std::string states = supervisor_state_summary(device, app);
    const std::string sources = host_source_summary(device, app);
    return std::unexpected(RuntimeError::message(fmt::format(
        "host graph did not complete; HSP GS1={} GS2={}; supervisor states: {}; device outputs: {}",
        outcome_text(doorbell), outcome_text(acknowledgement), states, sources)));
}

// Reads the first word of every slice of every input and output except the completion binding. For
// example, "x@3:0x100=0x0000002a".
std::string host_source_summary(const driver::Device& device, const package::Application& app) {
    std::vector<std::string> items;
    for (const auto* bindings : {&app.inputs, &app.outputs}) {
        for (const package::Binding& binding : *bindings) {
            if (binding.name == runtime_completion_binding)
                continue;
            for (const package::RegionSlice& slice : binding.slices) {
                const driver::Result<u32> word =
                    read_word_by_state(device, device_tile(slice.tile), slice.tile_address);
                items.push_back(
                    fmt::format("{}@{}:0x{:x}={}", binding.name, slice.tile, slice.tile_address,
                                word ? fmt::format("0x{:08x}", *word) : error_text(word.error())));
            }
        }
    }
    return fmt::format("{}", fmt::join(items, ", "));
}

std::string supervisor_state_summary(const driver::Device& device,
                                     const package::Application& app) {
    // The four state counters are indexed by the supervisor state, which is asserted to be below
    // 4. Failed state reads are only counted, and tiles in the running state get a detailed
    // context item below.
    std::array<u64, 4> counts{};
    std::array<std::vector<u32>, 4> samples;
    u64 errors = 0;
    std::vector<u32> running;
    for (const package::TileImage& tile : app.tiles) {
        const driver::Result<u32> state =
            device.tile_context_state(device_tile(tile.physical_tile), supervisor_context);
        if (!state) {
            ++errors;
            continue;
        }
        assert(*state < counts.size());
        ++counts[*state];
        if (samples[*state].size() < sampled_tiles)
            samples[*state].push_back(tile.physical_tile);
        if (*state == running_state)
            running.push_back(tile.physical_tile);
    }

    // The first `sampled_tiles` tiles in application order, used for the program-counter and
    // milestone lists.
    const std::span<const package::TileImage> first_tiles(
        app.tiles.data(), std::min(app.tiles.size(), sampled_tiles));
    std::vector<std::string> counters;
    for (const package::TileImage& tile : first_tiles)
        counters.push_back(program_counter_item(device, tile.physical_tile));
    std::vector<std::string> milestones;
    for (const package::TileImage& tile : first_tiles)
        milestones.push_back(milestone_item(device, tile));
    std::vector<std::string> active;
    for (const u32 tile : running)
        active.push_back(active_context_item(device, tile));

    const auto samples_of = [&](usize state) {
        return number_list(std::span<const u32>(samples[state]));
    };
    // Each state is shown as its count followed by up to eight sample tiles, then the error count
    // and the three text lists.
    return fmt::format(
        "0={} {}, 1={} {}, 2={} {}, 3={} {}, errors={}, active_contexts={}, pc={}, milestones={}",
        counts[0], samples_of(0), counts[1], samples_of(1), counts[2], samples_of(2), counts[3],
        samples_of(3), errors, text_list(active), text_list(counters), text_list(milestones));
}

}  // namespace vuq::runtime
