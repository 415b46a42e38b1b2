#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>

#include "profile_test_support.hpp"
#include "vuq/profile/trace.hpp"

namespace vuq::profile {
namespace {

using json = nlohmann::json;
using package::CycleProfileFile;
using package::CycleSample;
using package::ProfileReport;
using package::ProfileStepKind;
using testing::read_back;
using testing::written_text;

CycleSample sample(u32 index, u32 phase, u32 epoch, std::string operation, ProfileStepKind kind,
                   std::string kernel, std::vector<package::ProfileMetadata> metadata, u32 start,
                   u32 end) {
    return {.step = {.local_index = index,
                     .phase = phase,
                     .epoch = epoch,
                     .operation = std::move(operation),
                     .kind = kind,
                     .kernel = std::move(kernel),
                     .metadata = std::move(metadata)},
            .start_cycle = start,
            .end_cycle = end};
}

// Three tiles in the order the file has them, 65, 2 and 1471 (without
// samples); phase 1 ends on tiles 65 and 2 at the same cycle.
ProfileReport small_profile(u64 clock_hz) {
    return {
        .clock_hz = clock_hz,
        .tiles = {{.physical_tile = 65,
                   .samples = {sample(0, 0, 0, "sync before exchange phase 0",
                                      ProfileStepKind::Synchronization, "", {{"active", "true"}},
                                      1000, 2500),
                               sample(1, 0, 0, "exchange phase 0", ProfileStepKind::Exchange, "",
                                      {{"send_count", "1"}, {"receive_count", "0"}}, 2500, 2750),
                               sample(2, 1, 0, "GEMM \"block\" (0, 0)\n", ProfileStepKind::Compute,
                                      "gemm_f32", {{"role", "inner-block-0"}, {"label", "ä\\"}},
                                      2750, 6250)}},
                  {.physical_tile = 2,
                   .samples = {sample(0, 1, 0, "idle during gemm_f32 (inner-block-0)",
                                      ProfileStepKind::Idle, "", {{"active", "false"}}, 3000, 3000),
                               sample(1, 1, 1, "gemm", ProfileStepKind::Compute, "gemm_f32", {},
                                      3000, 6250)}},
                  {.physical_tile = 1471, .samples = {}}}};
}

// Every event of the small profile's trace, its start times as "@T{cycle}@"
// and its lengths as "@D{start}_{end}@".
constexpr const char* small_trace = R"json([
{"name":"process_name","ph":"M","pid":1,"tid":0,"args":{"name":"card"}},
{"name":"process_sort_index","ph":"M","pid":1,"tid":0,"args":{"sort_index":0}},
{"name":"thread_name","ph":"M","pid":1,"tid":65,"args":{"name":"tile 65"}},
{"name":"thread_sort_index","ph":"M","pid":1,"tid":65,"args":{"sort_index":65}},
{"name":"thread_name","ph":"M","pid":1,"tid":2,"args":{"name":"tile 2"}},
{"name":"thread_sort_index","ph":"M","pid":1,"tid":2,"args":{"sort_index":2}},
{"name":"thread_name","ph":"M","pid":1,"tid":1471,"args":{"name":"tile 1471"}},
{"name":"thread_sort_index","ph":"M","pid":1,"tid":1471,"args":{"sort_index":1471}},
{"name":"sync before exchange phase 0","cat":"synchronization","ph":"X","pid":1,"tid":65,
 "ts":@T1000@,"dur":@D1000_2500@,"args":{"phase":0,"epoch":0,"local_index":0,"kernel":"","metadata":{"active":"true"}}},
{"name":"exchange phase 0","cat":"exchange","ph":"X","pid":1,"tid":65,"ts":@T2500@,"dur":@D2500_2750@,
 "args":{"phase":0,"epoch":0,"local_index":1,"kernel":"","metadata":{"send_count":"1","receive_count":"0"}}},
{"name":"GEMM \"block\" (0, 0)\n","cat":"compute","ph":"X","pid":1,"tid":65,"ts":@T2750@,
 "dur":@D2750_6250@,"args":{"phase":1,"epoch":0,"local_index":2,"kernel":"gemm_f32",
 "metadata":{"role":"inner-block-0","label":"ä\\"}}},
{"name":"idle during gemm_f32 (inner-block-0)","cat":"idle","ph":"X","pid":1,"tid":2,
 "ts":@T3000@,"dur":@D3000_3000@,"args":{"phase":1,"epoch":0,"local_index":0,"kernel":"","metadata":{"active":"false"}}},
{"name":"gemm","cat":"compute","ph":"X","pid":1,"tid":2,"ts":@T3000@,"dur":@D3000_6250@,
 "args":{"phase":1,"epoch":1,"local_index":1,"kernel":"gemm_f32","metadata":{}}},
{"name":"process_name","ph":"M","pid":2,"tid":0,"args":{"name":"phases"}},
{"name":"process_sort_index","ph":"M","pid":2,"tid":0,"args":{"sort_index":1}},
{"name":"thread_name","ph":"M","pid":2,"tid":0,"args":{"name":"phase 0"}},
{"name":"thread_sort_index","ph":"M","pid":2,"tid":0,"args":{"sort_index":0}},
{"name":"phase 0","cat":"phase","ph":"X","pid":2,"tid":0,"ts":@T1000@,"dur":@D1000_2750@,
 "args":{"phase":0,"ends_last_on_tile":65}},
{"name":"thread_name","ph":"M","pid":2,"tid":1,"args":{"name":"phase 1"}},
{"name":"thread_sort_index","ph":"M","pid":2,"tid":1,"args":{"sort_index":1}},
{"name":"phase 1","cat":"phase","ph":"X","pid":2,"tid":1,"ts":@T2750@,"dur":@D2750_6250@,
 "args":{"phase":1,"ends_last_on_tile":2}}
])json";

