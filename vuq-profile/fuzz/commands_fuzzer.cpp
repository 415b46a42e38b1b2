// Feeds arbitrary bytes to the profile tool's commands as a file, read as a
// cycle profile and as a memory profile: whatever a reader accepts, every
// command must turn into its output without crashing, hanging or allocating
// without bound. The outputs go to /dev/null, formatted in full.

#include <fcntl.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "command_inputs.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const int discard = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (discard < 0)
        std::abort();
    using namespace vuq::profile::fuzz;
    const CommandOutputs out{.summary = discard,
                             .trace = discard,
                             .timeline = discard,
                             .timeline_to_scale = discard,
                             .memory_table = discard,
                             .memory_svg = discard};
    (void)run_cycle_commands({data, size}, out);
    (void)run_memory_commands({data, size}, out);
    return 0;
}
