// Feeds arbitrary bytes to the profile tool's commands as a file, read as a
// cycle profile and as a memory profile: whatever a reader accepts, every
// command must turn into its output without crashing, hanging or allocating
// without bound. The outputs go to /dev/null, formatted in full.
//
// What a command costs can grow with the cycle numbers of a profile, not
// only with its size, but byte mutations rarely reach far-off cycles: the
// reader refuses a tile whose samples overlap, so a cycle moved by millions
// has to take every later one of its tile along in the same step. Half of
// the mutations therefore read the input as a cycle profile and retime it
// as a run could: a boundary between two of a tile's samples moves, and the
// rest of the tile with it, by a step drawn from the room there is.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <vector>

#include "command_inputs.hpp"

namespace {

using namespace vuq;
using package::CycleSample;
using package::ProfileReport;

// The records of a cycle profile that the reader accepts.
std::optional<ProfileReport> cycle_report_of(std::span<const u8> bytes) {
    const auto file = package::CycleProfileFile::read(package::fuzz::file_of(bytes));
    if (!file)
        return std::nullopt;
    return package::fuzz::records_of(*file);
}

std::optional<std::vector<u8>> file_bytes(const ProfileReport& report) {
    UniqueFd file(memfd_create("profile", MFD_CLOEXEC));
    if (!file || !report.write(UniqueFd(::dup(file.get()))))
        return std::nullopt;
    struct stat status {};
    if (::fstat(file.get(), &status) != 0)
        return std::nullopt;
    std::vector<u8> bytes(static_cast<usize>(status.st_size));
    if (::pread(file.get(), bytes.data(), bytes.size(), 0) != status.st_size)
        return std::nullopt;
    return bytes;
}

// A step from -`back` to `ahead`: often one of the ends, which close a gap
// or a sample or push the rest of the tile to the last cycle, or a cycle.
i64 step_within(u32 back, u32 ahead, std::minstd_rand& random) {
    switch (random() % 6) {
        case 0:
            return -i64{back};
        case 1:
            return ahead;
        case 2:
            return back > 0 ? -1 : 0;
        case 3:
            return ahead > 0 ? 1 : 0;
        default:
            return std::uniform_int_distribution<i64>(-i64{back}, ahead)(random);
    }
}

// Moves the start or the end of one sample, and every cycle of its tile after
// it, keeping the samples in order within the cycles a counter holds.
bool retime(ProfileReport& report, std::minstd_rand& random) {
    std::vector<package::TileProfile*> timed;
    for (package::TileProfile& tile : report.tiles) {
        if (!tile.samples.empty())
            timed.push_back(&tile);
    }
    if (timed.empty())
        return false;
    std::vector<CycleSample>& samples = timed[random() % timed.size()]->samples;
    const usize index = random() % samples.size();
    const bool end = random() % 2 == 0;
    CycleSample& sample = samples[index];
    const u32 before = end ? sample.start_cycle : index > 0 ? samples[index - 1].end_cycle : 0;
    const u32 boundary = end ? sample.end_cycle : sample.start_cycle;
    const u32 last = samples.back().end_cycle;
    const i64 step = step_within(boundary - before, std::numeric_limits<u32>::max() - last, random);
    const auto moved = [&](u32 cycle) { return static_cast<u32>(cycle + step); };
    if (end)
        sample.end_cycle = moved(sample.end_cycle);
    else
        sample = {sample.step, moved(sample.start_cycle), moved(sample.end_cycle)};
    for (usize later = index + 1; later < samples.size(); ++later) {
        samples[later].start_cycle = moved(samples[later].start_cycle);
        samples[later].end_cycle = moved(samples[later].end_cycle);
    }
    return true;
}

}  // namespace

extern "C" std::size_t LLVMFuzzerMutate(std::uint8_t* data, std::size_t size, std::size_t max_size);

extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size,
                                               std::size_t max_size, unsigned int seed) {
    std::minstd_rand random(seed);
    if (random() % 2 == 0)
        return LLVMFuzzerMutate(data, size, max_size);
    std::optional<ProfileReport> report = cycle_report_of({data, size});
    if (!report || !retime(*report, random))
        return LLVMFuzzerMutate(data, size, max_size);
    const std::optional<std::vector<u8>> bytes = file_bytes(*report);
    if (!bytes || bytes->size() > max_size)
        return LLVMFuzzerMutate(data, size, max_size);
    std::memcpy(data, bytes->data(), bytes->size());
    return bytes->size();
}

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
