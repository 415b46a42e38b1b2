#pragma once

// The tile engine of the simulated card: 1472 tiles with their SRAM, contexts,
// cycle counters, internal barriers, host points, the cycle-timed exchange
// fabric and the host exchange engine. The card shell (registers, loader,
// debug block, host buffers) drives it through this interface; sim/README.md
// describes the model (instruction semantics, timing, faults, constants).
//
// All methods are called from one thread (the shell's). `run` and
// `offer_host_ack` execute tiles on the engine's own worker threads; the
// results never depend on the number of threads.

#include <array>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vuq/support/types.hpp"

namespace vuq::sim {

inline constexpr u32 kTileCount = 1472;
inline constexpr u32 kSramBegin = 0x4c000;
inline constexpr u32 kSramEnd = 0xe8000;
inline constexpr u32 kPoisonFill = 0x5A5A5A5A;
inline constexpr u32 kBootloaderPc = 0x4c000;
// Contexts 0..6 exist (0 is the supervisor); 7..15 always read state 0.
inline constexpr u32 kContextCount = 7;

// Context states as the tile debug block shows them.
inline constexpr u8 kStateInactive = 0;
inline constexpr u8 kStateRunning = 1;  // running, waiting, or in bootloader state
inline constexpr u8 kStateStopped = 2;  // run-break; a faulted supervisor
inline constexpr u8 kStateTrapped = 3;  // completion trap; a faulted worker

// Exception codes, in status bits 4-7 of a faulted context.
inline constexpr u8 kExceptionExconf = 7;
inline constexpr u8 kExceptionInvalidAddr = 8;
inline constexpr u8 kExceptionInvalidOp = 9;
inline constexpr u8 kExceptionInvalidPc = 10;
inline constexpr u8 kExceptionInvalidInstr = 12;
inline constexpr u8 kExceptionExerr = 13;

// Failure codes of the tile debug instruction (TDI status bits 0-2). "Not
// armed" is decided by the shell (debug register 9); the engine returns the
// others.
inline constexpr u32 kTdiOk = 0;
inline constexpr u32 kTdiRunning = 1;
inline constexpr u32 kTdiNotArmed = 2;
inline constexpr u32 kTdiBadContext = 3;
inline constexpr u32 kTdiNotAllowed = 4;
inline constexpr u32 kTdiMemoryFault = 5;

struct EngineOptions {
    // Worker threads that run tiles; 0 means the hardware concurrency.
    unsigned threads = 0;
    // What unwritten SRAM reads as after construction and `reset`.
    u32 fill = kPoisonFill;
    // Tile instructions per `run` / `offer_host_ack` over all tiles; when it
    // runs out, the run stops with every unfinished context left in state 1
    // and the run reports it.
    u64 instruction_budget = 4'000'000'000;
    // A failed check of the exchange fabric or the host exchange also stops
    // the supervisor of the tile concerned (state 2, exception EXERR), so the
    // host's diagnostics show it. Off: the failure is only recorded and
    // logged, and the tile runs on with the data outcome of the model.
    bool strict = true;
};

struct RunResult {
    // Simulated device time the run took: how far the card's clock (the
    // latest completed synchronisation or the latest tile cycle, whichever is
    // later) advanced.
    u64 cycles = 0;
    bool budget_exhausted = false;
};

struct HostAck {
    // Whether the acknowledgement completed a host point (the shell then
    // clears GS2). If not, it stays pending with the shell.
    bool consumed = false;
    RunResult run;
};

struct ContextView {
    u8 state = kStateInactive;
    // The address of the instruction the context executes next (a waiting or
    // trapped context shows its sync or trap; a bootloader tile 0x4c000).
    u32 pc = 0;
    // State in bits 0-1, exception code in bits 4-7, trap code in bits 8-11.
    u32 status = 0;
    std::array<u32, 16> registers{};
};

// Host memory as the host exchange engine sees it. The shell implements it
// (attachments, bounds, data faults). `read` is called from worker threads,
// one call at a time; `write` only from the thread that called
// `offer_host_ack`, in tile order, when the close point of the interval that
// carried the payload completes.
class HostMemory {
  public:
    virtual ~HostMemory() = default;
    // Host-to-tile: fill `bytes` from host offset `offset` (buffer offset >> 12
    // at offset & 0xFFF). False refuses the packet.
    virtual bool read(u64 offset, std::span<u8> bytes) = 0;
    // Tile-to-host: one payload word for host offset `offset`, sent by `tile`
    // from its SRAM address `source_address`. False refuses the word.
    virtual bool write(u64 offset, u32 word, u32 tile, u32 source_address) = 0;
};

// A context stopped by a fault.
struct FaultRecord {
    u32 tile = 0;
    u32 context = 0;
    u32 pc = 0;
    u32 word = 0;
    u8 exception = 0;
    std::string reason;
};

enum class CheckKind : u8 {
    LostWord,      // a fabric word no mux selected
    EmptyListen,   // a mux interval opened in the epoch that captured nothing
    CaptureGap,    // captures of one interval not on consecutive cycles
    StaleMux,      // a capture by a mux left over from an earlier epoch, or a write without a PIC
    PointerMoved,  // a PIC between two writes of one stream
    UnusedPic,     // a PIC followed by no write
    Direction,     // a word whose direction does not reach the receiver
    Window,        // a write outside 0x50000..0x58000
    LateWrite,     // a write at or after the receiver's region end
    OverlappingWrites,  // one SRAM word written twice in one epoch
    Horizon,            // participants of one epoch ending at different cycles
    Causality,          // a relayed word sent before it was written, or overwritten before sent
    HostRequest,        // request bitmap malformed or not matching the packets of the phase
    HostPacket,         // malformed or refused host packet
    HostInterval,       // host traffic outside a phase, unfinished transfer, HRC not 0
    HostConflict,       // two tiles touching the same host bytes in one interval
    Budget,             // the instruction budget ran out
};

std::string_view check_kind_name(CheckKind kind);

struct CheckFailure {
    u32 tile = 0;
    CheckKind kind{};
    // The internal barrier generation whose epoch failed, or the host
    // interval (the point whose completion closed it).
    std::optional<u64> epoch;
    std::optional<u64> host_interval;
    u64 cycle = 0;
    std::string message;
};

enum class WaitKind : u8 {
    Inactive,    // context 0 never started
    Bootloader,  // in bootloader state
    Runnable,    // could run (budget ran out)
    Barrier,     // sync 3 at generation `at`
    HostPoint,   // sync 7 / sync 15 at host point `at`
    Drain,       // sync 0 with HRC `at`
    Stopped,     // run-break
    Faulted,     // fault, exception code `at`
    Trapped,     // completion trap
    Hung,        // a supervisor held by a fault hook
};

std::string_view wait_kind_name(WaitKind kind);

struct StallEntry {
    u32 tile = 0;
    WaitKind kind{};
    u64 at = 0;
    u32 pc = 0;
};

class Engine {
  public:
    explicit Engine(EngineOptions options = {});
    ~Engine();
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    const EngineOptions& options() const;

