#pragma once

// The compiled graph: phases in time order, the tile-memory allocations they
// read and write, and the number of logical tiles. A phase's position in
// `Schedule::phases` is its phase index, the time axis of every lifetime, of
// per-tile program steps and of profile steps. Every record is a plain value;
// copying a schedule copies everything in it.

#include <algorithm>
#include <compare>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <limits>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "vuq/compiler/error.hpp"
#include "vuq/support/flat_hash.hpp"
#include "vuq/support/types.hpp"

namespace vuq::exchange {
class Topology;
}

namespace vuq::compiler {

struct LoweredExchangePhase;  // exchange_lowering.hpp
struct LoweredTileProgram;    // tile_program.hpp
class AllocationIndex;        // below

struct TensorId {
    u64 value = 0;
    constexpr auto operator<=>(const TensorId&) const = default;
};

// A tensor's copy on one tile: the key of every per-location lookup.
struct TensorLocation {
    TensorId tensor;
    u16 tile = 0;
    bool operator==(const TensorLocation&) const = default;
};

struct TensorLocationHash {
    usize operator()(const TensorLocation& location) const {
        return std::hash<u64>{}(location.tensor.value * 0x1'0001 + location.tile);
    }
};

struct OpId {
    u64 value = 0;
    constexpr auto operator<=>(const OpId&) const = default;
};

// The upper bound of a lifetime that lasts to the end of the run.
inline constexpr u64 whole_run = std::numeric_limits<u64>::max();

// One tile-to-tile copy of `bytes` bytes of a tensor in an exchange phase.
struct Transfer {
    u16 source_tile = 0;
    u16 destination_tile = 0;
    TensorId tensor;
    u32 bytes = 0;
    bool operator==(const Transfer&) const = default;
};

// Names a kernel variant; the entry symbol is "vuq_stack_" + operation.
struct SpecializationKey {
    std::string operation;
    std::vector<u64> shape;
    u8 worker_count = 0;
    std::string role;
    u32 alignment = 0;
    bool operator==(const SpecializationKey&) const = default;
};

// Named text values of a kernel launch: an ordered map from text to text, read
// as a const std::map<std::string, std::string> is, with a map's lifetimes: a
// reference or iterator (end() aside) stays valid across a move of the
// metadata, as into a growing vector of commands.
//
// A large schedule has millions of launches, the lowered copy of each launch
// carries its metadata again, and only profiling reads it. So the GEMM
// planner's metadata keeps just the numbers its entries are made of, and a
// value is written out only when read, each distinct entry once per process:
// the numbers repeat across launches, and profiling reads a launch's label
// once or twice. An iterator's key() reads the key alone and writes nothing.
// Any other metadata keeps a map.
//
// A read of a planner metadata's value may allocate, and so throw
// std::bad_alloc. Reading from several threads at once is safe; setting an
// entry is not.
class KernelMetadata {
  public:
    using key_type = std::string;
    using mapped_type = std::string;
    using value_type = std::pair<const std::string, std::string>;
    using reference = const value_type&;
    using Map = std::map<std::string, std::string>;

    // The planner's kinds of launch. Each has an entry for some of the
    // numbers below, under the number's name, and a label:
    // - weight expansion: "bytes", "inner_block", "wave"; the label "expand
    //   FP8 weights to FP16";
    // - a multiply step: all but `row_offset`, and `bytes` as "output_bytes";
    //   the label "GEMM block (row, column) inner block k";
    // - the copy of an evacuated chunk, `row_offset` rows into its output
    //   block: "bytes", "output_block_column", "output_block_row",
    //   "row_start", "rows", "wave"; the label "store GEMM block (row, column)
    //   rows offset..offset + rows".
    // Numbers of no entry are ignored: they take no part in the entries, nor
    // in comparisons.
    enum class GemmLaunch : u8 { expansion = 1, multiply, copy };
    struct GemmNumbers {
        u16 output_block_row = 0;
        u16 output_block_column = 0;
        u16 row_start = 0;
        u16 row_offset = 0;
        u16 rows = 0;
        u16 block_dimension = 0;
        u16 inner_block_dimension = 0;
        u32 inner_block = 0;
        u32 bytes = 0;
        u32 wave = 0;
        bool operator==(const GemmNumbers&) const = default;
    };

  private:
    struct Row;  // an entry of a kind: its key and how to write its value
    using Stored = std::map<std::string, std::string, std::less<>>;

  public:
    // Walks the entries in key order. Over planner metadata it keeps its own
    // copy of the numbers and never refers to the metadata it came from. An
    // iterator that has walked past its last entry equals every end(), so
    // one taken before operator[] ends at the new end() too.
    class const_iterator {
      public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = KernelMetadata::value_type;
        using difference_type = std::ptrdiff_t;
        using reference = const value_type&;

