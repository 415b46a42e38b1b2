// One tile's exchange program for an epoch. Rows arrive in time order, each
// timed from its own sync; merging keeps every event at the cycle it had after
// that sync by shortening the first wait of each later row by the cycles the
// program already spans. All tiles of an epoch are padded to a common horizon
// so that they leave the exchange together.
#include <algorithm>
#include <optional>
#include <span>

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
    // The body is re-timed in a copy of the row, so the builder is unchanged
    // on failure.
    PlanRow copy = row;
    const std::span<u32> body(copy.begin() + 1, copy.begin() + (end - row.begin()));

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

namespace {

// The delay word that pads a program of `event_cycles` cycles to `horizon`,
// if it needs one.
Result<std::optional<u32>> horizon_padding(u32 event_cycles, u32 horizon) {
    if (horizon < event_cycles) {
        return std::unexpected(ExchangeError::schedule("plan horizon precedes tile events"));
    }
    const u32 padding = horizon - event_cycles;
    // Masking a longer wait into the delay field would end this tile's program
    // early and desynchronise it from the rest of the epoch.
    if (padding > longest_delay) {
        return std::unexpected(ExchangeError::schedule("plan horizon padding overflow"));
    }
    if (padding == 0)
        return std::nullopt;
    return delay(padding - 1);
}

}  // namespace

Result<std::vector<u32>> PlanProgramBuilder::finish(u32 horizon) && {
    VUQ_TRY_ASSIGN(const std::optional<u32> padding, horizon_padding(event_cycles, horizon));
    if (padding)
        words.push_back(*padding);
    words.push_back(return_word);
    return std::move(words);
}

Result<std::vector<u32>> PlanProgramBuilder::finished(u32 horizon) const {
    VUQ_TRY_ASSIGN(const std::optional<u32> padding, horizon_padding(event_cycles, horizon));
    std::vector<u32> program;
    program.reserve(words.size() + (padding ? 2 : 1));
    program.assign(words.begin(), words.end());
    if (padding)
        program.push_back(*padding);
    program.push_back(return_word);
    return program;
}

}  // namespace vuq::exchange
