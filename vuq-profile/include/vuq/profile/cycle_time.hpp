#pragma once

// Cycle counts as microseconds of a clock, in decimal text from which the
// count comes back exactly and which viewers add up without error.
//
// A count is c * 10^6 / clock microseconds, a fraction whose decimal
// expansion goes on for ever unless the clock divides c * 10^(6 + k) for
// some k (1.5 GHz does not: a cycle is 0.000666... microseconds). Times are
// therefore rounded to a binary grid, whole multiples of 2^-b microseconds
// with b the smallest that makes a step of the grid at most a tenth of a
// cycle (b = 14 at 1 GHz and 1.5 GHz). Such a time has an exact decimal
// text, at most b decimals, that a reader parses into a double without
// error: the reader gets the count back by multiplying by clock / 10^6 and
// rounding, since the grid is off by at most a twentieth of a cycle. Sums and
// differences of such times are exact in double precision too, so a viewer
// that adds a step's "dur" to its "ts" lands exactly on the next step's "ts"
// and does not take one for a step inside the other; a length is therefore
// written as the difference of its end and start on the grid.

#include <string>

#include "vuq/support/types.hpp"

namespace vuq::profile {

class CycleTime {
  public:
    // `clock_hz` is not 0.
    explicit CycleTime(u64 clock_hz);

    // b: the grid is 2^-b microseconds.
    u32 fraction_bits() const { return fraction_bits_; }

    // The time of `cycles` on the grid, in steps of the grid, rounded half up:
    // below 2^53, so that a double holds it exactly.
    u64 steps(u32 cycles) const;

    // Appends `steps` of the grid as microseconds in exact decimal text,
    // without trailing zeros.
    void append_microseconds(u64 steps, std::string& out) const;
    std::string microseconds(u32 cycles) const;

  private:
    u64 clock_hz_;
    u32 fraction_bits_ = 0;
};

}  // namespace vuq::profile
