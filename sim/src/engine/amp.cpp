// Native f32 block multiplies over the AmpA8 / AmpB8x16 / AmpC16 layouts. Each
// output element is summed over the inner dimension in ascending order with a
// separate multiply and add (this file is built without contraction), so the
// result is bit-identical to a per-element reference; only the 16 columns of
// a group are computed side by side.
#include "engine/internal.hpp"

namespace vuq::sim::detail {

std::optional<AmpShape> amp_shape(u32 value) {
    const u32 rows = value & 0xFF;
    const u32 inner_groups = (value >> 8) & 0xFF;
    const u32 column_groups = (value >> 16) & 0xF;
    if (rows == 0 || inner_groups == 0 || column_groups == 0 || (value >> 20) != 0)
        return std::nullopt;
    return AmpShape{rows, inner_groups * 8, column_groups * 16};
}

namespace {

// A ThreadSanitizer build takes the default version alone, which computes the
// same (see CMakeLists.txt).
#ifdef VUQ_SIM_ONE_VERSION
#define VUQ_SIM_VERSIONS
#else
#define VUQ_SIM_VERSIONS __attribute__((target_clones("avx2", "default")))
#endif

// B of one 16-column group, reordered so that row k holds the 16 slots of
// the group contiguously: bt[k * 16 + s].
void transpose_group(const float* b, u32 inner, u32 group, float* bt) {
    const u32 chunks = inner / 8;
    for (u32 kk = 0; kk < chunks; ++kk) {
        const float* chunk = b + (static_cast<usize>(group) * chunks + kk) * 128;
        for (u32 j = 0; j < 8; ++j) {
            for (u32 s = 0; s < 16; ++s)
                bt[(kk * 8 + j) * 16 + s] = chunk[8 * s + j];
        }
    }
}

// 8-wide vectors, lowered to whatever the target has. They never cross a
// call boundary (everything below is inlined into the clones), so the ABI
// note about passing them does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"
using v8 = float __attribute__((vector_size(32)));

constexpr v8 kNegativeZero = {-0.0f, -0.0f, -0.0f, -0.0f, -0.0f, -0.0f, -0.0f, -0.0f};

__attribute__((always_inline)) inline v8 load8(const float* p) {
    v8 v;
    __builtin_memcpy(&v, p, sizeof v);
    return v;
}

__attribute__((always_inline)) inline void store8(float* p, v8 v) {
    __builtin_memcpy(p, &v, sizeof v);
}

// Rows r0 .. r0 + kRows - 1 of one 16-column group: two 8-wide accumulators
// per row, every element summed in ascending k with a separate multiply and
// add.
template <u32 kRows>
__attribute__((always_inline)) inline void multiply_rows(const AmpShape& shape, const float* a,
                                                         const float* bt, float* c, u32 r0,
                                                         bool accumulate) {
    const u32 rows = shape.rows;
    v8 lo[kRows], hi[kRows];
    for (u32 i = 0; i < kRows; ++i) {
        float* out = c + 16 * (r0 + i);
        if (accumulate) {
            lo[i] = load8(out);
            hi[i] = load8(out + 8);
        } else {
            lo[i] = kNegativeZero;
            hi[i] = kNegativeZero;
        }
    }
    for (u32 kk = 0; kk < shape.inner / 8; ++kk) {
        const float* ak = a + kk * 8 * rows + 8 * r0;
        for (u32 j = 0; j < 8; ++j) {
            const float* row = bt + (kk * 8 + j) * 16;
            const v8 b0 = load8(row);
            const v8 b1 = load8(row + 8);
            for (u32 i = 0; i < kRows; ++i) {
                const float av = ak[8 * i + j];
                lo[i] = lo[i] + b0 * av;
                hi[i] = hi[i] + b1 * av;
            }
        }
    }
    for (u32 i = 0; i < kRows; ++i) {
        float* out = c + 16 * (r0 + i);
        store8(out, lo[i]);
        store8(out + 8, hi[i]);
    }
}

VUQ_SIM_VERSIONS void multiply_group(const AmpShape& shape, const float* a, const float* bt,
                                     float* c, bool accumulate) {
    u32 r = 0;
    for (; r + 4 <= shape.rows; r += 4)
        multiply_rows<4>(shape, a, bt, c, r, accumulate);
    for (; r < shape.rows; ++r)
        multiply_rows<1>(shape, a, bt, c, r, accumulate);
}

}  // namespace

void amp_multiply(const AmpShape& shape, const float* a, const float* b, float* c,
                  bool accumulate) {
    thread_local std::vector<float> bt;
    bt.resize(static_cast<usize>(shape.inner) * 16);
    for (u32 g = 0; g < shape.columns / 16; ++g) {
        transpose_group(b, shape.inner, g, bt.data());
        multiply_group(shape, a, bt.data(), c + static_cast<usize>(g) * 16 * shape.rows,
                       accumulate);
    }
}

}  // namespace vuq::sim::detail