    // Where host packets go; null refuses them all.
    void set_host_memory(HostMemory* memory);

    // Every tile back to power-on: SRAM reads as `fill`, contexts inactive,
    // counters, barriers, host points, hooks and records cleared.
    void reset(u32 fill);

    // SRAM of physical tile `tile` over kSramBegin..kSramEnd. False (nothing
    // done) when the tile or a byte of the range is out of bounds.
    bool read_bytes(u32 tile, u32 address, std::span<u8> out) const;
    bool write_bytes(u32 tile, u32 address, std::span<const u8> bytes);
    // Word accesses must be 4-byte aligned.
    std::optional<u32> read_word(u32 tile, u32 address) const;
    bool write_word(u32 tile, u32 address, u32 value);

    // Context 0 in state 1 at PC 0x4c000, not executed ("running the
    // bootloader").
    void enter_bootloader(u32 tile);
    // Context 0 starts at `pc` with every register 0 and cycle counter 0. The
    // started tiles form the load set: barriers and host points wait for them.
    void start(u32 tile, u32 pc);
    bool started(u32 tile) const;

    // Runs every runnable tile until every tile waits or has stopped.
    RunResult run();

    // Internal barrier generations completed.
    u64 barrier_generations() const;
    // Host points completed.
    u64 host_points_completed() const;
    // Started tiles that have arrived at (or passed) the next host point.
    u32 host_point_arrivals() const;
    // The host acknowledgement (GS2 token): completes the next host point if
    // every started tile has arrived at it, then runs to quiescence.
    HostAck offer_host_ack();
    // The card's clock in cycles (see RunResult::cycles).
    u64 device_cycles() const;

    // Contexts 0..15 (7..15 read state 0).
    ContextView context(u32 tile, u32 context) const;
    // Run-break: a context in state 1 goes to state 2 (a waiting context stays
    // counted as arrived). False when it was not in state 1.
    bool stop_context(u32 tile, u32 context);
    // Back from state 2 (run-break) to state 1; drops the debug shadow. Does
    // not run: call `run`. False when it was not stopped by run-break.
    bool resume_context(u32 tile, u32 context);

    // Executes one tile debug instruction in a context that is not running,
    // on the shadow copy of its registers. Returns a kTdi* code.
    u32 debug_execute(u32 tile, u32 context, u32 word);
    u32 debug_data(u32 tile) const;
    void set_debug_data(u32 tile, u32 value);

    // Fault hooks of the shell's fault injection.
    // Worker `context` of `tile` enters state 3 with exception `code`, and the
    // tile's supervisor no longer arrives at host points.
    void inject_worker_exception(u32 tile, u32 context, u8 code);
    // At its completion trap the supervisor undoes its last store and stays in
    // state 1, blocked for good.
    void set_no_completion_trap(u32 tile);
    // At its completion trap the supervisor's last store (the completion word)
    // holds `value` instead.
    void set_completion_value(u32 tile, u32 value);
    // The supervisor enters the completion trap state now, storing nothing.
    void force_completion_trap(u32 tile);

    // Records, in the order they happened (deterministic).
    const std::vector<FaultRecord>& faults() const;
    const std::vector<CheckFailure>& check_failures() const;
    // Where each started or bootloader tile stands now.
    std::vector<StallEntry> stall_report() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace vuq::sim
