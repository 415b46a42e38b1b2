#pragma once

// What the profile tool's command fuzzer does with one input, shared with the
// test that runs the profile regression inputs through the commands: read the
// bytes as a cycle profile and as a memory profile, each with its reader, and
// run every command of the tool on what a reader accepts, each into a
// descriptor of its own. The commands promise to fail only when memory runs
// out, so a failure on a profile that its reader accepted aborts; a crash or
// a hang is the fuzzer's to find.

#include <cstdlib>
#include <span>
#include <string_view>

#include "profile_inputs.hpp"
#include "vuq/package/memory_profile.hpp"
#include "vuq/package/profile.hpp"
#include "vuq/profile/memory_map.hpp"
#include "vuq/profile/summary.hpp"
#include "vuq/profile/text_sink.hpp"
#include "vuq/profile/timeline.hpp"
#include "vuq/profile/trace.hpp"
#include "vuq/support/try.hpp"

namespace vuq::profile::fuzz {

// Where each command writes: descriptors that stay the caller's.
struct CommandOutputs {
    int summary = -1;
    int trace = -1;
    int timeline = -1;  // the start-up narrow behind its break
    int timeline_to_scale = -1;
    int memory_table = -1;
    int memory_svg = -1;
};

// How the outputs name the profile.
inline constexpr std::string_view shown_name = "fuzzed.profile";

// What `fill` (a package::Result<void>(TextSink&)) writes, written out to `fd`.
template <typename Fill>
void write_out(int fd, Fill&& fill) {
    TextSink sink(fd);
    if (!fill(sink) || !sink.flush())
        std::abort();
}

inline package::Result<void> write_text(TextSink& sink, std::string_view text) {
    sink.append(text);
    return {};
}

// summary, trace and timeline, the start-up drawn both ways, when the cycle
// profile reader accepts the bytes; the reader's answer.
inline package::Result<void> run_cycle_commands(std::span<const u8> bytes,
                                                const CommandOutputs& out) {
    VUQ_TRY_ASSIGN(const package::CycleProfileFile profile,
                   package::CycleProfileFile::read(package::fuzz::file_of(bytes)));
    const auto summary = summarize(profile);
    if (!summary)
        std::abort();
    write_out(out.summary,
              [&](TextSink& sink) { return write_text(sink, summary_text(*summary, shown_name)); });
    write_out(out.trace, [&](TextSink& sink) { return write_trace(profile, sink); });
    for (const bool to_scale : {false, true}) {
        write_out(to_scale ? out.timeline_to_scale : out.timeline, [&](TextSink& sink) {
            return write_timeline_svg(profile, shown_name, {.start_up_to_scale = to_scale}, sink);
        });
    }
    return {};
}

// memory, its table and its picture, when the memory profile reader accepts
// the bytes; the reader's answer.
inline package::Result<void> run_memory_commands(std::span<const u8> bytes,
                                                 const CommandOutputs& out) {
    VUQ_TRY_ASSIGN(const package::MemoryProfileFile profile,
                   package::MemoryProfileFile::read(package::fuzz::file_of(bytes)));
    const auto report = memory_report(profile);
    if (!report)
        std::abort();
    write_out(out.memory_table,
              [&](TextSink& sink) { return write_text(sink, memory_table(*report, shown_name)); });
    write_out(out.memory_svg,
              [&](TextSink& sink) { return write_memory_svg(profile, *report, shown_name, sink); });
    return {};
}

}  // namespace vuq::profile::fuzz
