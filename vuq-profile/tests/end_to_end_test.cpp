// A profiled run of the GEMM program at dimension 64 on the simulated card,
// both of its profiles read by the program as a user would.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <tuple>

#include "profile_test_support.hpp"

#ifdef VUQ_GEMM_E2E_PROGRAM

namespace vuq::profile {
namespace {

using json = nlohmann::json;
using testing::ProgramRun;
using testing::run_program;

// The cycles that a time in microseconds of the clock stands for.
u32 cycles_of(const json& microseconds, u64 clock_hz) {
    return static_cast<u32>(
        std::llround(microseconds.get<double>() * static_cast<double>(clock_hz) / 1e6));
}

TEST(EndToEnd, EverySampleOfAProfiledRunOnItsTilesTrack) {
    const auto directory = testing::test_directory();
    testing::RunOptions profiled;
    profiled.environment = {"QUIBEL_SDK_ENABLED=" VUQ_TEST_SDK_ROOT,
                            "VUQ_CONFIG=" VUQ_TEST_SIM_CONFIG,
                            "VUQ_DEVICE=sim:vuq0",
                            "TMPDIR=" + directory.string(),
                            "VUQ_GEMM_DIMENSION=64",
                            "VUQ_LOG=off",
                            "VUQ_CLOCK_HZ=1600000000",
                            "VUQ_PROFILE_OUTPUT=profile.bin",
                            "VUQ_MEMORY_PROFILE_OUTPUT=memory.bin"};
    const ProgramRun gemm = run_program(VUQ_GEMM_E2E_PROGRAM, {}, directory, profiled);
    ASSERT_EQ(gemm.status, 0) << gemm.err;

    const ProgramRun trace =
        run_program(VUQ_PROFILE_PROGRAM, {"trace", "profile.bin", "-o", "trace.json"}, directory);
    ASSERT_EQ(trace.status, 0) << trace.err;
    const json events = json::parse(testing::read_text(directory / "trace.json"))["traceEvents"];

    // The samples as the profile holds them, by tile and local index.
    const auto profile = package::CycleProfileFile::read(
        UniqueFd(::open((directory / "profile.bin").c_str(), O_RDONLY | O_CLOEXEC)));
    ASSERT_TRUE(profile) << profile.error().display();
    ASSERT_EQ(profile->clock_hz(), 1'600'000'000u);
    ASSERT_EQ(profile->physical_tiles().size(), 1472u);
    std::map<std::pair<u32, u32>, std::pair<u32, u32>> samples;
    ASSERT_TRUE(profile->for_each_sample([&](usize tile, const package::CycleSampleView& sample) {
        const auto key = std::pair(profile->physical_tiles()[tile], sample.local_index);
        EXPECT_TRUE(samples.emplace(key, std::pair(sample.start_cycle, sample.end_cycle)).second);
        return true;
    }));
    ASSERT_GT(samples.size(), 1472u);

    std::map<u32, int> tile_tracks;
    std::set<std::pair<u32, u32>> seen;
    for (const json& event : events) {
        if (event["pid"] != 1)
            continue;
        if (event["ph"] == "M" && event["name"] == "thread_name") {
            ++tile_tracks[event["tid"].get<u32>()];
            EXPECT_EQ(event["args"]["name"], fmt::format("tile {}", event["tid"].get<u32>()));
        }
        if (event["ph"] != "X")
            continue;
        const auto key =
            std::pair(event["tid"].get<u32>(), event["args"]["local_index"].get<u32>());
        const auto sample = samples.find(key);
        ASSERT_NE(sample, samples.end()) << event;
        EXPECT_TRUE(seen.insert(key).second) << "twice: " << event;
        const u32 start = cycles_of(event["ts"], profile->clock_hz());
        EXPECT_EQ(start, sample->second.first) << event;
        EXPECT_EQ(start + cycles_of(event["dur"], profile->clock_hz()), sample->second.second)
            << event;
    }
    EXPECT_EQ(seen.size(), samples.size());
    EXPECT_EQ(tile_tracks.size(), 1472u);
    for (const auto& [tile, tracks] : tile_tracks)
        EXPECT_EQ(tracks, 1) << tile;

    const ProgramRun summary =
        run_program(VUQ_PROFILE_PROGRAM, {"summary", "profile.bin"}, directory);
    EXPECT_EQ(summary.status, 0) << summary.err;
    EXPECT_THAT(summary.out,
                ::testing::HasSubstr(fmt::format("1472 tiles, {} samples", samples.size())));
    const ProgramRun memory = run_program(
        VUQ_PROFILE_PROGRAM, {"memory", "memory.bin", "--svg", "memory.svg"}, directory);
    EXPECT_EQ(memory.status, 0) << memory.err;
    EXPECT_THAT(memory.out, ::testing::HasSubstr("1472 tiles"));
    EXPECT_THAT(testing::read_text(directory / "memory.svg"),
                ::testing::HasSubstr("<rect class=\"region c"));
}

}  // namespace
}  // namespace vuq::profile

#endif
