#pragma once

// One program per logical tile: for every phase of a schedule, in order, what
// the tile does in it. An exchange epoch becomes the tile's composed exchange
// program, or the shared inactive row when the tile sits it out; a compute
// phase becomes the tile's kernel launches with every tensor resolved to a
// tile address, or one idle step.

#include <array>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "vuq/compiler/schedule.hpp"
#include "vuq/exchange/instructions.hpp"
#include "vuq/support/owned.hpp"
#include "vuq/support/types.hpp"

namespace vuq::compiler {

// The row of a tile that takes no part in an exchange epoch. Its first word,
// the inactive exchange marker, never starts a composed row.
inline constexpr std::array<u32, 9> inactive_exchange_row = [] {
    std::array<u32, 9> row{};  // zeros after the return word
    row[0] = exchange::inactive_exchange_marker;
    row[1] = exchange::sync1_word;
    row[2] = exchange::return_word;
    return row;
}();

// A kernel command with its output and inputs resolved on the tile.
struct LoweredComputeCommand {
    OpId op;
    u64 phase = 0;
    TensorId output;
    std::vector<TensorId> inputs;
    u32 output_address = 0;
    std::vector<u32> input_addresses;  // one per input, same order
    std::vector<u32> arguments;
    SpecializationKey specialization;
    KernelMetadata metadata;  // a copy of the schedule command's
    bool operator==(const LoweredComputeCommand&) const = default;
};

struct LoweredTileStep {
    // The tile's exchange program for one epoch of one exchange phase. Rows
    // are immutable and may be shared between steps and tiles.
    struct Exchange {
        u64 phase = 0;
        u64 epoch = 0;
        std::shared_ptr<const std::vector<u32>> row;

        // True when the row is the inactive exchange row.
        bool inactive() const {
            return row && !row->empty() && row->front() == exchange::inactive_exchange_marker;
        }
        // Rows compare by their words, not by identity.
        bool operator==(const Exchange& other) const {
            return phase == other.phase && epoch == other.epoch &&
                   (row == other.row || (row && other.row && *row == *other.row));
        }
    };
    struct Compute {
        LoweredComputeCommand command;
        bool operator==(const Compute&) const = default;
    };
    // The tile has no command in this compute phase.
    struct IdleCompute {
        OpId op;
        u64 phase = 0;
        bool operator==(const IdleCompute&) const = default;
    };

    // A program has a step per tile and phase, most of them exchanges and idle
    // steps, so the far larger command lives on the heap.
    std::variant<Exchange, Owned<Compute>, IdleCompute> value;

    // The payload of that variant, or null for the others.
    const Exchange* exchange() const { return std::get_if<Exchange>(&value); }
    const Compute* compute() const {
        const auto* compute = std::get_if<Owned<Compute>>(&value);
        return compute != nullptr ? &**compute : nullptr;
    }
    const IdleCompute* idle_compute() const { return std::get_if<IdleCompute>(&value); }

    bool operator==(const LoweredTileStep&) const = default;
};

struct LoweredTileProgram {
    u16 tile = 0;
    std::vector<LoweredTileStep> steps;  // in execution order
    bool operator==(const LoweredTileProgram&) const = default;
};

}  // namespace vuq::compiler