// The trace expected at a clock whose microsecond texts `times` gives.
json expected_events(const std::map<std::string, std::string>& times) {
    std::string text = small_trace;
    for (const auto& [name, microseconds] : times)
        text = std::regex_replace(text, std::regex("@" + name + "@"), microseconds);
    EXPECT_EQ(text.find('@'), std::string::npos);
    return json::parse(text);
}

std::string trace_of(const CycleProfileFile& file) {
    return written_text([&](TextSink& out) { return write_trace(file, out); });
}

TEST(Trace, EveryEventAtTwoClocks) {
    // Times in steps of 2^-14 microseconds: at 1 GHz these are exact; at
    // 1.5 GHz, where a cycle is 1/1500 microseconds, each start is the
    // nearest step and each length the distance between the nearest steps
    // of its start and end (1000 cycles are 10922.67 steps, shown as 10923).
    const std::pair<u64, std::map<std::string, std::string>> clocks[] = {
        {1'000'000'000,
         {{"T1000", "1"},
          {"T2500", "2.5"},
          {"T2750", "2.75"},
          {"T3000", "3"},
          {"D1000_2500", "1.5"},
          {"D2500_2750", "0.25"},
          {"D2750_6250", "3.5"},
          {"D3000_3000", "0"},
          {"D3000_6250", "3.25"},
          {"D1000_2750", "1.75"}}},
        {1'500'000'000,
         {{"T1000", "0.66668701171875"},
          {"T2500", "1.66668701171875"},
          {"T2750", "1.83331298828125"},
          {"T3000", "2"},
          {"D1000_2500", "1"},
          {"D2500_2750", "0.1666259765625"},
          {"D2750_6250", "2.3333740234375"},
          {"D3000_3000", "0"},
          {"D3000_6250", "2.16668701171875"},
          {"D1000_2750", "1.1666259765625"}}},
    };
    for (const auto& [clock_hz, times] : clocks) {
        SCOPED_TRACE(clock_hz);
        const std::string text = trace_of(read_back<CycleProfileFile>(small_profile(clock_hz)));
        const json trace = json::parse(text);
        ASSERT_EQ(trace.size(), 1u);
        EXPECT_EQ(trace["traceEvents"], expected_events(times));
        // The times as written, not only as parsed.
        EXPECT_THAT(text, ::testing::HasSubstr(fmt::format(
                              R"("ts":{},"dur":{},)", times.at("T2750"), times.at("D2750_6250"))));
    }
}

