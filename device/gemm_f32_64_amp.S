; FP32 GEMM kernels for 64-column blocks, and the copy of evacuated output
; rows. Every multiply is one block instruction over the blocked layouts:
; left blocks R x K in AmpA8, right blocks K x 64 in AmpB8x16, the
; accumulator R x 64 in AmpC16. Each output element is summed over k in
; ascending order, from -0.0 (init) or from the accumulator (accumulate), so
; the sums round exactly as a plain loop over the inner dimension does.
;
; Assembled with -DGEMM_INNER_BLOCK_DIMENSION=K -DGEMM_SMALL_ROWS=R
; -DGEMM_LARGE_ROWS=R+1 (the two row counts of the output blocks).
;
; Kernel calls: call m10 with m2 = accumulator (output), m3 = left (first
; input), m4 = right (second input). The kernels change m5 only, so the
; compact run routine's state in m12-m14 survives them.

#ifndef GEMM_INNER_BLOCK_DIMENSION
#error GEMM_INNER_BLOCK_DIMENSION is required
#endif
#ifndef GEMM_SMALL_ROWS
#error GEMM_SMALL_ROWS is required
#endif
#ifndef GEMM_LARGE_ROWS
#error GEMM_LARGE_ROWS is required
#endif

; The shape register of a block multiply: rows in bits 0-7, inner / 8 in bits
; 8-15, columns / 16 in bits 16-19.
#if GEMM_INNER_BLOCK_DIMENSION < 8 || GEMM_INNER_BLOCK_DIMENSION > 2040 || GEMM_INNER_BLOCK_DIMENSION % 8 != 0
#error GEMM_INNER_BLOCK_DIMENSION must be a multiple of 8 from 8 to 2040
#endif
#if GEMM_SMALL_ROWS < 1 || GEMM_SMALL_ROWS > 255 || GEMM_LARGE_ROWS < 1 || GEMM_LARGE_ROWS > 255
#error GEMM_SMALL_ROWS and GEMM_LARGE_ROWS must lie from 1 to 255
#endif
#define GEMM_BLOCK_COLUMNS 64
#define GEMM_SMALL_SHAPE (GEMM_SMALL_ROWS | (GEMM_INNER_BLOCK_DIMENSION / 8) << 8 | (GEMM_BLOCK_COLUMNS / 16) << 16)
#define GEMM_LARGE_SHAPE (GEMM_LARGE_ROWS | (GEMM_INNER_BLOCK_DIMENSION / 8) << 8 | (GEMM_BLOCK_COLUMNS / 16) << 16)

.func vuq_stack_gemm_f32_init_small_rows
    setzi m5, GEMM_SMALL_SHAPE
    ampinit m2, m3, m4, m5
    br m10

.func vuq_stack_gemm_f32_init_large_rows
    setzi m5, GEMM_LARGE_SHAPE
    ampinit m2, m3, m4, m5
    br m10

.func vuq_stack_gemm_f32_accumulate_small_rows
    setzi m5, GEMM_SMALL_SHAPE
    ampacc m2, m3, m4, m5
    br m10

.func vuq_stack_gemm_f32_accumulate_large_rows
    setzi m5, GEMM_LARGE_SHAPE
    ampacc m2, m3, m4, m5
    br m10

; m2 = destination, m3 = source (m4 the same source), m5 = units of 8 bytes;
; m6 and m7 carry the units' split over worker contexts, which this copy does
; not use.
.func vuq_stack_copy_u64
    shli m5, m5, 1
    mcopy m2, m3, m5
    br m10
