#pragma once

// The support image of a tile is the device static runtime and the kernels it
// calls, linked for that tile. It learns the tile-specific addresses it needs
// (where the generated program starts, the worker sync area, the completion
// word) through patch points: `setzi` words whose 20-bit immediates the
// packager overwrites after linking, so that the image's size never depends on
// those values. The tile's entry code at 0x4c010 jumps into the image wherever
// it was placed.

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vuq/compiler/tile_program.hpp"
#include "vuq/elf/link.hpp"
#include "vuq/runtime/error.hpp"
#include "vuq/runtime/packaging/tile_memory.hpp"
#include "vuq/support/types.hpp"

namespace vuq::runtime {

// A preliminary link places the image where the entry code lies: only its
// size matters then.
inline constexpr u32 preliminary_image_base = entry_code_address;

// The routines every tile retains, in retention order; the two sampling
// routines only when the package is profiled.
std::vector<std::string> runtime_symbols(bool profiled);

// Replaces `operations` with the kernel operations that the program's Compute
// steps call, sorted, each once; the views are into the program.
void kernel_operations(const compiler::LoweredTileProgram& program,
                       std::vector<std::string_view>& operations);

// The retained symbols of a tile that calls the kernels of `operations`: the
// runtime routines, the compact-run routine when the tile has such runs, and
// each kernel; sorted by bytes, each once.
std::vector<std::string> retained_symbols(std::span<const std::string_view> operations,
                                          bool has_compute_runs, bool profiled);

// The tile's retained symbols: the runtime routines, the compact-run routine
// when the tile has such runs, and the kernel of each Compute step; sorted by
// bytes, each once, so that tiles calling the same kernels share links.
std::vector<std::string> tile_retained_symbols(const compiler::LoweredTileProgram& program,
                                               bool has_compute_runs, bool profiled);

// Links the device objects at `base` with the static runtime's entry and the
// tile's retained symbols.
Result<elf::LinkedImage> link_support_image(std::span<const std::vector<u8>> objects,
                                            const std::vector<std::string>& retained, u32 base);

// Replaces the 20-bit immediate of the little-endian word at `offset`,
// keeping its upper 12 bits (opcode and register). Whether the word is a
// `setzi` is not tested.
Result<void> patch_setzi_immediate(std::span<u8> code, u64 offset, u32 value);

// `setzi m0, entry; br m0`: the tile's entry code at 0x4c010.
Result<std::array<u8, 8>> tile_entry_code(u32 entry);

// What one tile's support image is told about the tile.
struct SupportImagePatch {
    u32 program_base = 0;
    u16 logical_tile = 0;
    u16 physical_tile = 0;
    u32 worker_sync_address = 0;
    u32 completion_address = 0;
    // The sampling bases are patched, and must exist, only when profiled.
    bool profiled = false;
};

// A copy of the final image's bytes with every patch point set.
Result<std::vector<u8>> patch_support_image(const elf::LinkedImage& image,
                                            const SupportImagePatch& patch);

}  // namespace vuq::runtime
