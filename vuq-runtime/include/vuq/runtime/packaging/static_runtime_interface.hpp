#pragma once

// What the packager relies on the device static runtime to provide: its entry,
// the patch points whose `setzi` immediates the packager fills per tile, and
// the sizes of the runtime data that the packager places and leaves zero. The
// routines that generated code calls are named in codegen/static_runtime_symbols.hpp.
// A support image's length must not depend on the base it is linked at: the
// packager places the image by its length before it links it there.

#include <array>
#include <string_view>

#include "vuq/support/types.hpp"

namespace vuq::runtime {

// The support image's entry; the tile's entry code jumps to it.
inline constexpr std::string_view static_start_symbol = "vuq_stack_static_start";

// Patch points: each names a `setzi` word whose 20-bit immediate the packager
// sets to a per-tile value.
inline constexpr std::string_view program_address_patch = "vuq_stack_static_program_address";
inline constexpr std::string_view worker_sync_context_base_patch =
    "vuq_stack_static_worker_sync_context_base";
inline constexpr std::string_view worker_base_patch = "vuq_stack_static_worker_base";
inline constexpr std::string_view prng_seed_base_patch = "vuq_stack_static_prng_seed_base";
inline constexpr std::string_view completion_address_patch = "vuq_stack_static_completion_address";
// Only profiled packages carry the sample routines and so these two.
inline constexpr std::string_view sample_worker_base_patch = "vuq_stack_static_sample_worker_base";
inline constexpr std::string_view sample_next_worker_base_patch =
    "vuq_stack_static_sample_next_worker_base";

// Every package patches these.
inline constexpr std::array<std::string_view, 5> always_patched_symbols = {
    program_address_patch, worker_sync_context_base_patch, worker_base_patch, prng_seed_base_patch,
    completion_address_patch};
// Profiled packages patch these as well.
inline constexpr std::array<std::string_view, 2> sample_patched_symbols = {
    sample_worker_base_patch, sample_next_worker_base_patch};

// Worker sync area: a 224-byte header, then one 256-byte block for each of
// the tile's seven worker contexts. The worker patch points get the address of
// the first worker block.
inline constexpr u32 worker_sync_header_bytes = 224;
inline constexpr u32 worker_sync_context_bytes = 256;
inline constexpr u32 worker_context_count = 7;
inline constexpr u32 worker_sync_area_bytes =
    worker_sync_header_bytes + worker_context_count * worker_sync_context_bytes;
static_assert(worker_sync_area_bytes == 2016);
// The completion word starts at the first multiple of this at or above the
// area's end (before packing moves area and word together).
inline constexpr u32 completion_word_alignment = 64;
inline constexpr u32 completion_word_bytes = 4;
// The completion tile stores this in its completion word when the host graph
// has completed.
inline constexpr u32 completion_value = 1;
// The word after the completion word is the runtime's milestone word; the
// host shows it and gives it no meaning.
inline constexpr u32 milestone_word_offset = completion_word_bytes;

// One run descriptor per active host phase of a run: program, copy
// destination, staging address, packed counts and packet source.
inline constexpr u32 run_descriptor_words = 5;
inline constexpr u32 run_descriptor_bytes = run_descriptor_words * 4;
// The tile's host run state.
inline constexpr u32 run_state_bytes = 8;

}  // namespace vuq::runtime
