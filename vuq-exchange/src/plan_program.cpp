// One tile's exchange program for an epoch. Rows arrive in time order, each
// timed from its own sync; merging keeps every event at the cycle it had after
// that sync by shortening the first wait of each later row by the cycles the
// program already spans. All tiles of an epoch are padded to a common horizon
// so that they leave the exchange together.
#include <algorithm>

#include "vuq/exchange/instructions.hpp"
#include "vuq/exchange/plan_rows.hpp"
#include "vuq/support/checked.hpp"
#include "vuq/support/try.hpp"

namespace vuq::exchange {

namespace {

// Cycles one delay word can wait (field 0x7FFFF).
constexpr u32 longest_delay = 0x8'0000;

}  // namespace

Result<u32> plan_event_cycles(std::span<const u32> row) {
    u32 total = 0;
    for (const u32 word : row) {
        const auto sum = checked_add(total, instruction_advance(word));
        if (!sum)
            return std::unexpected(ExchangeError::schedule("plan event horizon overflow"));
        total = *sum;
    }
    return total;
}

PlanProgramBuilder::PlanProgramBuilder() : words{entry_sync_word} {}

Result<void> PlanProgramBuilder::append_scheduled_row(const PlanRow& row) {
    if (row[0] != entry_sync_word) {
        return std::unexpected(ExchangeError::schedule("exchange row entry"));
    }
    const auto end = std::find(row.begin(), row.end(), return_word);
    if (end == row.end())
        return std::unexpected(ExchangeError::schedule("exchange row return"));
    std::vector<u32> body(row.begin() + 1, end);

    if (event_cycles != 0) {
        const auto first = std::find_if(body.begin(), body.end(),
                                        [](u32 w) { return instruction_advance(w) != 0; });
        if (first == body.end()) {
            return std::unexpected(ExchangeError::schedule("exchange row has no timed event"));
        }
        const u32 advance = instruction_advance(*first);
        if (advance <= event_cycles) {
            return std::unexpected(ExchangeError::schedule("overlapping tile exchange roles"));
        }
        VUQ_TRY(set_instruction_advance(*first, advance - event_cycles));
    }

    // The words already held sum to event_cycles, so only the body is counted;
    // counting before appending keeps the builder whole on overflow.
    VUQ_TRY_ASSIGN(const u32 body_cycles, plan_event_cycles(body));
    const auto total = checked_add(event_cycles, body_cycles);
    if (!total)
        return std::unexpected(ExchangeError::schedule("plan event horizon overflow"));
    words.insert(words.end(), body.begin(), body.end());
    event_cycles = *total;
    return {};
}

Result<std::vector<u32>> PlanProgramBuilder::finish(u32 horizon) && {
    if (horizon < event_cycles) {
        return std::unexpected(ExchangeError::schedule("plan horizon precedes tile events"));
    }
    const u32 padding = horizon - event_cycles;
    // Masking a longer wait into the delay field would end this tile's program
    // early and desynchronise it from the rest of the epoch.
    if (padding > longest_delay) {
        return std::unexpected(ExchangeError::schedule("plan horizon padding overflow"));
    }
    if (padding > 0)
        words.push_back(delay(padding - 1));
    words.push_back(return_word);
    return std::move(words);
}

}  // namespace vuq::exchange
