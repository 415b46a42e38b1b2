// A profiled run of the GEMM program at dimension 64 on the simulated card,
// both of its profiles read by the program as a user would. The timeline is
// checked against the cycle profile as its schema, loaded from its source
// here, decodes it: a fault of the reader that the program uses cannot hide
// behind the same fault in the check.

#include <capnp/dynamic.h>
#include <capnp/schema-parser.h>
#include <capnp/serialize.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <kj/filesystem.h>

#include <cmath>
#include <cstring>
#include <limits>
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

// A sample as the schema decodes it.
struct Sample {
    u32 start_cycle = 0;
    u32 end_cycle = 0;
    std::string operation;
    std::string kind;
    u32 phase = 0;
    u32 epoch = 0;
    std::string kernel;
};

struct DecodedProfile {
    u64 clock_hz = 0;
    usize tiles = 0;
    // By physical tile and local index.
    std::map<std::pair<u32, u32>, Sample> samples;
};

// Builds the string from the text's begin and size, so the copy holds exactly the text's bytes and
// does not stop at a terminator.
std::string text_of(const capnp::DynamicValue::Reader& value) {
    const capnp::Text::Reader text = value.as<capnp::Text>();
    return {text.begin(), text.size()};
}

// The cycle profile in `file`, decoded field by field through its schema.
DecodedProfile decode_with_schema(const testing::fs::path& file) {
    // The schema is parsed from its source file at run time, with its imports found in the import
    // directory; both paths are resolved against the current directory.
    const kj::Own<kj::Filesystem> disk = kj::newDiskFilesystem();
    const kj::ReadableDirectory& root = disk->getRoot();
    const kj::PathPtr here = disk->getCurrentPath();
    const kj::Own<const kj::ReadableDirectory> imports =
        root.openSubdir(here.eval(VUQ_CAPNP_IMPORT_DIR));
    const kj::ReadableDirectory* const import_path[] = {imports.get()};
    capnp::SchemaParser parser;
    const capnp::StructSchema profile_schema =
        parser.parseFromDirectory(root, here.eval(VUQ_CYCLE_PROFILE_SCHEMA), import_path)
            .getNested("Profile")
            .asStruct();

    const std::string bytes = testing::read_text(file);
    // Copies the bytes into a word-sized array, which keeps the message aligned for the reader
    // wherever the string's data sits; any bytes past the last whole word are left out.
    kj::Array<capnp::word> words = kj::heapArray<capnp::word>(bytes.size() / sizeof(capnp::word));
    std::memcpy(words.begin(), bytes.data(), words.size() * sizeof(capnp::word));
    capnp::ReaderOptions options;
    // Lifts the reader's traversal limit, so a profile of many tiles and samples is read in full
    // rather than refused for its size.
    options.traversalLimitInWords = std::numeric_limits<u64>::max();
    capnp::FlatArrayMessageReader message(words, options);
    const auto profile = message.getRoot<capnp::DynamicStruct>(profile_schema);

    DecodedProfile decoded;
    decoded.clock_hz = profile.get("clockHz").as<u64>();
    for (const auto tile_value : profile.get("tiles").as<capnp::DynamicList>()) {
        const auto tile = tile_value.as<capnp::DynamicStruct>();
        const u32 physical = tile.get("physicalTile").as<u32>();
        // Counts each entry of the tile list, so a physical tile listed twice counts twice.
        ++decoded.tiles;
        for (const auto sample_value : tile.get("samples").as<capnp::DynamicList>()) {
            const auto sample = sample_value.as<capnp::DynamicStruct>();
            const auto step = sample.get("step").as<capnp::DynamicStruct>();
            // The kind starts empty and gets the enumerant's name only when the stored value names
            // one the schema knows; an unknown value leaves it empty.
            Sample decoded_sample{.start_cycle = sample.get("startCycle").as<u32>(),
                                  .end_cycle = sample.get("endCycle").as<u32>(),
                                  .operation = text_of(step.get("operation")),
                                  .kind = "",
                                  .phase = step.get("phase").as<u32>(),
                                  .epoch = step.get("epoch").as<u32>(),
                                  .kernel = text_of(step.get("kernel"))};
            KJ_IF_MAYBE (kind, step.get("kind").as<capnp::DynamicEnum>().getEnumerant()) {
                decoded_sample.kind = kind->getProto().getName();
            }
            const auto key = std::pair(physical, step.get("localIndex").as<u32>());
            // A second sample with the same tile and local index is reported and dropped, and the
            // first one is kept.
            EXPECT_TRUE(decoded.samples.emplace(key, std::move(decoded_sample)).second)
                << "twice: tile " << key.first << ", step " << key.second;
        }
    }
    return decoded;
}

