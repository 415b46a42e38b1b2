#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <random>
#include <string>

#include "vuq/profile/cycle_time.hpp"

namespace vuq::profile {
namespace {

TEST(CycleTime, ExactBinaryFractionsOfAMicrosecond) {
    struct Case {
        u64 clock_hz;
        u32 cycles;
        const char* microseconds;
    };
    const Case cases[] = {
        // 1 GHz: steps of 2^-14 microseconds, 16.384 to the cycle.
        {1'000'000'000, 0, "0"},
        {1'000'000'000, 1, "0.0009765625"},
        {1'000'000'000, 1500, "1.5"},
        {1'000'000'000, 4'294'967'295, "4294967.29498291015625"},
        // 1.5 GHz: the same steps, 10.92 to the cycle.
        {1'500'000'000, 1, "0.00067138671875"},
        {1'500'000'000, 1500, "1"},
        {1'500'000'000, 466'593, "311.06201171875"},
        {1'500'000'000, 1'295'641, "863.76068115234375"},
        {1'500'000'000, 4'294'967'295, "2863311.530029296875"},
        // 1 Hz: a million microseconds a cycle, whole numbers.
        {1, 4'294'967'295, "4294967295000000"},
        // 1 MHz: steps of 1/16 microsecond.
        {1'000'000, 7, "7"},
        // The fastest clock there is: 1/(2^32 + 1) microseconds, in steps of 2^-48.
        {~u64{0}, 4'294'967'295, "0.000232830643600578923724242486059665679931640625"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CycleTime(c.clock_hz).microseconds(c.cycles), c.microseconds)
            << c.clock_hz << " Hz, " << c.cycles << " cycles";
    EXPECT_EQ(CycleTime(1'500'000'000).fraction_bits(), 14u);
    EXPECT_EQ(CycleTime(1'000'000'000).fraction_bits(), 14u);
    EXPECT_EQ(CycleTime(1'638'400'000).fraction_bits(), 14u);
    EXPECT_EQ(CycleTime(1'638'400'001).fraction_bits(), 15u);
    EXPECT_EQ(CycleTime(1).fraction_bits(), 0u);
}

// A JSON reader gets every count back: it parses the text as a double,
// multiplies by clock / 10^6 and rounds. A start and a length added up in
// double precision give the end exactly, as the end's own text does.
TEST(CycleTime, AJsonReaderGetsEveryCountBackAndAddsTimesExactly) {
    std::mt19937_64 random(7);
    const auto parsed = [](const CycleTime& time, u64 steps) {
        std::string text;
        time.append_microseconds(steps, text);
        return nlohmann::json::parse(text).get<double>();
    };
    for (const u64 clock_hz : {u64{1'500'000'000}, u64{999'999'999}, u64{1'000'000'007}, u64{1},
                               u64{3}, u64{123'456'789'012}, ~u64{0}}) {
        const CycleTime time(clock_hz);
        std::vector<u32> counts = {0, 1, 2, 499, 500, 4'294'967'294, 4'294'967'295};
        for (int i = 0; i < 2000; ++i)
            counts.push_back(static_cast<u32>(random()));
        for (usize i = 0; i < counts.size(); ++i) {
            const u32 cycles = counts[i];
            const double microseconds = parsed(time, time.steps(cycles));
            ASSERT_EQ(std::round(microseconds * static_cast<double>(clock_hz) / 1e6),
                      static_cast<double>(cycles))
                << clock_hz << " Hz: " << time.microseconds(cycles);
            const u32 end = std::max(cycles, counts[(i + 1) % counts.size()]);
            const u32 start = std::min(cycles, counts[(i + 1) % counts.size()]);
            const double length = parsed(time, time.steps(end) - time.steps(start));
            ASSERT_EQ(parsed(time, time.steps(start)) + length, parsed(time, time.steps(end)))
                << clock_hz << " Hz: " << start << " to " << end;
            ASSERT_EQ(std::round(length * static_cast<double>(clock_hz) / 1e6),
                      static_cast<double>(end - start))
                << clock_hz << " Hz: " << start << " to " << end;
        }
    }
}

}  // namespace
}  // namespace vuq::profile
