#pragma once

// The tile side of the static host protocol. In every host phase each tile
// runs one small program: the transfer's target tile and its xreq tile move
// the transfer's bytes through host packets, every other tile runs the
// three-word follower. A tile's programs, the packet words they send, the run
// descriptor tables of its stretches of active phases and its run state are
// host runtime objects: laid out here at provisional addresses, packed into
// free tile memory by the packaging driver, relocated, and written here.

#include <optional>
#include <span>
#include <vector>

#include "vuq/compiler/tile_program.hpp"
#include "vuq/exchange/host_transfer.hpp"
#include "vuq/exchange/topology.hpp"
#include "vuq/runtime/error.hpp"
#include "vuq/runtime/packaging/exchange_plans.hpp"
#include "vuq/runtime/packaging/placed_word_blocks.hpp"
#include "vuq/runtime/packaging/static_host_layout.hpp"
#include "vuq/runtime/packaging/static_runtime_interface.hpp"
#include "vuq/runtime/packaging/tile_memory.hpp"
#include "vuq/support/grouped_positions.hpp"
#include "vuq/support/types.hpp"

namespace vuq::runtime {

// sans 1, sync 1, return: what a tile runs in a phase it takes no part in.
inline constexpr u32 follower_program_bytes = 12;

// Word 3 of a run descriptor: copy words in bits 0..22, the target slot flag
// in bit 23, the packet word count in bits 24..31.
inline constexpr u32 descriptor_copy_words_limit = 0x80'0000;
inline constexpr u32 descriptor_target_slot_bit = 0x80'0000;
inline constexpr u32 descriptor_packet_words_limit = 256;

// Where a phase's packet words are kept and the slot they are copied to.
struct HostPacketCopy {
    u32 source = 0;
    // xreq_packet_slot or target_packet_slot.
    u32 destination = 0;
    u32 words = 0;

    bool operator==(const HostPacketCopy&) const = default;
};

// One host phase that a tile takes part in.
struct ActiveHostPhase {
    // Position in the host phase list (inputs, then outputs).
    usize phase = 0;
    // The tile's phase program.
    u32 address = 0;
    HostPacketCopy packet;
    // Present in the first phase of each run of active phases: the run's
    // descriptor table.
    std::optional<u32> run_table;

    bool operator==(const ActiveHostPhase&) const = default;
};

// The host runtime objects of one tile. A tile takes part only in the phases
// of the transfers it is the target or the xreq tile of, and runs the follower
// in all others, so the plans list the active phases alone: their size follows
// what the tile does, not the number of phases. Before packing the addresses
// are provisional and only identify objects; the packaging driver replaces
// each by its packed address.
struct TileHostPlans {
    // Before packing the follower's address; after it the lowest packed start.
    u32 start = 0;
    // Kept out of the interleaved region: the follower, the distinct phase
    // programs and (added by the driver) the worker sync area.
    std::vector<AddressRange> ordinary_objects;
    // May use the interleaved region: the distinct packet word blocks, the run
    // descriptor tables and the run state.
    std::vector<AddressRange> data_objects;
    // The follower program: the tile's phase program in every phase it sits out.
    u32 follower = 0;
    // In phase order.
    std::vector<ActiveHostPhase> active;
    u32 run_state = 0;
    // Before packing the end of the run state; after it the highest packed end.
    u32 end = 0;

    // The tile's phase program in `phase`.
    u32 address(usize phase) const;
    // The tile's part in `phase`, or null when it sits the phase out.
    const ActiveHostPhase* find(usize phase) const;

    bool operator==(const TileHostPlans&) const = default;
};

// The end of the stretch of consecutive active phases that begins at
// position `first` of `active`: the next position whose phase does not follow
// the one before it, or whose part `starts_own` says begins a stretch of its
// own.
template <typename StartsOwn>
usize active_stretch_end(std::span<const ActiveHostPhase> active, usize first,
                         StartsOwn&& starts_own) {
    usize end = first + 1;
    while (end < active.size() && active[end].phase == active[end - 1].phase + 1 &&
           !starts_own(active[end]))
        ++end;
    return end;
}

// The host phases each physical tile takes part in, found in one pass over
// the transfers: a transfer's phase involves its target tile and the target's
// xreq tile, and no tile when the target has no host route.
class HostPhaseParticipants {
  public:
    explicit HostPhaseParticipants(std::span<const StaticHostTransfer> transfers);

    // In phase order; empty for a tile that takes part in no phase.
    std::span<const u32> phases(u16 physical_tile) const { return by_tile_.of(physical_tile); }

  private:
    GroupedPositions by_tile_;
};

// The provisional place of a tile's worker sync area and of its completion
// word, which follows the area at the next 64-byte boundary.
struct WorkerSyncPlacement {
    u32 worker_sync = 0;
    u32 completion = 0;
    // The end of the completion word: the area and the word are one object.
    u32 end = 0;

    bool operator==(const WorkerSyncPlacement&) const = default;
};

// A tile's phase program and the packet words it sends, viewed in the
// storage of the assembler that built them.
struct HostPhaseWords {
    std::span<const u32> instructions;
    // Empty for the follower.
    std::span<const u32> packet_words;
};

// Builds phase programs as `host_phase_instructions` does, into storage it
// keeps from build to build: a caller that builds many allocates only while
// that storage grows. The words of a build stay valid until the next build.
class HostPhaseAssembler {
  public:
    // Room for the programs of any transfer of a few Long packets, so that
    // an assembler used for one tile rarely grows.
    HostPhaseAssembler();

