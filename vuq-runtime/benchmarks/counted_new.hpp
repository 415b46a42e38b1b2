#pragma once

// The packaging benchmark's global allocation functions: malloc and free, and
// from the first call of start_counting_allocations on, a count of the calls
// of operator new in every form (plain, array, aligned, nothrow), on every
// thread.

#include <cstdint>

namespace vuq::runtime {

void start_counting_allocations();
std::uint64_t counted_allocations();

}  // namespace vuq::runtime