TEST(Trace, OneEventALineAndNothingWithoutTiles) {
    const std::string text = trace_of(read_back<CycleProfileFile>(small_profile(1'000'000)));
    EXPECT_TRUE(text.starts_with("{\"traceEvents\":[\n{\"name\":\"process_name\""));
    EXPECT_TRUE(text.ends_with("}}\n]}\n"));
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 23);

    const std::string empty =
        trace_of(read_back<CycleProfileFile>(ProfileReport{.clock_hz = 1'000'000, .tiles = {}}));
    EXPECT_EQ(json::parse(empty)["traceEvents"], json::parse(R"([
{"name":"process_name","ph":"M","pid":1,"tid":0,"args":{"name":"card"}},
{"name":"process_sort_index","ph":"M","pid":1,"tid":0,"args":{"sort_index":0}},
{"name":"process_name","ph":"M","pid":2,"tid":0,"args":{"name":"phases"}},
{"name":"process_sort_index","ph":"M","pid":2,"tid":0,"args":{"sort_index":1}}
])"));
}

// The step's metadata is an object of its own among the event's arguments:
// an entry named like one of them stands beside it, not in its place.
TEST(Trace, MetadataCannotStandForTheEventsOwnArguments) {
    ProfileReport report = small_profile(1'000'000'000);
    report.tiles[1].samples[1].step.metadata = {
        {"phase", "x"}, {"epoch", "y"}, {"local_index", "z"}, {"kernel", "k"}, {"metadata", "m"}};
    const std::string text = trace_of(read_back<CycleProfileFile>(report));
    EXPECT_THAT(text, ::testing::HasSubstr(
                          R"("args":{"phase":1,"epoch":1,"local_index":1,"kernel":"gemm_f32",)"
                          R"("metadata":{"phase":"x","epoch":"y","local_index":"z","kernel":"k",)"
                          R"("metadata":"m"}}})"));
    const json trace = json::parse(text);
    EXPECT_EQ(trace["traceEvents"][12]["args"]["phase"], 1);
}

// A text of the file as a JSON string, as the JSON library writes it but
// for DEL and the C1 controls, which go out escaped too.
std::string json_string(const std::string& text) {
    const std::string dumped = json(text).dump();
    std::string out;
    for (usize i = 0; i < dumped.size(); ++i) {
        const auto byte = static_cast<unsigned char>(dumped[i]);
        const auto next = i + 1 < dumped.size() ? static_cast<unsigned char>(dumped[i + 1]) : 0;
        if (byte == 0x7f) {
            out += "\\u007f";
        } else if (byte == 0xc2 && next >= 0x80 && next < 0xa0) {
            out += fmt::format("\\u{:04x}", next);
            ++i;
        } else {
            out += dumped[i];
        }
    }
    return out;
}

// Whether `text` holds a control character (C0 but for the line ends that
// part the events, DEL or C1) as it is.
bool holds_a_control(std::string_view text) {
    for (usize i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if ((byte < 0x20 && byte != '\n') || byte == 0x7f)
            return true;
        if (byte == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xa0)
            return true;
    }
    return false;
}

// Texts go out as JSON strings: UTF-8 as it is, a quote, a backslash and
// every control character escaped, so that a trace shown on a terminal
// cannot drive it; a text longer than the pieces it goes out in too. The
// reader gets each text back.
TEST(Trace, TextsAreJsonStrings) {
    std::string every;
    for (int c = 1; c < 0x80; ++c)
        every += static_cast<char>(c);
    every += "\u0080\u0085\u009b31m\u009f\u00a0ä€😀\\\"";
    std::string escapes;
    for (int i = 0; i < 20'000; ++i)
        escapes += "ab\"\n\x01\x7f\u009b";
    std::string plain;
    for (int i = 0; plain.size() < 200'000; ++i)
        plain += fmt::format("{}ä", i);
    for (const std::string& operation : {every, escapes, plain, std::string()}) {
        ProfileReport report = small_profile(1'000'000'000);
        report.tiles[0].samples[0].step.operation = operation;
        report.tiles[0].samples[0].step.kernel = operation;
        report.tiles[0].samples[0].step.metadata = {{operation + "!", operation}};
        const std::string text = trace_of(read_back<CycleProfileFile>(report));
        const std::string written = json_string(operation);
        EXPECT_THAT(text, ::testing::HasSubstr(R"({"name":)" + written + R"(,"cat":)"));
        EXPECT_THAT(text, ::testing::HasSubstr(R"("kernel":)" + written + ","));
        EXPECT_THAT(text, ::testing::HasSubstr(R"("metadata":{)" + json_string(operation + "!") +
                                               ":" + written + "}}}"));
        EXPECT_FALSE(holds_a_control(text));
        EXPECT_EQ(json::parse(text)["traceEvents"][8]["name"], operation);
    }
}

}  // namespace
}  // namespace vuq::profile
