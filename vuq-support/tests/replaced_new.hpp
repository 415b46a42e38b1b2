#pragma once

// Every replaceable form of the global operator new and delete, over one
// function of the program's own: `replaced_allocate(size, alignment, caller)`
// returns memory from `malloc_aligned` or null; `caller` is the return address
// in the code that called operator new, where a call stack of the allocation
// starts. Every form is replaced, so that memory from malloc never reaches
// another allocator's operator delete (a sanitizer's among them). Include this
// in exactly one file of a program, which defines `replaced_allocate`: it
// defines the global allocation functions of the whole program, so it belongs
// to a test program or benchmark, never to a library.

#include <cstddef>
#include <cstdlib>
#include <new>

namespace vuq {

// `size` bytes (at least one) from malloc, or from posix_memalign for an
// alignment above malloc's; null when there are none.
inline void* malloc_aligned(std::size_t size, std::size_t alignment) noexcept {
    if (size == 0)
        size = 1;
    if (alignment <= alignof(std::max_align_t))
        return std::malloc(size);
    void* data = nullptr;
    return ::posix_memalign(&data, alignment, size) == 0 ? data : nullptr;
}

void* replaced_allocate(std::size_t size, std::size_t alignment, const void* caller) noexcept;

namespace replaced_new_detail {

constexpr std::size_t plain = alignof(std::max_align_t);

inline void* allocate_or_throw(std::size_t size, std::size_t alignment, const void* caller) {
    void* data = replaced_allocate(size, alignment, caller);
    if (data == nullptr)
        throw std::bad_alloc();
    return data;
}

}  // namespace replaced_new_detail
}  // namespace vuq

void* operator new(std::size_t size) {
    return vuq::replaced_new_detail::allocate_or_throw(size, vuq::replaced_new_detail::plain,
                                                       __builtin_return_address(0));
}
void* operator new[](std::size_t size) {
    return vuq::replaced_new_detail::allocate_or_throw(size, vuq::replaced_new_detail::plain,
                                                       __builtin_return_address(0));
}
void* operator new(std::size_t size, std::align_val_t alignment) {
    return vuq::replaced_new_detail::allocate_or_throw(size, static_cast<std::size_t>(alignment),
                                                       __builtin_return_address(0));
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
    return vuq::replaced_new_detail::allocate_or_throw(size, static_cast<std::size_t>(alignment),
                                                       __builtin_return_address(0));
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return vuq::replaced_allocate(size, vuq::replaced_new_detail::plain,
                                  __builtin_return_address(0));
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return vuq::replaced_allocate(size, vuq::replaced_new_detail::plain,
                                  __builtin_return_address(0));
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return vuq::replaced_allocate(size, static_cast<std::size_t>(alignment),
                                  __builtin_return_address(0));
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
    return vuq::replaced_allocate(size, static_cast<std::size_t>(alignment),
                                  __builtin_return_address(0));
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