        const_iterator() = default;
        reference operator*() const;
        const value_type* operator->() const { return &**this; }
        // The key of the entry, without writing out its value: for loops
        // that choose entries by key.
        std::string_view key() const noexcept;
        const_iterator& operator++();
        const_iterator operator++(int) {
            const_iterator before = *this;
            ++*this;
            return before;
        }
        bool operator==(const const_iterator& other) const {
            if (at_end() || other.at_end())
                return at_end() && other.at_end();
            return row_ == other.row_ && entry_ == other.entry_;
        }

      private:
        friend class KernelMetadata;
        const_iterator(Stored::const_iterator entry, Stored::const_iterator last)
            : entry_(entry), last_entry_(last) {}
        const_iterator(const Row* const* row, const Row* const* last, const GemmNumbers& numbers)
            : row_(row), last_row_(last), numbers_(numbers) {}
        bool at_end() const { return row_ == last_row_ && entry_ == last_entry_; }

        // Over planner metadata, the rows left; over a map, equal.
        const Row* const* row_ = nullptr;
        const Row* const* last_row_ = nullptr;
        GemmNumbers numbers_;
        // Over a map, the entries left; over planner metadata, equal.
        Stored::const_iterator entry_;
        Stored::const_iterator last_entry_;
    };
    using iterator = const_iterator;

    KernelMetadata() = default;
    KernelMetadata(const Map& entries);
    // Of equal keys the first is kept, as in a map.
    KernelMetadata(std::initializer_list<value_type> entries) : KernelMetadata(Map(entries)) {}
    KernelMetadata(GemmLaunch launch, const GemmNumbers& numbers)
        : numbers_(numbers), launch_(launch) {}
    KernelMetadata(const KernelMetadata& other);
    KernelMetadata(KernelMetadata&&) noexcept = default;
    KernelMetadata& operator=(const KernelMetadata& other) { return *this = KernelMetadata(other); }
    KernelMetadata& operator=(KernelMetadata&&) noexcept = default;

    const_iterator begin() const;
    const_iterator end() const;
    usize size() const;
    bool empty() const { return size() == 0; }
    const_iterator find(std::string_view key) const;
    bool contains(std::string_view key) const { return find(key) != end(); }
    // Throws std::out_of_range for a missing key, as a map does.
    const std::string& at(std::string_view key) const;

    // The entry to change, added empty when missing, as in a map: the other
    // entries and what was read of them stay as they are. Planner metadata
    // first writes its entries into a map of its own; texts and iterators read
    // from it before keep showing the entries as they were, and such an
    // iterator walks those and then equals end().
    std::string& operator[](std::string_view key);

    // Equal exactly when the entries are.
    bool operator==(const KernelMetadata& other) const;

  private:
    // The rows of this metadata's kind; none with a map.
    std::span<const Row* const> rows() const;

    std::unique_ptr<Stored> map_;  // for metadata that is not the planner's
    GemmNumbers numbers_;
    GemmLaunch launch_{};
};

// A kernel launch on one tile.
struct KernelCommand {
    u16 tile = 0;
    TensorId output;
    std::vector<TensorId> inputs;
    std::vector<u32> arguments;
    SpecializationKey specialization;
    KernelMetadata metadata;
    bool operator==(const KernelCommand&) const = default;
};

struct Phase {
    struct Exchange {
        std::vector<Transfer> transfers;
        bool operator==(const Exchange&) const = default;
    };
    struct Compute {
        OpId op;
        std::vector<KernelCommand> commands;
        bool operator==(const Compute&) const = default;
    };

    std::variant<Exchange, Compute> value;

    // The payload of that variant, or null for the other one.
    const Exchange* exchange() const { return std::get_if<Exchange>(&value); }
    const Compute* compute() const { return std::get_if<Compute>(&value); }

    bool operator==(const Phase&) const = default;
};

// Home: the tensor's own location on a tile. ExchangeStaging: a copy that the
// transfers of exchange phase `phase` fill.
class AllocationKind {
  public:
    static constexpr AllocationKind home() { return AllocationKind(false, 0); }
    static constexpr AllocationKind exchange_staging(u64 phase) {
        return AllocationKind(true, phase);
    }

    constexpr bool is_home() const { return !staging_; }
    constexpr bool is_exchange_staging() const { return staging_; }
    // The filling exchange phase of an ExchangeStaging kind; 0 for Home.
    constexpr u64 phase() const { return phase_; }

