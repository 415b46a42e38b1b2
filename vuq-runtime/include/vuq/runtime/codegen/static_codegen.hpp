#pragma once

// Supervisor code generation. Each tile runs one flat, straight-line program
// of 32-bit instruction words that walks its lowered steps and calls code that
// already sits in tile memory: exchange plans, kernels and the routines of the
// device-side static runtime. The program is emitted twice per tile (once at
// base 0 to learn its size, once at its placed base); only the addresses
// inside the template part depend on the base, never the number of words.

#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "vuq/compiler/tile_program.hpp"
#include "vuq/elf/link.hpp"
#include "vuq/exchange/error.hpp"
#include "vuq/runtime/codegen/static_codegen_runs.hpp"
#include "vuq/runtime/codegen/static_templates.hpp"
#include "vuq/runtime/error.hpp"
#include "vuq/support/types.hpp"

namespace vuq::runtime::static_codegen {

// Symbol name to absolute tile address, as in the tile's linked image.
using SymbolMap = decltype(elf::LinkedImage::symbols);

// An instruction buffer. Every operation appends one encoded word (`jump`
// two); one whose encoder refuses its operands appends nothing.
class TileCode {
  public:
    std::vector<u32> words;

    // Appends the word without any test.
    void instruction(u32 word) { words.push_back(word); }
    exchange::Result<void> setzi(u8 reg, u32 immediate);
    exchange::Result<void> ld32(u8 destination, u8 base, u8 delta, u16 word_offset);
    exchange::Result<void> st32(u8 source, u8 base, u8 delta, u16 word_offset);
    exchange::Result<void> add_immediate(u8 destination, u8 source, i32 immediate);
    exchange::Result<void> put_special(u8 special, u8 reg);
    exchange::Result<void> call(u32 target, u8 return_register);
    exchange::Result<void> branch(u8 reg);
    exchange::Result<void> brz(u8 reg, u32 target);
    // setzi m0, target; br m0.
    exchange::Result<void> jump(u32 target);
};

// A maximal stretch of consecutive host phases in which one tile is active
// throughout, or inactive throughout: what one call of the generated code
// covers. A tile takes part in few of a package's many phases, so its host
// code is described by its runs rather than phase by phase.
struct HostPhaseRun {
    // At least 1.
    u64 phases = 0;
    bool active = false;
    // The phase program of the run's first phase (used when inactive).
    u32 address = 0;
    // The run descriptor table of the run's first phase (used when active).
    std::optional<u32> run_table;

    bool operator==(const HostPhaseRun&) const = default;
};

// The host phases of one tile, before and after its graph body, as runs.
// Refers to the caller's lists.
struct HostCode {
    std::span<const HostPhaseRun> inputs;
    std::span<const HostPhaseRun> outputs;
    u32 run_state = 0;
};

// The cycle samples of one tile.
struct ProfileCode {
    // Sample taken before the first step.
    u32 initial = 0;
    // One per lowered step: sample right after an exchange step's sync.
    std::vector<bool> after_sync;
    // One per lowered step: sample after the step's code.
    std::vector<bool> after_step;
    // Sample taken after the last step.
    std::optional<u32> aggregate_end;

    bool operator==(const ProfileCode&) const = default;
};

// The address of `name`, or "static runtime has no {} symbol".
Result<u32> symbol(const SymbolMap& symbols, std::string_view name);

// Tile address of word `word` of a program placed at `base`.
Result<u32> generated_address(u32 base, u64 word);

// setzi m2, address; call of the sample routine (m10).
Result<void> emit_cycle_sample(TileCode& code, const SymbolMap& symbols, u32 address);

// A call of the next-slot sample routine (m10), only when `flag` is true.
Result<void> emit_next_cycle_sample(TileCode& code, const SymbolMap& symbols,
                                    std::optional<bool> flag);

// One call per run of phases.
Result<void> emit_host_phases(TileCode& code, const SymbolMap& symbols,
                              std::span<const HostPhaseRun> runs, u32 host_run_state);

// The generated tile program of `program` placed at `generated_base`, as
// little-endian instruction words. `plan_addresses` holds one plan address per
// Exchange step in step order; `compute_runs` and `templates` are ordered by
// their first step.
Result<std::vector<u8>> emit(const compiler::LoweredTileProgram& program, const SymbolMap& symbols,
                             std::span<const u32> plan_addresses,
                             std::span<const ExchangeComputeRun> compute_runs,
                             std::span<const StaticTemplatePlan> templates, const HostCode& host,
                             const ProfileCode* profile, u32 generated_base);

}  // namespace vuq::runtime::static_codegen
