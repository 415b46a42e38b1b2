#pragma once

// What the profile fuzzers do with one input, shared with the test that runs
// their regression inputs: read the bytes as a file with the reader, and
// when the reader accepts them, walk every record as a tool would. Whatever
// the reader accepted must hold what it promises; a broken promise aborts.
// Also the records of an accepted cycle profile, for the reader's tests and
// for the command fuzzer, which changes them.

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vuq/package/memory_profile.hpp"
#include "vuq/package/profile.hpp"
#include "vuq/support/utf8.hpp"

namespace vuq::package::fuzz {

// A file holding `bytes`, positioned at its start.
inline UniqueFd file_of(std::span<const u8> bytes) {
    UniqueFd file(memfd_create("profile", MFD_CLOEXEC));
    if (!file)
        std::abort();
    for (usize done = 0; done < bytes.size();) {
        const ssize_t n = ::write(file.get(), bytes.data() + done, bytes.size() - done);
        if (n <= 0)
            std::abort();
        done += static_cast<usize>(n);
    }
    if (::lseek(file.get(), 0, SEEK_SET) != 0)
        std::abort();
    return file;
}

// Whether a sample's metadata names are all given and each given once.
inline bool names_given_once(const ProfileMetadataList& metadata) {
    std::vector<std::string_view> names;
    for (const ProfileMetadataView& entry : metadata) {
        if (entry.name.empty())
            return false;
        names.push_back(entry.name);
    }
    std::sort(names.begin(), names.end());
    return std::adjacent_find(names.begin(), names.end()) == names.end();
}

// The records a checked cycle profile hands out, copied; none when a walk
// over them fails.
inline std::optional<ProfileReport> records_of(const CycleProfileFile& file) {
    ProfileReport report{.clock_hz = file.clock_hz(), .tiles = {}};
    for (u32 tile : file.physical_tiles())
        report.tiles.push_back({.physical_tile = tile, .samples = {}});
    const auto walked = file.for_each_sample([&](usize tile, const CycleSampleView& sample) {
        std::vector<ProfileMetadata> metadata;
        for (const auto& entry : sample.metadata)
            metadata.push_back({std::string(entry.name), std::string(entry.value)});
        report.tiles[tile].samples.push_back({.step = {.local_index = sample.local_index,
                                                       .phase = sample.phase,
                                                       .epoch = sample.epoch,
                                                       .operation = std::string(sample.operation),
                                                       .kind = sample.kind,
                                                       .kernel = std::string(sample.kernel),
                                                       .metadata = std::move(metadata)},
                                              .start_cycle = sample.start_cycle,
                                              .end_cycle = sample.end_cycle});
        return true;
    });
    if (!walked)
        return std::nullopt;
    return report;
}

inline void read_cycle_profile(std::span<const u8> bytes) {
    const auto file = CycleProfileFile::read(file_of(bytes));
    if (!file)
        return;
    u64 samples = 0;
    std::optional<usize> last_tile;
    u32 last_end = 0;
    const auto walked = file->for_each_sample([&](usize tile, const CycleSampleView& sample) {
        if (tile >= file->physical_tiles().size() || sample.end_cycle < sample.start_cycle ||
            sample.kind > ProfileStepKind::Idle)
            std::abort();
        // A tile's samples follow one another without overlap.
        if (last_tile == tile && sample.start_cycle < last_end)
            std::abort();
        last_tile = tile;
        last_end = sample.end_cycle;
        // Every text is UTF-8, which the trace writes as it is.
        if (!is_valid_utf8(sample.operation) || !is_valid_utf8(sample.kernel))
            std::abort();
        for (const ProfileMetadataView& entry : sample.metadata) {
            if (!is_valid_utf8(entry.name) || !is_valid_utf8(entry.value))
                std::abort();
        }
        if (!names_given_once(sample.metadata))
            std::abort();
        ++samples;
        return true;
    });
    if (walked && samples != file->sample_count())
        std::abort();
}

inline void read_memory_profile(std::span<const u8> bytes) {
    const auto file = MemoryProfileFile::read(file_of(bytes));
    if (!file)
        return;
    usize tiles = 0;
    const auto walked = file->for_each_tile([&](const TileMemoryView& tile) {
        for (const MemoryRegionView& region : tile.regions) {
            if (region.address < file->memory_base() ||
                u64{region.address} + region.size >
                    u64{file->memory_base()} + file->memory_size() ||
                region.live_until < region.live_from || !is_valid_utf8(region.category) ||
                !is_valid_utf8(region.name))
                std::abort();
        }
        ++tiles;
        return true;
    });
    if (walked && tiles != file->tile_count())
        std::abort();
}

}  // namespace vuq::package::fuzz