    constexpr bool operator==(const AllocationKind&) const = default;

  private:
    constexpr AllocationKind(bool staging, u64 phase) : staging_(staging), phase_(phase) {}
    bool staging_;
    u64 phase_;
};

// A region of one tile's memory holding a tensor. A compute phase p reads a
// staged copy when live_from < p <= live_until (the filling exchange itself is
// excluded); an exchange phase p may send from a staged copy made by an earlier
// exchange phase when live_from <= p < live_until.
struct Allocation {
    TensorId tensor;
    u16 tile = 0;
    u32 address = 0;
    u32 size = 0;
    u64 live_from = 0;
    u64 live_until = whole_run;
    AllocationKind kind = AllocationKind::home();
    bool operator==(const Allocation&) const = default;
};

enum class Sharding : u8 { Replicated = 0, Rows = 1, Columns = 2, Heads = 3 };

// Kept so that a schedule's `layouts` has a type; nothing fills or reads it.
struct Layout {
    TensorId tensor;
    std::vector<u16> tiles;
    Sharding sharding = Sharding::Replicated;
    u32 alignment = 0;
    bool operator==(const Layout&) const = default;
};

struct Schedule {
    std::vector<Layout> layouts;
    std::vector<Phase> phases;
    // In the order the planner appended them: the tie-break of every lookup.
    std::vector<Allocation> allocations;
    u16 tile_count = 0;
    std::map<u16, u32> peak_sram;
    bool operator==(const Schedule&) const = default;

    // One entry per exchange phase, in schedule order (exchange_lowering.hpp).
    Result<std::vector<LoweredExchangePhase>> lower_exchanges(
        const exchange::Topology& topology) const;
    // The same with an index of this schedule's allocations made by the caller.
    Result<std::vector<LoweredExchangePhase>> lower_exchanges(const exchange::Topology& topology,
                                                              const AllocationIndex& index) const;
    // One program per logical tile, in tile order (tile_program.hpp).
    Result<std::vector<LoweredTileProgram>> lower_tile_programs(
        const exchange::Topology& topology) const;
};

// The (tensor, tile) lookup of a schedule's allocations, in schedule order. It
// refers to the allocations and must not outlive them. One hashed lookup by
// tensor finds that tensor's allocations, kept by tile in one flat list; a
// schedule has far fewer tensors than (tensor, tile) pairs.
class AllocationIndex {
  public:
    explicit AllocationIndex(std::span<const Allocation> allocations);
    // An index of a temporary list would dangle at once.
    explicit AllocationIndex(std::vector<Allocation>&&) = delete;
    AllocationIndex(const AllocationIndex&) = delete;
    AllocationIndex& operator=(const AllocationIndex&) = delete;

    // The allocations of (tensor, tile) in schedule order; empty when none.
    std::span<const Allocation* const> at(TensorId tensor, u16 tile) const;

    // All allocations of a tensor, by ascending tile and within a tile in
    // schedule order, with the tile of each: for walking many tiles of one
    // tensor with one lookup.
    struct TensorAllocations {
        std::span<const u16> tiles;
        std::span<const Allocation* const> allocations;
    };
    TensorAllocations of_tensor(TensorId tensor) const;
    // The first Home allocation's address, whatever its lifetime.
    Result<u32> home_address(TensorId tensor, u16 tile) const;
    // The first staged copy readable by compute phase `phase`, else the Home
    // allocation.
    Result<u32> compute_input_address(TensorId tensor, u16 tile, u64 phase) const;

  private:
    struct Range {
        usize begin = 0;
        usize count = 0;
    };
    // Each tensor's stretch of `allocations_` and `tiles_`.
    FlatHashMap<u64, Range> by_tensor_;
    // Grouped by tensor; within a tensor by tile, then in schedule order.
    std::vector<const Allocation*> allocations_;
    std::vector<u16> tiles_;  // the tile of each
};

}  // namespace vuq::compiler

template <>
struct std::hash<vuq::compiler::TensorId> {
    vuq::usize operator()(vuq::compiler::TensorId id) const {
        return std::hash<vuq::u64>{}(id.value);
    }
};

template <>
struct fmt::formatter<vuq::compiler::TensorId> : fmt::formatter<vuq::u64> {
    auto format(vuq::compiler::TensorId id, format_context& ctx) const {
        return fmt::formatter<vuq::u64>::format(id.value, ctx);
    }
};

template <>
struct fmt::formatter<vuq::compiler::OpId> : fmt::formatter<vuq::u64> {
    auto format(vuq::compiler::OpId id, format_context& ctx) const {
        return fmt::formatter<vuq::u64>::format(id.value, ctx);
    }
};
