#include "vuq/profile/cycle_time.hpp"

#include <cassert>

#include <fmt/format.h>

namespace vuq::profile {

CycleTime::CycleTime(u64 clock_hz) : clock_hz_(clock_hz) {
    assert(clock_hz != 0);
    // 2^b at least ten times the cycles of a microsecond; b is at most 48 for
    // a clock below 2^64.
    while ((u128{1} << fraction_bits_) * 1'000'000 < u128{clock_hz} * 10)
        ++fraction_bits_;
}

u64 CycleTime::steps(u32 cycles) const {
    // At most 2^32 * 2^48 * 10^6 < 2^100 before the division. The result is
    // about 10 to 20 steps a cycle, or 10^6 / clock of them at slow clocks:
    // below 2^53 either way.
    const u128 scaled = u128{cycles} * 1'000'000 << fraction_bits_;
    return static_cast<u64>((scaled + clock_hz_ / 2) / clock_hz_);
}

void CycleTime::append_microseconds(u64 steps, std::string& out) const {
    const u64 mask = (u64{1} << fraction_bits_) - 1;
    fmt::format_to(std::back_inserter(out), "{}", steps >> fraction_bits_);
    u64 fraction = steps & mask;
    if (fraction == 0)
        return;
    // One decimal digit at a time; a binary fraction of b bits ends after
    // b of them.
    out += '.';
    while (fraction != 0) {
        const u128 shifted = u128{fraction} * 10;
        out += static_cast<char>('0' + static_cast<int>(shifted >> fraction_bits_));
        fraction = static_cast<u64>(shifted) & mask;
    }
}

std::string CycleTime::microseconds(u32 cycles) const {
    std::string out;
    append_microseconds(steps(cycles), out);
    return out;
}

}  // namespace vuq::profile