    Result<HostPhaseWords> build(u16 physical_tile, const StaticHostTransfer& transfer,
                                 u32 packet_address);
    // As build, for a transfer whose target program was built before:
    // `target` holds that program, which only the target and the combined
    // forms use.
    Result<HostPhaseWords> build_with_target(u16 physical_tile, const StaticHostTransfer& transfer,
                                             u32 packet_address, HostPhaseWords target);
    // The target program of the last build.
    HostPhaseWords target() const { return {target_.instructions, target_.packet_words}; }

  private:
    // The form of the tile, from the target program in target_.
    Result<HostPhaseWords> build_form(u16 physical_tile, const StaticHostTransfer& transfer,
                                      u32 packet_address);

    exchange::TileToHostProgram target_;
    exchange::TileToHostProgram xreq_;
    exchange::TileToHostProgram phase_;
};

// Lays out the host runtime objects of tile after tile, in any order and as
// often as asked: a tile's plans are those that `build_tile_host_plans`, a
// fresh planner, gives. Planning every tile of a package with one planner
// allocates little beyond the plans themselves, as the planner keeps its
// storage from tile to tile:
// - the assembler's and the deduplication's, which hold the programs and
//   packet words of the tile planned last until the next tile is planned;
// - a transfer's target program, which is built once for both tiles that need
//   it. The xreq tile only checks that it can be built; when it comes before
//   the target tile it keeps the program's words, until the target tile is
//   planned for the first time and takes them (a later time it builds the
//   program anew) or the planner ends. The storage of words taken keeps no
//   words: it waits, until the planner ends, for the next program to keep.
// `transfers`, `inputs` and `participants` are those of every plan and must
// outlive the planner.
class TileHostPlanner {
  public:
    TileHostPlanner(std::span<const StaticHostTransfer> transfers,
                    std::span<const StaticHostTransfer> inputs,
                    const HostPhaseParticipants& participants);

    Result<TileHostPlans> plan(const compiler::LoweredTileProgram& program,
                               const TileExchangePlans& plans, const exchange::Topology& topology);

  private:
    // What is known of a transfer's target program.
    struct TargetProgram {
        // Built once without an error: the transfer can be moved.
        bool built = false;
        // Built for the xreq tile and awaiting the target tile: its
        // instructions, then its packet words. Empty otherwise, as a target
        // program always has instructions.
        std::vector<u32> kept;
        u32 kept_instructions = 0;
    };

    Result<TileHostPlans> plan_tile(u16 physical_tile, u32 plan_end);
    // The tile's phase program in `phase`, in which it is active.
    Result<HostPhaseWords> phase_words(u16 physical_tile, usize phase);

    std::span<const StaticHostTransfer> transfers_;
    usize input_count_;
    const HostPhaseParticipants& participants_;
    HostPhaseAssembler assembler_;
    PlacedWordBlocks programs_;
    PlacedWordBlocks packets_;
    std::vector<TargetProgram> targets_;
    // Emptied storage of kept programs that their target tiles took.
    std::vector<std::vector<u32>> spare_;
};

// The tile takes part in the transfer's phase: it is the target tile or the
// target's xreq tile. A target without a host route has no active tile.
bool host_phase_is_active(u16 physical_tile, const StaticHostTransfer& transfer);

// The target tile's program of the transfer's direction, its packet words
// expected at `packet_address`.
Result<exchange::TileToHostProgram> host_target_program(const StaticHostTransfer& transfer,
                                                        u32 packet_address);

// The phase program of `physical_tile` for the transfer and the packet words
// it sends (none for the follower). `packet_address` is the xreq slot.
Result<exchange::TileToHostProgram> host_phase_instructions(u16 physical_tile,
                                                            const StaticHostTransfer& transfer,
                                                            u32 packet_address);

// Lays out the host runtime objects of the program's tile after its plan
// region. `transfers` are the host phases (inputs, then outputs); `inputs` are
// the input transfers, whose count splits the phases into runs; `participants`
// are the tiles' phases of `transfers`, found once for all tiles of a package.
Result<TileHostPlans> build_tile_host_plans(const compiler::LoweredTileProgram& program,
                                            const TileExchangePlans& plans,
                                            const exchange::Topology& topology,
                                            std::span<const StaticHostTransfer> transfers,
                                            std::span<const StaticHostTransfer> inputs,
                                            const HostPhaseParticipants& participants);

// The worker sync area after the plans' `end` (before packing), or "static
// host runtime address overflow".
Result<WorkerSyncPlacement> place_worker_sync_area(u32 host_plans_end);

// Writes the phase programs, packet words and run descriptor tables of the
// tile's relocated plans into its packed host runtime regions. `transfers` are
// the host phases (inputs, then outputs). Shared objects are written once per
// phase with the same bytes; the run state stays as it is.
Result<void> write_static_host_plans(u16 physical_tile,
                                     std::span<const StaticHostTransfer> transfers,
                                     const TileHostPlans& plans, std::span<SparseRegion> regions);

}  // namespace vuq::runtime
