#pragma once

// Checked integer arithmetic: every tile address and size computation goes
// through these so that an overflow becomes an error instead of a wrap.

#include <concepts>
#include <limits>
#include <optional>
#include <utility>

namespace vuq {

template <std::integral T>
constexpr std::optional<T> checked_add(T a, T b) {
    T r;
    if (__builtin_add_overflow(a, b, &r))
        return std::nullopt;
    return r;
}

template <std::integral T>
constexpr std::optional<T> checked_sub(T a, T b) {
    T r;
    if (__builtin_sub_overflow(a, b, &r))
        return std::nullopt;
    return r;
}

template <std::integral T>
constexpr std::optional<T> checked_mul(T a, T b) {
    T r;
    if (__builtin_mul_overflow(a, b, &r))
        return std::nullopt;
    return r;
}

// Division that refuses a zero divisor (and the one signed overflow).
template <std::integral T>
constexpr std::optional<T> checked_div(T a, T b) {
    if (b == 0)
        return std::nullopt;
    if constexpr (std::signed_integral<T>) {
        if (a == std::numeric_limits<T>::min() && b == -1)
            return std::nullopt;
    }
    return a / b;
}

// Conversion that succeeds only when the value is representable in To.
template <std::integral To, std::integral From>
constexpr std::optional<To> checked_cast(From v) {
    if (!std::in_range<To>(v))
        return std::nullopt;
    return static_cast<To>(v);
}

// Rounds up to a multiple of a power-of-two or any non-zero alignment.
template <std::unsigned_integral T>
constexpr std::optional<T> checked_align_up(T value, T alignment) {
    if (alignment == 0)
        return std::nullopt;
    T rem = value % alignment;
    if (rem == 0)
        return value;
    return checked_add<T>(value, static_cast<T>(alignment - rem));
}

}  // namespace vuq
