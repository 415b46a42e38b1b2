#pragma once

// The result of exchange lowering: every exchange phase of a schedule as one
// timed epoch, with the finished exchange program of each tile that takes part
// and the multicast groups that were placed, in slot order.

#include <map>
#include <vector>

#include "vuq/compiler/schedule.hpp"
#include "vuq/exchange/plan_rows.hpp"
#include "vuq/support/types.hpp"

namespace vuq::compiler {

enum class ExchangeAddressing : u8 { Relative = 0, Absolute = 1 };

struct ExchangeCost {
    u32 launches = 0;          // 1 when the phase has a slot
    u64 estimated_cycles = 0;  // the phase's horizon
    u64 payload_words = 0;     // once per group, whatever its destinations
    bool operator==(const ExchangeCost&) const = default;
};

struct LoweredExchangeGroup {
    u16 source_tile = 0;
    std::vector<u16> destination_tiles;  // ascending
    TensorId tensor;
    u32 bytes = 0;  // to each destination
    ExchangeAddressing addressing = ExchangeAddressing::Absolute;
    // The rows as they went into the programs: shifted and patched.
    exchange::PlanRow sender{};
    std::vector<exchange::PlanRow> receivers;  // in destination order
    bool operator==(const LoweredExchangeGroup&) const = default;
};

struct LoweredExchangeEpoch {
    std::vector<LoweredExchangeGroup> groups;  // in slot order
    // The finished program of every tile that sends or receives, by tile.
    std::map<u16, std::vector<u32>> tile_rows;
    ExchangeCost cost;
    bool operator==(const LoweredExchangeEpoch&) const = default;
};

struct LoweredExchangePhase {
    u64 phase = 0;
    std::vector<LoweredExchangeEpoch> epochs;  // one, or none when nothing moves
    ExchangeCost cost;
    bool operator==(const LoweredExchangePhase&) const = default;
};

}  // namespace vuq::compiler
