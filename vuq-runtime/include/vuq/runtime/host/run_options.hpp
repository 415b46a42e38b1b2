#pragma once

// Options of a host run taken from the environment. The only one is the host
// write jitter: a random delay before each host synchronisation-mark write, so
// that a run also exercises host timings other than the host's own steady
// pace. A run draws its delays from a generator seeded with `seed`; giving
// the seed replays a jittered run's delays exactly.

#include <chrono>
#include <optional>
#include <string_view>

#include "vuq/runtime/error.hpp"
#include "vuq/support/types.hpp"

namespace vuq::runtime {

// Whole microseconds, unsigned: the maximum may be any 64-bit number, which a
// signed microsecond count cannot hold.
using HostWriteDelay = std::chrono::duration<u64, std::micro>;

// The jitter as a run option; the host session keeps its own live state with
// the generator.
struct HostWriteJitter {
    u64 seed = 0;
    HostWriteDelay max_delay{0};

    bool operator==(const HostWriteJitter&) const = default;
};

struct HostRunOptions {
    // Absent: no jitter. Present with a zero maximum: the run still reports the
    // jitter, but no write is delayed.
    std::optional<HostWriteJitter> write_jitter;

    // VUQ_HOST_WRITE_JITTER_MAX_US (unset: no jitter) and, only when that is
    // set, VUQ_HOST_WRITE_JITTER_SEED (unset: a seed drawn from a process-wide
    // generator).
    static Result<HostRunOptions> from_environment();

    bool operator==(const HostRunOptions&) const = default;
};

// The variable's value as a u64: decimal, or hexadecimal after a lower-case
// "0x"; one leading '+', nothing else. Absent when the variable is unset; an
// empty value is set, and refused as an empty number.
Result<std::optional<u64>> optional_environment_number(std::string_view name);

}  // namespace vuq::runtime
