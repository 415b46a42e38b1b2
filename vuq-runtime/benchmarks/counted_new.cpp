// Until counting starts, a call costs one relaxed load beside malloc, so the
// benchmark's timed runs, which never start it, are timed as with the
// library's own operator new. Every form is replaced, so that memory from
// malloc never reaches another allocator's operator delete (a sanitizer's
// among them).

#include "counted_new.hpp"

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace {

std::atomic<bool> counting{false};
std::atomic<std::uint64_t> allocations{0};

void* allocate(std::size_t size, std::size_t alignment) noexcept {
    if (counting.load(std::memory_order_relaxed))
        allocations.fetch_add(1, std::memory_order_relaxed);
    if (size == 0)
        size = 1;
    if (alignment <= alignof(std::max_align_t))
        return std::malloc(size);
    void* data = nullptr;
    return ::posix_memalign(&data, alignment, size) == 0 ? data : nullptr;
}

void* allocate_or_throw(std::size_t size, std::size_t alignment) {
    void* data = allocate(size, alignment);
    if (data == nullptr)
        throw std::bad_alloc();
    return data;
}

constexpr std::size_t plain = alignof(std::max_align_t);

}  // namespace

namespace vuq::runtime {

void start_counting_allocations() {
    counting.store(true, std::memory_order_relaxed);
}

std::uint64_t counted_allocations() {
    return allocations.load(std::memory_order_relaxed);
}

}  // namespace vuq::runtime

void* operator new(std::size_t size) {
    return allocate_or_throw(size, plain);
}
void* operator new[](std::size_t size) {
    return allocate_or_throw(size, plain);
}
void* operator new(std::size_t size, std::align_val_t alignment) {
    return allocate_or_throw(size, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
    return allocate_or_throw(size, static_cast<std::size_t>(alignment));
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return allocate(size, plain);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return allocate(size, plain);
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return allocate(size, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return allocate(size, static_cast<std::size_t>(alignment));
}

void operator delete(void* data) noexcept {
    std::free(data);
}
void operator delete[](void* data) noexcept {
    std::free(data);
}
void operator delete(void* data, std::size_t) noexcept {
    std::free(data);
}
void operator delete[](void* data, std::size_t) noexcept {
    std::free(data);
}
void operator delete(void* data, std::align_val_t) noexcept {
    std::free(data);
}
void operator delete[](void* data, std::align_val_t) noexcept {
    std::free(data);
}
void operator delete(void* data, std::size_t, std::align_val_t) noexcept {
    std::free(data);
}
void operator delete[](void* data, std::size_t, std::align_val_t) noexcept {
    std::free(data);
}
void operator delete(void* data, const std::nothrow_t&) noexcept {
    std::free(data);
}
void operator delete[](void* data, const std::nothrow_t&) noexcept {
    std::free(data);
}
void operator delete(void* data, std::align_val_t, const std::nothrow_t&) noexcept {
    std::free(data);
}
void operator delete[](void* data, std::align_val_t, const std::nothrow_t&) noexcept {
    std::free(data);
}
