#pragma once

// Tile debug access: a block of 16 debug registers per physical tile in the
// configuration window, through which the host stops and resumes tile
// contexts and executes single instructions (TDI) in a stopped context. The
// operations are methods of `Device` (device.hpp).
//
// Context 0 is a tile's supervisor, contexts 1 and up its workers. States: 0
// inactive, 1 running, 2 stopped, 3 stopped for good (the supervisor's
// completion trap, a worker's exception).

#include <chrono>
#include <optional>
#include <string_view>

#include "vuq/driver/device.hpp"
#include "vuq/support/types.hpp"

namespace vuq::driver {

inline constexpr u32 tile_debug_base = 0x30000;
inline constexpr u32 tile_debug_stride = 0x40;

// Debug register numbers.
namespace tile_debug {
inline constexpr u32 context_state = 0;
inline constexpr u32 run_break_mask = 1;
inline constexpr u32 instruction = 3;
inline constexpr u32 instruction_context = 4;
inline constexpr u32 resume = 6;
inline constexpr u32 data = 7;
inline constexpr u32 status = 8;
inline constexpr u32 control = 9;

// Written to the control register before every instruction.
inline constexpr u32 control_execute = 6;
inline constexpr u32 status_busy = 0x8;
inline constexpr u32 status_failure = 0x7;

// The instruction words of the read sequences.
inline constexpr u32 read_memory_first = 0x41010070;
inline constexpr u32 read_memory_load = 0x01F01000;
inline constexpr u32 put_data = 0x43008070;
inline constexpr u32 get_program_counter = 0x41000000;
inline constexpr u32 get_worker_status = 0x41000001;

// How long an instruction may stay busy and a context may take to stop.
inline constexpr std::chrono::milliseconds wait_limit{100};
}  // namespace tile_debug

// Tile memory that single-word reads accept: word-aligned, 0x4C000..0xE7FFC.
inline constexpr u32 tile_memory_first_word = 0x4C000;
inline constexpr u32 tile_memory_last_word = 0xE7FFC;
inline constexpr u32 tile_memory_limit = 0xE8000;

// The offset of debug register `debug_register` of a physical tile (before the
// window's offset check).
u32 tile_debug_offset(u16 physical_tile, u32 debug_register);

// A worker context's exception code, bits 4..7 of its status word.
class TileException {
  public:
    enum Code : u8 {
        None = 0,
        RetirementBreak = 1,
        PatchedBreak0 = 2,
        PatchedBreak1 = 3,
        BreakOnSync = 4,
        FloatingPoint = 5,
        MemoryConflict = 6,
        InvalidExchangeConfiguration = 7,
        InvalidMemoryAddress = 8,
        InvalidOperand = 9,
        InvalidProgramCounter = 10,
        DataBreak = 11,
        InvalidInstruction = 12,
        ExchangeError = 13,
        MemoryError = 14,
        InstructionBreak = 15,
    };

    constexpr TileException(Code code) : code_(code) {}
    // The code in bits 4..7; every other bit is ignored.
    static constexpr TileException from_status(u32 status) {
        return TileException(static_cast<Code>(status >> 4 & 0xF));
    }

    constexpr Code code() const { return code_; }
    // "TEXCPT_NONE" up to "TEXCPT_IBRK": also its display text.
    std::string_view architecture_name() const;

    constexpr bool operator==(const TileException&) const = default;

  private:
    Code code_;
};

}  // namespace vuq::driver
