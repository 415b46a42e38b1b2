; The static runtime of every tile: the entry that the tile's entry code jumps
; to, and the routines that the generated tile program calls. Each routine is
; a section of its own, so a tile's link keeps only what its program reaches.
;
; Registers:
;   m15       0 for the whole run: the delta register of every load and store
;             (the tile debug reads rely on it too).
;   m11       frame pointer of template bodies: the end of the supervisor's
;             block of the worker sync area; frames grow down inside it.
;   m12-m14   loop state of host_run and exchange_compute_run; kernels and
;             exchange plans leave them alone.
;   m0-m10    free for kernels; phase programs change m8 and m10, exchange
;             plans m10 and the worker barrier none.
;
; Memory the packager places and leaves zero:
;   worker sync area   224-byte header, then one 256-byte block per context;
;                      the patched worker base is block 0, the supervisor's:
;                      word 0 the next sample address, word 1 the logical
;                      tile x 8, word 2 the seed base, words 60-63 the
;                      template frame.
;   run state          word 0 host phases completed, word 1 the run
;                      descriptor in progress (0 when idle).
;   completion word    1 once the tile has finished; the word after it is
;                      never written.
;
; Patch points are `setzi` words assembled with immediate 0; the packager
; writes each tile's value into them. Nothing here depends on where the image
; is placed, so its length is the same at every base.

; Entered from the tile's entry code with every register 0; never returns.
.func vuq_stack_static_start
    setzi m15, 0
.global vuq_stack_static_worker_base
vuq_stack_static_worker_base:
    setzi m2, 0                 ; worker sync area + 224
.global vuq_stack_static_worker_sync_context_base
vuq_stack_static_worker_sync_context_base:
    setzi m3, 0                 ; logical tile x 8
.global vuq_stack_static_prng_seed_base
vuq_stack_static_prng_seed_base:
    setzi m4, 0                 ; (physical tile + 1) x 8
    st32 m3, m2, m15, 1
    st32 m4, m2, m15, 2
    add m11, m2, 256
    sync 3                      ; the initial synchronisation, after loading
    sync 7                      ; host point 0: the startup rendezvous
.global vuq_stack_static_program_address
vuq_stack_static_program_address:
    setzi m0, 0                 ; the generated program
    br m0

; call m7. Keeps every register.
.func vuq_stack_static_worker_barrier
    sync 1
    br m7

; call m9 with m2 = n >= 1 phases and m3 = the phase program, run n times
; (the follower of the phases in which this tile takes no part). Phase
; programs return through m10.
.func vuq_stack_static_repeat_call
    setzi m10, repeat_call_returned
    br m3
repeat_call_returned:
    add m2, m2, -1
    brnz m2, vuq_stack_static_repeat_call
    br m9

; call m9 with m2 = n >= 1 run descriptors, m3 = the first of them (20 bytes
; each) and m4 = the tile's run state. A descriptor holds: 0 the phase
; program; 1 where a staged input belongs, or 0; 2 the staging address;
; 3 copy words in bits 0-22, bit 23 set for the target packet slot 0x50008
; (else 0x50000) and the packet word count in bits 24-31; 4 the packet words.
; The packet words go into their slot before the program sends them; a
; staged input is copied home once the phase has delivered it.
.func vuq_stack_static_host_run
    add m12, m3, 0
    add m13, m2, 0
    add m14, m4, 0
host_run_next:
    st32 m12, m14, m15, 1       ; descriptor in progress
    ld32 m5, m12, m15, 3
    ld32 m6, m12, m15, 4
    shri m7, m5, 24             ; packet words
    setzi m0, 0x50000
    shri m1, m5, 23
    andi m1, m1, 1
    brz m1, host_run_slot
    setzi m0, 0x50008
host_run_slot:
    mcopy m0, m6, m7
    ld32 m0, m12, m15, 0
    setzi m10, host_run_phase_done
    br m0
host_run_phase_done:
    ld32 m1, m12, m15, 1
    brz m1, host_run_counted
    ld32 m2, m12, m15, 2
    shli m5, m5, 9              ; keep the copy words of bits 0-22
    shri m5, m5, 9
    mcopy m1, m2, m5
host_run_counted:
    ld32 m0, m14, m15, 0
    add m0, m0, 1
    st32 m0, m14, m15, 0        ; host phases completed
    add m12, m12, 20
    add m13, m13, -1
    brnz m13, host_run_next
    st32 m15, m14, m15, 1       ; idle
    br m9

; call m9 with m2 = n >= 1 table entries, m3 = the table (one word per
; exchange step: the plan's address, bit 0 set when the step is active),
; m4 = output, m5 and m6 = inputs, m7 = kernel. Each entry does what an
; unrolled exchange step and kernel call would: the entry sync, the worker
; barrier when active, the plan, then the kernel with m2 = output, m3 and
; m4 = inputs. Kernels may change m0-m10, so the arguments wait in the run
; frame.
.func vuq_stack_static_exchange_compute_run
    setzi m14, vuq_stack_static_run_frame
    st32 m9, m14, m15, 0
    st32 m4, m14, m15, 1
    st32 m5, m14, m15, 2
    st32 m6, m14, m15, 3
    st32 m7, m14, m15, 4
    add m12, m3, 0
    add m13, m2, 0
run_next:
    ld32 m8, m12, m15, 0
    sync 3
    andi m0, m8, 1
    brz m0, run_plan
    add m8, m8, -1
    call m7, vuq_stack_static_worker_barrier
run_plan:
    setzi m10, run_plan_done
    br m8
run_plan_done:
    ld32 m2, m14, m15, 1
    ld32 m3, m14, m15, 2
    ld32 m4, m14, m15, 3
    ld32 m7, m14, m15, 4
    setzi m10, run_kernel_done
    br m7
run_kernel_done:
    add m12, m12, 4
    add m13, m13, -1
    brnz m13, run_next
    ld32 m9, m14, m15, 0
    br m9

; call m10 with m2 = the sample address: stores the cycle count (low 32
; bits) there and makes the next word the next sample position.
.func vuq_stack_static_sample_cycle
    get m0, 0x60
    st32 m0, m2, m15, 0
    add m2, m2, 4
.global vuq_stack_static_sample_worker_base
vuq_stack_static_sample_worker_base:
    setzi m1, 0                 ; worker sync area + 224
    st32 m2, m1, m15, 0
    br m10

; call m10: stores the cycle count at the next sample position and moves
; the position one word on.
.func vuq_stack_static_sample_cycle_next
.global vuq_stack_static_sample_next_worker_base
vuq_stack_static_sample_next_worker_base:
    setzi m1, 0                 ; worker sync area + 224
    ld32 m2, m1, m15, 0
    get m0, 0x60
    st32 m0, m2, m15, 0
    add m2, m2, 4
    st32 m2, m1, m15, 0
    br m10

; Reached by a jump through m0 at the end of the generated program. The final
; synchronisation comes first: after it every tile has passed its last host
; point, so the completion word is set only once the host graph is over.
.func vuq_stack_static_complete
    sync 3
.global vuq_stack_static_completion_address
vuq_stack_static_completion_address:
    setzi m1, 0                 ; this tile's completion word
    setzi m2, 1
    st32 m2, m1, m15, 0
    trap 0

; The compact run routine's saved arguments: link, output, the two inputs and
; the kernel.
.section .data.vuq_stack_static_run_frame, data
.align 8
.global vuq_stack_static_run_frame
vuq_stack_static_run_frame:
    .zero 20
