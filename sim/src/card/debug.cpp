// The tile debug block: 16 registers per physical tile at 0x30000 + 0x40 t.
//
//   0 context states (2 bits per context, read only)   6 resume (bit c)
//   1 run-break mask                                   7 debug data
//   3 TDI instruction (executes at once)               8 TDI status (busy bit 3, code 0..2)
//   4 TDI context                                      9 TDI control (6 arms the unit)
//
// A run-break bit stops a running context after a short latency; TDI words
// run in the tile engine on a shadow copy of the context's registers, so a
// context that is read and resumed is never disturbed.

#include <fmt/format.h>

#include <algorithm>

#include "card_state.hpp"

namespace vuq::sim {
namespace {

// The three TDI words of a memory read, matched by exact value: the prologue latches the address,
// the load marks it done, and the epilogue completes the read.
constexpr u32 kReadPrologue = 0x41010070;  // get m1, debug data
constexpr u32 kReadLoad = 0x01F01000;      // ld32 m0, m15, m1, 0
constexpr u32 kReadEpilogue = 0x43008070;  // put debug data, m0
constexpr u32 kTdiBusy = 1u << 3;

// Example: tile 2, register 9 gives 0x30000 + 2 × 0x40 + 9 × 4 = 0x300A4.
u32 debug_offset(u32 tile, u32 reg) {
    return kDebugBase + tile * kDebugStride + reg * 4;
}

}  // namespace

// Context c takes bits 2c and 2c+1. The value reads 0 before any engine exists or for a tile out
// of range. A context with a queued stop reads as running, and so does one with an unspent running
// fault; armed() does not spend that fault, so it reports running on every read.
u32 Card::State::context_states(u32 tile) {
    if (!engine || tile >= kTileCount)
        return 0;
    u32 states = 0;
    for (u32 context = 0; context < kContextCount; ++context) {
        u32 state = engine->context(tile, context).state;
        const bool stopping = std::any_of(
            pending_stops.begin(), pending_stops.end(),
            [&](const PendingStop& stop) { return stop.tile == tile && stop.context == context; });
        if (stopping || armed(FaultKind::Running, [&](const Fault& f) {
                return f.tile == tile && f.context == context;
            }))
            state = kStateRunning;
        states |= state << (2 * context);
    }
    return states;
}

// Expects tile below kTileCount, since debug holds one block per tile and is indexed without a
// check.
u32 Card::State::load_debug(u32 tile, u32 reg) {
    DebugBlock& block = debug[tile];
    switch (reg) {
        case 0:
            return context_states(tile);
        case 1:
            return block.run_break;
        case 6:
            // The resume register acts only on writes and always reads as 0.
            return 0;
        case 7:
            // A card that never ran has its reset value, 0.
            return engine ? engine->debug_data(tile) : 0;
        case 8: {
            // The unit is busy while a tdi-busy fault holds it or until the TDI latency has
            // passed; the code is in bits 0..2 and busy in bit 3.
            const bool busy = block.tdi_stuck || now() < block.tdi_busy_until;
            return (block.tdi_status & 0x7) | (busy ? kTdiBusy : 0);
        }
        // Registers 2, 4, 5 and 9..15 read back the last value stored in the register array.
        default:
            return registers[debug_offset(tile, reg) / 4];
    }
}

void Card::State::store_debug(Card& card, u32 tile, u32 reg, u32 value) {
    DebugBlock& block = debug[tile];
    switch (reg) {
        case 0:
        // The read-only registers ignore a write apart from the J9 journal entry.
        case 8:
            record(JournalCode::J9,
                   fmt::format("write 0x{:x} to read-only debug register {} of tile {}", value, reg,
                               tile));
            return;
        // Only changed bits act. A newly set bit stops its context if it is running: at once when
        // the stop latency is zero, otherwise as a PendingStop that falls due later. A matching
        // stop-never fault swallows the stop instead. A newly cleared bit cancels any queued stop
        // for that context. Bits at or above kContextCount are stored but have no effect.
        case 1: {
            const u32 old = block.run_break;
            block.run_break = value;
            for (u32 context = 0; context < kContextCount; ++context) {
                const u32 bit = 1u << context;
                if ((value & bit) != 0 && (old & bit) == 0) {
                    if (tiles().context(tile, context).state != kStateRunning)
                        continue;
                    if (fire(FaultKind::StopNever, [&](const Fault& f) {
                            return f.tile == tile && f.context == context;
                        }))
                        continue;
                    if (latency().stop.count() == 0)
                        tiles().stop_context(tile, context);
                    else
                        pending_stops.push_back({tile, context, now() + latency().stop});
                } else if ((value & bit) == 0 && (old & bit) != 0) {
                    std::erase_if(pending_stops, [&](const PendingStop& stop) {
                        return stop.tile == tile && stop.context == context;
                    });
                }
            }
            return;
        }
        case 3:
            // The instruction word is executed but not stored, so this register reads back what
            // the register array held before.
            execute_tdi(tile, value);
            return;
        case 6:
            resume(card, tile, value);
            return;
        case 7:
            tiles().set_debug_data(tile, value);
            return;
        default:
            // Registers 4 (context) and 9 (control) are stored here, and execute_tdi reads them
            // from the array.
            registers[debug_offset(tile, reg) / 4] = value;
            return;
    }
}

// The checks run in order: the control must equal 6, the context must be in range, and the context
// must not read as running, which includes queued stops and running faults. Only then does the
// word reach the engine. Whether or not the word ran, a tdi-status fault may replace the code, and
// the status and busy time are updated.
void Card::State::execute_tdi(u32 tile, u32 word) {
    DebugBlock& block = debug[tile];
    Engine& engine = tiles();
    const u32 control = registers[debug_offset(tile, 9) / 4];
    const u32 context = registers[debug_offset(tile, 4) / 4];
    u32 code = kTdiOk;
    if (control != 6) {
        code = kTdiNotArmed;
    } else if (context >= kContextCount) {
        code = kTdiBadContext;
    } else if ((context_states(tile) >> (2 * context) & 3) == kStateRunning) {
        code = kTdiRunning;
    } else {
        // The address is latched before the prologue runs, from the debug data the host last
        // wrote.
        if (word == kReadPrologue)
            block.read_address = engine.debug_data(tile);
        code = engine.debug_execute(tile, context, word);
        // A load counts only if it succeeded after a latched prologue; any other outcome of the
        // load clears the flag.
        if (word == kReadLoad) {
            block.read_loaded = code == kTdiOk && block.read_address.has_value();
        } else if (word == kReadEpilogue && code == kTdiOk && block.read_loaded) {
            const u32 address = *block.read_address;
            if (auto fault = fire(FaultKind::TdiDataFlip, [&](const Fault& f) {
                    return f.tile == tile && f.address == address;
                }))
                engine.set_debug_data(tile, engine.debug_data(tile) ^ fault->mask);
            block.read_address.reset();
            block.read_loaded = false;
        }
    }
    if (auto fault = fire(FaultKind::TdiStatus, [&](const Fault& f) { return f.tile == tile; }))
        code = fault->value;
    // The flag is reassigned on every instruction, so a busy fault lasts until a later instruction
    // in this tile fires none.
    block.tdi_stuck =
        fire(FaultKind::TdiBusy, [&](const Fault& f) { return f.tile == tile; }).has_value();
    block.tdi_status = code;
    // The busy time is set even for a failed instruction.
    block.tdi_busy_until = now() + latency().tdi;
}

// bits can name contexts 0..31. Each set bit resumes a context that is stopped, has its run-break
// bit clear, and is accepted by the engine. Any other set bit is journalled as J9 with its state,
// which reads as 0 for contexts at or above kContextCount. Once at least one context has resumed,
// the engine runs once for the whole write, and pending tokens are retried after the run.
void Card::State::resume(Card& card, u32 tile, u32 bits) {
    Engine& engine = tiles();
    bool resumed = false;
    for (u32 context = 0; context < 32; ++context) {
        const u32 bit = 1u << context;
        if ((bits & bit) == 0)
            continue;
        const u32 state = context < kContextCount ? engine.context(tile, context).state : 0;
        if (state == kStateStopped && (debug[tile].run_break & bit) == 0 &&
            engine.resume_context(tile, context)) {
            resumed = true;
            continue;
        }
        record(JournalCode::J9,
               fmt::format("resume of tile {} context {} in state {}{}", tile, context, state,
                           (debug[tile].run_break & bit) ? " with its run-break bit set" : ""));
    }
    if (!resumed)
        return;
    // A single run after all the resumes lets contexts resumed by the same write restart together.
    after_run(engine.run(), fmt::format("the resume of tile {}", tile));
    retry_tokens(card);
}

}  // namespace vuq::sim
