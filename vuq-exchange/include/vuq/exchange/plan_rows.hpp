#pragma once

// Exchange plan rows: nine-word programs that every tile taking part in one
// exchange runs from a common sync, counting exchange-clock cycles. A sender
// waits, sends and returns; a receiver waits until the data reaches its mux,
// opens its receive window for exactly the word count and returns. Rows are
// shifted in time, get their addresses patched in, and all rows one tile plays
// in one epoch are merged into that tile's single timed exchange program.

#include <array>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "vuq/exchange/error.hpp"
#include "vuq/support/types.hpp"

namespace vuq::exchange {

inline constexpr usize plan_row_words = 9;

// The entry sync word, a body, the return word, zeros up to nine words.
using PlanRow = std::array<u32, plan_row_words>;

// One point-to-point exchange. The receiver row still carries its patch index
// in word 0 until `finalize_point_receiver` makes it executable.
struct Plan {
    PlanRow sender;
    PlanRow receiver;
};

// One multicast exchange: receiver rows are executable, in receiver-list order.
struct MulticastPlan {
    PlanRow sender;
    std::vector<PlanRow> receivers;
};

// Count(count) unless 1 <= count <= 4148.
Result<void> validate_count(u32 count);

// The executable receiver row: the patch index dropped and the source tile
// written into the word it names.
Result<PlanRow> finalize_point_receiver(const PlanRow& row, u16 source_physical);

// Makes the row start `cycles` later with a delay word before its body.
Result<void> offset_plan(PlanRow& row, u32 cycles);

// Writes the source address into the row's first send.
Result<void> patch_sender_address(PlanRow& row, u32 byte_address);

// Writes the receive window word (an address in 0x50000..0x57FFC) into the
// row's first PIC.
Result<void> patch_receiver_address(PlanRow& row, u32 byte_address);

// Clears the address of the first send so that rows differing only in their
// source address compare equal; returns its index and the word as it was.
std::optional<std::pair<usize, u32>> normalize_sender_instruction(std::span<u32> row);

// Sum of the exchange-clock advances of all words.
Result<u32> plan_event_cycles(std::span<const u32> row);

// Merges one tile's rows of an epoch, in increasing time order, into one
// program in which every event keeps the cycle it had after its own row's sync.
struct PlanProgramBuilder {
    std::vector<u32> words;
    u32 event_cycles = 0;

    PlanProgramBuilder();

    // Appends the body of `row`, re-timing its first event to follow the
    // cycles already used. The builder is unchanged on failure.
    Result<void> append_scheduled_row(const PlanRow& row);

    // Pads the program to span exactly `horizon` cycles and closes it.
    Result<std::vector<u32>> finish(u32 horizon) &&;
    // The words `finish` would return, in a list of exactly their length,
    // leaving the builder as it is.
    Result<std::vector<u32>> finished(u32 horizon) const;
};

}  // namespace vuq::exchange
