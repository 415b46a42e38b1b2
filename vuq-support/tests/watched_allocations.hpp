#pragma once

// The global allocation functions of a test program whose test counts the
// allocations of its own thread and fails them from some point on, as when
// memory runs out. Include this in exactly one file of a program, in place of
// replaced_new.hpp.

#include <functional>

#include "replaced_new.hpp"
#include "vuq/support/types.hpp"

namespace vuq {
namespace watched_allocations_detail {

// The allocations of this thread while a test watches them: counted, and
// failed from the `fail_from`-th on (none when 0).
struct Watch {
    bool on = false;
    u64 tried = 0;
    u64 fail_from = 0;
};
inline thread_local Watch watch;

}  // namespace watched_allocations_detail

// Runs `call` with the allocations of this thread failing from the
// `fail_from`-th on (none when 0); the allocations it tried.
inline u64 watched(u64 fail_from, const std::function<void()>& call) {
    auto& watch = watched_allocations_detail::watch;
    watch = {.on = true, .tried = 0, .fail_from = fail_from};
    call();
    const u64 tried = watch.tried;
    watch = {};
    return tried;
}

}  // namespace vuq

void* vuq::replaced_allocate(std::size_t size, std::size_t alignment, const void*) noexcept {
    auto& watch = watched_allocations_detail::watch;
    if (watch.on && ++watch.tried >= watch.fail_from && watch.fail_from != 0)
        return nullptr;
    return malloc_aligned(size, alignment);
}
