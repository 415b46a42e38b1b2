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

__attribute__((target_clones("avx2", "default"))) void multiply_group(const AmpShape& shape,
                                                                      const float* a,
                                                                      const float* bt, float* c,
                                                                      bool accumulate) {
    const u32 rows = shape.rows;
    for (u32 r = 0; r < rows; ++r) {
        float acc[16];
        float* out = c + 16 * r;
        for (u32 s = 0; s < 16; ++s)
            acc[s] = accumulate ? out[s] : -0.0f;
        for (u32 k = 0; k < shape.inner; ++k) {
            const float av = a[(k >> 3) * 8 * rows + 8 * r + (k & 7)];
            const float* row = bt + k * 16;
            for (u32 s = 0; s < 16; ++s)
                acc[s] = acc[s] + av * row[s];
        }
        for (u32 s = 0; s < 16; ++s)
            out[s] = acc[s];
    }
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
