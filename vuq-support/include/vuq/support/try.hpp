#pragma once

// Early return of the error of a std::expected, for call chains in which every
// step can fail. The error converts implicitly into the enclosing function's
// error type, so a library error can pass through a wider error unchanged.
//
//   VUQ_TRY(code.setzi(2, address));
//   VUQ_TRY_ASSIGN(const u32 target, symbol(symbols, name));

#include <expected>  // IWYU pragma: export
#include <utility>

#define VUQ_TRY_CONCAT_INNER(a, b) a##b
#define VUQ_TRY_CONCAT(a, b) VUQ_TRY_CONCAT_INNER(a, b)

#define VUQ_TRY(expr)                                                   \
    do {                                                                \
        auto&& vuq_try_result_ = (expr);                                \
        if (!vuq_try_result_) {                                         \
            return std::unexpected(std::move(vuq_try_result_).error()); \
        }                                                               \
    } while (false)

#define VUQ_TRY_ASSIGN_IMPL(tmp, decl, expr)            \
    auto&& tmp = (expr);                                \
    if (!tmp)                                           \
        return std::unexpected(std::move(tmp).error()); \
    decl = *std::move(tmp)

#define VUQ_TRY_ASSIGN(decl, expr) \
    VUQ_TRY_ASSIGN_IMPL(VUQ_TRY_CONCAT(vuq_try_value_, __LINE__), decl, expr)
