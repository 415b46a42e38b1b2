/*
 * Builds the small, valid cycle and memory profiles that the program's tests run its commands on,
 * and prepares each test's directory with them. directory_with_profiles empties that directory and
 * writes the two records as profile.bin and memory.bin, so every run starts from those files
 * alone. outputs_in then lists, sorted, every other name found there, which is how a test sees
 * what a command created. A test that needs a broken input starts from good_profile or good_memory
 * and edits the returned record before writing it.
 */
#pragma once

// The small cycle and memory profiles that the program's tests run its
// commands on, and what a command leaves beside them.

#include <algorithm>
#include <string>
#include <vector>

#include "profile_test_support.hpp"

namespace vuq::profile::testing {

inline package::ProfileReport good_profile() {
    package::ProfileReport report{.clock_hz = 1'500'000'000, .tiles = {}};
    // The tiles are 0, 2 and 64, so from the second entry on, a tile's place in the list differs
    // from its physical number. Each sync sample ends at 400 plus the tile number, and the gemm
    // sample starts there: tile 64 computes from 464 to 900, which is 436 cycles.
    for (const u32 tile : {0u, 2u, 64u}) {
        report.tiles.push_back(
            {.physical_tile = tile,
             .samples = {{.step = {.local_index = 0,
                                   .phase = 0,
                                   .epoch = 0,
                                   .operation = "sync before exchange phase 0",
                                   .kind = package::ProfileStepKind::Synchronization,
                                   .kernel = "",
                                   .metadata = {{"active", "true"}}},
                          .start_cycle = 100,
                          .end_cycle = 400 + tile},
                         {.step = {.local_index = 1,
                                   .phase = 1,
                                   .epoch = 0,
                                   .operation = "gemm",
                                   .kind = package::ProfileStepKind::Compute,
                                   .kernel = "gemm_f32",
                                   .metadata = {}},
                          .start_cycle = 400 + tile,
                          .end_cycle = 900}}});
    }
    return report;
}

inline package::MemoryProfile good_memory() {
    // The window runs from 0x4c000 to 0x4c000 + 0x9c000 = 0xe8000. The one region, 0x1000 bytes at
    // 0xa0000, lies inside it, and its live_until is the largest u64.
    return {.memory_base = 0x4c000,
            .memory_size = 0x9c000,
            .tiles = {{.logical_tile = 0,
                       .physical_tile = 0,
                       .regions = {{.address = 0xa0000,
                                    .size = 0x1000,
                                    .category = "home",
                                    .name = "left",
                                    .tensor = 0,
                                    .live_from = 0,
                                    .live_until = ~u64{0}}}},
                      {.logical_tile = 1, .physical_tile = 2, .regions = {}}}};
}

// The test's own directory, made empty but for the two profiles, as a run of
// a command finds them: profile.bin and memory.bin.
inline fs::path directory_with_profiles() {
    const fs::path directory = test_directory();
    write_file(good_profile(), directory / "profile.bin");
    write_file(good_memory(), directory / "memory.bin");
    return directory;
}

// A directory's files besides the two profiles, by name.
inline std::vector<std::string> outputs_in(const fs::path& directory) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory)) {
        const std::string name = entry.path().filename().string();
        if (name != "profile.bin" && name != "memory.bin")
            names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

}  // namespace vuq::profile::testing