// The cycles that a time in microseconds of the clock stands for.
u32 cycles_of(const json& microseconds, u64 clock_hz) {
    // Inverts the trace's time unit by rounding to the nearest cycle: at 1.6 GHz, 2.5 microseconds
    // gives 2.5 × 1600 = 4000 cycles.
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
    // The GEMM program writes both profiles into the test directory, because the environment names
    // them and sets that directory as TMPDIR.
    const ProgramRun gemm = run_program(VUQ_GEMM_E2E_PROGRAM, {}, directory, profiled);
    ASSERT_EQ(gemm.status, 0) << gemm.err;

    const ProgramRun trace =
        run_program(VUQ_PROFILE_PROGRAM, {"trace", "profile.bin", "-o", "trace.json"}, directory);
    ASSERT_EQ(trace.status, 0) << trace.err;
    // The events are parsed as plain JSON, so they are compared with the schema's decoding and not
    // with the program's own reader.
    const json events = json::parse(testing::read_text(directory / "trace.json"))["traceEvents"];

    const DecodedProfile profile = decode_with_schema(directory / "profile.bin");
    ASSERT_EQ(profile.clock_hz, 1'600'000'000u);
    ASSERT_EQ(profile.tiles, 1472u);
    ASSERT_GT(profile.samples.size(), 1472u);

    // Each phase from its first start to its last end, and the lowest of
    // the tiles that end it last.
    struct Span {
        u32 first_start;
        u32 last_end;
        u32 last_tile;
    };
    std::map<u32, Span> phases;
    // The span starts out as the phase's first sample in (tile, local index) order; later samples
    // of that phase then widen it.
    for (const auto& [key, sample] : profile.samples) {
        const auto [at, added] =
            phases.try_emplace(sample.phase, sample.start_cycle, sample.end_cycle, key.first);
        Span& span = at->second;
        span.first_start = std::min(span.first_start, sample.start_cycle);
        // On an equal end, the lower tile wins. For example, if tile 7 holds the end at 900 and
        // tile 3 also ends at 900, tile 3 takes its place.
        if (sample.end_cycle > span.last_end ||
            (sample.end_cycle == span.last_end && key.first < span.last_tile))
            span.last_tile = key.first;
        // This runs after the tile test, so that test compares against the old last end; raising
        // it first would make a later end look like a tie.
        span.last_end = std::max(span.last_end, sample.end_cycle);
    }

    // The end is checked as ts plus dur, the sum a viewer forms, rather than through an end of its
    // own.
    const auto expect_times = [&](const json& event, u32 start, u32 end) {
        const u32 ts = cycles_of(event["ts"], profile.clock_hz);
        EXPECT_EQ(ts, start) << event;
        EXPECT_EQ(ts + cycles_of(event["dur"], profile.clock_hz), end) << event;
    };
    std::map<u32, int> tile_tracks;
    std::set<std::pair<u32, u32>> seen;
    std::set<u32> seen_phases;
    for (const json& event : events) {
        // Phase spans live under process 2 and are checked before the skip below, which passes
        // over everything outside process 1.
        if (event["pid"] == 2 && event["ph"] == "X") {
            const u32 phase = event["args"]["phase"].get<u32>();
            const auto span = phases.find(phase);
            ASSERT_NE(span, phases.end()) << event;
            EXPECT_TRUE(seen_phases.insert(phase).second) << "twice: " << event;
            // Each phase has its own track, whose thread id is the phase number.
            EXPECT_EQ(event["tid"], phase) << event;
            expect_times(event, span->second.first_start, span->second.last_end);
            EXPECT_EQ(event["args"]["ends_last_on_tile"], span->second.last_tile) << event;
        }
        if (event["pid"] != 1)
            continue;
        // Thread-name metadata is counted by tid, so the check below can require exactly one track
        // per tile.
        if (event["ph"] == "M" && event["name"] == "thread_name") {
            ++tile_tracks[event["tid"].get<u32>()];
            EXPECT_EQ(event["args"]["name"], fmt::format("tile {}", event["tid"].get<u32>()));
        }
        if (event["ph"] != "X")
            continue;
        // A sample event is matched to its decoded sample by its track, which is the physical
        // tile, and by its local index argument.
        const auto key =
            std::pair(event["tid"].get<u32>(), event["args"]["local_index"].get<u32>());
        const auto sample = profile.samples.find(key);
        ASSERT_NE(sample, profile.samples.end()) << event;
        EXPECT_TRUE(seen.insert(key).second) << "twice: " << event;
        expect_times(event, sample->second.start_cycle, sample->second.end_cycle);
        EXPECT_EQ(event["name"], sample->second.operation) << event;
        EXPECT_EQ(event["cat"], sample->second.kind) << event;
        EXPECT_EQ(event["args"]["phase"], sample->second.phase) << event;
        EXPECT_EQ(event["args"]["epoch"], sample->second.epoch) << event;
        EXPECT_EQ(event["args"]["kernel"], sample->second.kernel) << event;
    }
    // Every key was inserted only once, so equal sizes mean each decoded sample appears exactly
    // once in the trace.
    EXPECT_EQ(seen.size(), profile.samples.size());
    EXPECT_EQ(seen_phases.size(), phases.size());
    EXPECT_EQ(tile_tracks.size(), 1472u);
    for (const auto& [tile, tracks] : tile_tracks)
        EXPECT_EQ(tracks, 1) << tile;

    const ProgramRun summary =
        run_program(VUQ_PROFILE_PROGRAM, {"summary", "profile.bin"}, directory);
    EXPECT_EQ(summary.status, 0) << summary.err;
    // The summary's counts must match the schema's decoding: the number of tiles and the number of
    // distinct samples.
    EXPECT_THAT(summary.out, ::testing::HasSubstr(
                                 fmt::format("1472 tiles, {} samples", profile.samples.size())));
    const ProgramRun memory = run_program(
        VUQ_PROFILE_PROGRAM, {"memory", "memory.bin", "--svg", "memory.svg"}, directory);
    EXPECT_EQ(memory.status, 0) << memory.err;
    EXPECT_THAT(memory.out, ::testing::HasSubstr("1472 tiles"));
    // The memory picture must draw at least one region rectangle; the table, for its part, names
    // the tile count.
    EXPECT_THAT(testing::read_text(directory / "memory.svg"),
                ::testing::HasSubstr("<rect class=\"region c"));
}

}  // namespace
}  // namespace vuq::profile

#endif
