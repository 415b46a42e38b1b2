#pragma once

// Linking, generation and placement of each tile's two pieces of code: the
// support image and the generated tile program. Placement needs their sizes
// and the final code needs its placement, so both are made twice: once at a
// fixed base to measure them, once at the placed base, which must not change
// their sizes. Links are shared between tiles that retain the same symbols
// (and, at the final stage, are placed at the same base).

#include <optional>
#include <span>
#include <vector>

#include "vuq/compiler/tile_program.hpp"
#include "vuq/elf/link.hpp"
#include "vuq/runtime/codegen/static_codegen.hpp"
#include "vuq/runtime/error.hpp"
#include "vuq/runtime/packaging/exchange_plans.hpp"
#include "vuq/runtime/packaging/host_phase_programs.hpp"
#include "vuq/runtime/packaging/static_host_layout.hpp"
#include "vuq/runtime/packaging/tile_memory.hpp"
#include "vuq/support/types.hpp"

namespace vuq::runtime {

// What the packaging driver has decided by the time code is linked. Tables
// marked "by position" hold one entry per program in program order (program
// i is logical tile i); `allocation_ranges` is indexed by logical tile.
struct TileCodeInputs {
    std::span<const std::vector<u8>> objects;
    // Empty, or one per program.
    std::span<const static_codegen::ProfileCode> profile_code;
    std::span<const compiler::LoweredTileProgram> programs;
    std::span<const TileExchangePlans> exchange_plans;  // by position
    // The number of host phases; the first `host_input_count` are the input
    // transfers', the rest the output transfers'.
    usize host_phase_count = 0;
    usize host_input_count = 0;
    std::span<const TileHostPlans> host_plans;                          // by position, relocated
    std::span<const std::vector<AddressRange>> allocation_ranges;       // by logical tile
    std::span<const std::vector<AddressRange>> host_runtime_ranges;     // by position
    std::span<const std::vector<AddressRange>> template_record_ranges;  // by position
};

// One tile's final code.
struct PlacedTileCode {
    // Position in `TileCodeLayout::images` of the image linked at
    // `image_base`, not yet patched.
    usize image = 0;
    u32 image_base = 0;
    u32 program_base = 0;
    std::vector<u8> program;  // generated at `program_base`
};

struct TileCodeLayout {
    std::vector<PlacedTileCode> tiles;  // by position
    // The links made at the final stage, in the order they were made: one per
    // distinct (base, retained symbols), shared by the tiles that have both.
    std::vector<elf::LinkedImage> images;

    const elf::LinkedImage& image(const PlacedTileCode& code) const { return images[code.image]; }
};

// The host phases of one tile as the generated code calls them: the runs of
// the input phases (before the graph body) and of the output phases (after it).
struct TileHostRuns {
    std::vector<static_codegen::HostPhaseRun> inputs;
    std::vector<static_codegen::HostPhaseRun> outputs;

    bool operator==(const TileHostRuns&) const = default;
};

// The runs of a tile's relocated host plans over `phase_count` host phases,
// the first `input_count` of them input phases. Proportional to the phases the
// tile takes part in.
TileHostRuns tile_host_runs(const TileHostPlans& plans, usize input_count, usize phase_count);

Result<TileCodeLayout> link_and_emit_tile_code(const TileCodeInputs& inputs);

}  // namespace vuq::runtime
