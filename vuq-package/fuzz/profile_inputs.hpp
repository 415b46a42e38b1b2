#pragma once

// What the profile fuzzers do with one input, shared with the test that runs
// their regression inputs: read the bytes as a file with the reader, and
// when the reader accepts them, walk every record as a tool would. Whatever
// the reader accepted must hold what it promises; a broken promise aborts.

#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <span>

#include "vuq/package/memory_profile.hpp"
#include "vuq/package/profile.hpp"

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

inline void read_cycle_profile(std::span<const u8> bytes) {
    const auto file = CycleProfileFile::read(file_of(bytes));
    if (!file)
        return;
    u64 samples = 0;
    const auto walked = file->for_each_sample([&](usize tile, const CycleSampleView& sample) {
        if (tile >= file->physical_tiles().size() || sample.end_cycle < sample.start_cycle ||
            sample.kind > ProfileStepKind::Idle)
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
                region.live_until < region.live_from)
                std::abort();
        }
        ++tiles;
        return true;
    });
    if (walked && tiles != file->tile_count())
        std::abort();
}

}  // namespace vuq::package::fuzz
