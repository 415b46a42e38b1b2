#pragma once

// Checks of internal consistency that stay on in every build: they guard
// arithmetic whose wrap would reach a register or host memory.

#include <cstdio>
#include <cstdlib>

namespace vuq::driver {

inline void fatal_unless(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "vuq_driver: %s\n", what);
        std::abort();
    }
}

}  // namespace vuq::driver

#include <chrono>

namespace vuq::driver {

// `now + timeout`, held at the clock's end instead of overflowing.
inline std::chrono::nanoseconds deadline_after(std::chrono::nanoseconds now,
                                               std::chrono::nanoseconds timeout) {
    if (timeout > std::chrono::nanoseconds::max() - now)
        return std::chrono::nanoseconds::max();
    return now + timeout;
}

}  // namespace vuq::driver
