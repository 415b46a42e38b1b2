// Until counting starts, a call costs one relaxed load beside malloc, so the
// benchmark's timed runs, which never start it, are timed as with the
// library's own operator new.

#include "counted_new.hpp"

#include <atomic>
#include <cstddef>

#include "replaced_new.hpp"

namespace {

std::atomic<bool> counting{false};
std::atomic<std::uint64_t> allocations{0};

}  // namespace

namespace vuq::runtime {

void start_counting_allocations() {
    counting.store(true, std::memory_order_relaxed);
}

std::uint64_t counted_allocations() {
    return allocations.load(std::memory_order_relaxed);
}

}  // namespace vuq::runtime

void* vuq::replaced_allocate(std::size_t size, std::size_t alignment, const void*) noexcept {
    if (counting.load(std::memory_order_relaxed))
        allocations.fetch_add(1, std::memory_order_relaxed);
    return malloc_aligned(size, alignment);
}
