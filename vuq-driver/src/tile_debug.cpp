// Tile debug access. Both waits here (a context stopping, an instruction
// finishing) spin without sleeping: the card answers them within microseconds,
// and each is bounded by 100 milliseconds of the device's clock.

#include "vuq/driver/tile_debug.hpp"

#include <array>
#include <limits>

#include <fmt/format.h>

#include "fatal.hpp"
#include "vuq/support/checked.hpp"
#include "vuq/support/try.hpp"

namespace vuq::driver {

namespace {

// Context states 2 and 3 count as stopped; hold_tile_context treats state 0 apart, and state 1 is
// never stopped.
bool is_stopped(u32 state) {
    return state == 2 || state == 3;
}

// Worker-only entry points refuse context 0; read_tile_word is the path that reads through context
// 0.
Result<void> check_worker_context(u32 context, const char* message) {
    if (context == 0)
        return std::unexpected(DriverError::invalid(message));
    return {};
}

constexpr const char* inactive_needs_worker = "inactive SRAM diagnostic requires a worker context";

}  // namespace

// Offset is tile_debug_base + physical_tile * tile_debug_stride + 4 * debug_register, so tile 2,
// register 3 gives base + 2 * stride + 12; an overflow in the checked steps ends the program
// rather than returning an error.
u32 tile_debug_offset(u16 physical_tile, u32 debug_register) {
    const auto register_bytes = checked_mul<u32>(debug_register, 4);
    const auto offset = register_bytes.and_then([&](u32 bytes) {
        return checked_add<u32>(tile_debug_base + u32{physical_tile} * tile_debug_stride, bytes);
    });
    fatal_unless(offset.has_value(), "tile debug register offset overflow");
    return *offset;
}

std::string_view TileException::architecture_name() const {
    static constexpr std::array<std::string_view, 16> names = {
        "TEXCPT_NONE",          "TEXCPT_RBRK",       "TEXCPT_PBRK0",      "TEXCPT_PBRK1",
        "TEXCPT_BOS",           "TEXCPT_FP",         "TEXCPT_CONFLICT",   "TEXCPT_EXCONF",
        "TEXCPT_INVALID_ADDR",  "TEXCPT_INVALID_OP", "TEXCPT_INVALID_PC", "TEXCPT_DBRK",
        "TEXCPT_INVALID_INSTR", "TEXCPT_EXERR",      "TEXCPT_MEMERR",     "TEXCPT_IBRK",
    };
    // Only the low four bits choose the name, so every code maps into the table: code 17 gives
    // "TEXCPT_RBRK".
    return names[code_ & 0xF];
}

Result<u32> Device::read_tile_debug(u16 physical_tile, u32 debug_register) const {
    return read_config(tile_debug_offset(physical_tile, debug_register));
}

Result<void> Device::write_tile_debug(u16 physical_tile, u32 debug_register, u32 value) const {
    return write_config(tile_debug_offset(physical_tile, debug_register), value);
}

// Each context has a 2-bit field in one register: context 5 is bits 10 and 11, so contexts above
// 15 cannot be shown.
Result<u32> Device::tile_context_state(u16 physical_tile, u32 context) const {
    fatal_unless(context < 16, "tile context state of a context above 15");
    VUQ_TRY_ASSIGN(const u32 states, read_tile_debug(physical_tile, tile_debug::context_state));
    return states >> (2 * context) & 3;
}

// Writes the execute control, the context and then the instruction word, and spins on the status
// register until busy clears; the failure bit is read only from a status that is no longer busy.
Result<void> Device::execute_tile_instruction(u16 physical_tile, u32 context,
                                              u32 instruction) const {
    VUQ_TRY(write_tile_debug(physical_tile, tile_debug::control, tile_debug::control_execute));
    VUQ_TRY(write_tile_debug(physical_tile, tile_debug::instruction_context, context));
    VUQ_TRY(write_tile_debug(physical_tile, tile_debug::instruction, instruction));
    const auto deadline = deadline_after(now(), tile_debug::wait_limit);
    for (;;) {
        VUQ_TRY_ASSIGN(const u32 status, read_tile_debug(physical_tile, tile_debug::status));
        if ((status & tile_debug::status_busy) == 0) {
            if ((status & tile_debug::status_failure) != 0) {
                return std::unexpected(DriverError::invalid(
                    fmt::format("TDI instruction failed with status 0x{:x}", status)));
            }
            return {};
        }
        // The deadline is checked after each read, so at least one status read happens even when
        // the deadline has already passed.
        if (now() >= deadline)
            return std::unexpected(DriverError::timeout("TDI instruction"));
    }
}

// Returns a hold recording the old run-break mask and whether this call did the stopping;
// release_tile_context uses both to undo only what it did.
Result<TileContextHold> Device::hold_tile_context(u16 physical_tile, u32 context,
                                                  bool inactive_is_quiescent) const {
    fatal_unless(context < 32, "tile context above 31");
    const u32 context_bit = u32{1} << context;
    VUQ_TRY_ASSIGN(const u32 old_run_break,
                   read_tile_debug(physical_tile, tile_debug::run_break_mask));
    VUQ_TRY_ASSIGN(const u32 initial_state, tile_context_state(physical_tile, context));
    // With inactive_is_quiescent, an inactive context (state 0) is used as it stands, without
    // setting its run-break bit.
    const bool already_stopped =
        is_stopped(initial_state) || (inactive_is_quiescent && initial_state == 0);
    TileContextHold hold{physical_tile, context, old_run_break, !already_stopped};
    if (already_stopped)
        return hold;

    // Sets only this context's bit; the bits of other contexts keep their old value.
    VUQ_TRY(
        write_tile_debug(physical_tile, tile_debug::run_break_mask, old_run_break | context_bit));
    const auto deadline = deadline_after(now(), tile_debug::wait_limit);
    for (;;) {
        VUQ_TRY_ASSIGN(const u32 state, tile_context_state(physical_tile, context));
        if (is_stopped(state))
            return hold;
        // The run-break bit stays set: nothing may resume a context that was
        // asked to stop and has not.
        if (now() >= deadline)
            return std::unexpected(DriverError::timeout("stopping tile context"));
    }
}

// A hold that did not stop its context is released without touching the device.
Result<void> Device::release_tile_context(const TileContextHold& hold) const {
    if (!hold.stopped_here)
        return {};
    const u32 context_bit = u32{1} << hold.context;
    VUQ_TRY(write_tile_debug(hold.physical_tile, tile_debug::run_break_mask, hold.old_run_break));
    // A context whose run-break bit was already set before the hold stays stopped; only a context
    // this hold stopped is resumed.
    if ((hold.old_run_break & context_bit) == 0)
        VUQ_TRY(write_tile_debug(hold.physical_tile, tile_debug::resume, context_bit));
    return {};
}

// Puts the address in the data register, runs three debug instructions in the context and reads
// the word back from the same register; the caller must hold the context stopped.
Result<u32> Device::read_tile_word_in_context(u16 physical_tile, u32 context, u32 address) const {
    VUQ_TRY(write_tile_debug(physical_tile, tile_debug::data, address));
    for (const u32 word :
         {tile_debug::read_memory_first, tile_debug::read_memory_load, tile_debug::put_data}) {
        VUQ_TRY(execute_tile_instruction(physical_tile, context, word));
    }
    return read_tile_debug(physical_tile, tile_debug::data);
}

Result<u32> Device::read_tile_word_from_context(u16 physical_tile, u32 context, u32 address,
                                                bool inactive_is_quiescent) const {
    // The address must be word-aligned and lie from tile_memory_first_word to
    // tile_memory_last_word inclusive.
    if (address % 4 != 0 || address < tile_memory_first_word || address > tile_memory_last_word) {
        return std::unexpected(
            DriverError::invalid(fmt::format("invalid tile memory address 0x{:x}", address)));
    }
    return with_tile_context(physical_tile, context, inactive_is_quiescent, [&] {
        return read_tile_word_in_context(physical_tile, context, address);
    });
}

// Reads through context 0, which must be brought to a stop; an inactive context 0 is not accepted
// as quiescent.
Result<u32> Device::read_tile_word(u16 physical_tile, u32 address) const {
    return read_tile_word_from_context(physical_tile, 0, address, false);
}

Result<u32> Device::read_tile_word_from_inactive_context(u16 physical_tile, u32 context,
                                                         u32 address) const {
    VUQ_TRY(check_worker_context(context, inactive_needs_worker));
    return read_tile_word_from_context(physical_tile, context, address, true);
}

Result<std::vector<u32>> Device::read_tile_words_from_inactive_context(u16 physical_tile,
                                                                       u32 context, u32 address,
                                                                       u32 words) const {
    VUQ_TRY(check_worker_context(context, inactive_needs_worker));
    // Both the byte count and the end address are overflow-checked before the range test, so a
    // huge word count fails here rather than wrapping.
    const auto bytes = checked_mul<u32>(words, 4);
    if (!bytes)
        return std::unexpected(DriverError::invalid("tile diagnostic size overflow"));
    const auto end = checked_add<u32>(address, *bytes);
    if (!end)
        return std::unexpected(DriverError::invalid("tile diagnostic range overflow"));
    // The end is exclusive and may equal tile_memory_limit; with zero words the range is just the
    // start address, and an empty vector comes back.
    if (address % 4 != 0 || address < tile_memory_first_word || *end > tile_memory_limit) {
        return std::unexpected(DriverError::invalid(
            fmt::format("invalid tile memory range 0x{:x}..0x{:x}", address, *end)));
    }
    // All words are read under one hold of the context rather than one hold per word.
    return with_tile_context(physical_tile, context, true, [&]() -> Result<std::vector<u32>> {
        std::vector<u32> values;
        values.reserve(words);
        for (u32 i = 0; i < words; ++i) {
            VUQ_TRY_ASSIGN(const u32 value,
                           read_tile_word_in_context(physical_tile, context, address + 4 * i));
            values.push_back(value);
        }
        return values;
    });
}

// Two debug instructions run in turn: one gets the program counter, the next puts it into the data
// register, which is then read.
Result<u32> Device::read_tile_program_counter(u16 physical_tile, u32 context) const {
    return with_stopped_tile_context(physical_tile, context, [&]() -> Result<u32> {
        VUQ_TRY(execute_tile_instruction(physical_tile, context, tile_debug::get_program_counter));
        VUQ_TRY(execute_tile_instruction(physical_tile, context, tile_debug::put_data));
        return read_tile_debug(physical_tile, tile_debug::data);
    });
}

// Context 0 is refused before the tile is touched; otherwise it follows the same two-instruction
// pattern as read_tile_program_counter.
Result<u32> Device::read_tile_worker_status(u16 physical_tile, u32 context) const {
    VUQ_TRY(check_worker_context(context, "worker status requires a worker context"));
    return with_stopped_tile_context(physical_tile, context, [&]() -> Result<u32> {
        VUQ_TRY(execute_tile_instruction(physical_tile, context, tile_debug::get_worker_status));
        VUQ_TRY(execute_tile_instruction(physical_tile, context, tile_debug::put_data));
        return read_tile_debug(physical_tile, tile_debug::data);
    });
}

}  // namespace vuq::driver
