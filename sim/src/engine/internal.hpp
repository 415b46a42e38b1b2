#pragma once

// The engine's state: tiles, synchronisation rings, the epoch and host
// engines. Shared by the interpreter (engine.cpp), the exchange fabric
// (fabric.cpp) and the host exchange engine (host.cpp).

#include <atomic>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "engine/pool.hpp"
#include "engine/sram.hpp"
#include "vuq/sim/decode.hpp"
#include "vuq/sim/engine.hpp"

namespace vuq::sim::detail {

// Cycle constants.
inline constexpr u64 kSyncLatency = 16;
inline constexpr u64 kHostPointLatency = 2048;
inline constexpr u64 kHostReadLatency = 768;
inline constexpr i64 kWriteDelay = 52;

inline constexpr u32 kMuxClosed = 1600;
inline constexpr u32 kHostPortBegin = 1536;
inline constexpr u32 kHostPortEnd = 1600;
inline constexpr u32 kWindowBegin = 0x50000;
inline constexpr u32 kWindowEnd = 0x58000;
inline constexpr u32 kHostWindowEnd = 0x54000;
inline constexpr u32 kInterleavedBegin = 0x80000;
inline constexpr u32 kInterleavedEnd = 0x88000;

// Special registers.
inline constexpr u32 kSpecialPc = 0x00;
inline constexpr u32 kSpecialStatus = 0x01;
inline constexpr u32 kSpecialCycleLow = 0x60;
inline constexpr u32 kSpecialCycleHigh = 0x61;
inline constexpr u32 kSpecialTile = 0x62;
inline constexpr u32 kSpecialContext = 0x63;
inline constexpr u32 kSpecialDebugData = 0x70;
inline constexpr u32 kSpecialImux = 0xA0;
inline constexpr u32 kSpecialExstat = 0xA4;
inline constexpr u32 kSpecialHrc = 0xA6;
inline constexpr u32 kSpecialExcnt = 0xA7;

// EXSTAT bits set when a check attributed to the tile fails.
inline constexpr u32 kExstatFabric = 1;
inline constexpr u32 kExstatHost = 2;

// Ring sizes: how far tiles may run ahead of the completed generations and
// host points.
inline constexpr u64 kGenerationRing = 256;
inline constexpr u64 kPointRing = 1 << 16;

inline u32 host_port(u32 tile) {
    return kHostPortBegin + (tile & 0x3D);
}

enum class Wait : u8 {
    None,
    Barrier,    // sync 3 at generation `wait_at`
    HostPoint,  // sync 7 / 15 at point `wait_at`
    Drain,      // sync 0
    EpochEnd,   // participant paused at its region end, epoch `wait_at`
    RingFull,   // re-executes its sync word when the rings move on
    Hung,       // held by a fault hook, for good
};

struct Context {
    std::array<u32, 16> m{};
    u32 pc = 0;
    u8 state = kStateInactive;
    u8 exception = 0;
    u8 trap_code = 0;
    bool faulted = false;
    std::optional<std::array<u32, 16>> shadow;

    u32 status() const { return u32{state} | u32{exception} << 4 | u32{trap_code} << 8; }
};

struct SendRecord {
    i64 start;  // epoch cycle of word 0
    u32 count;
    u32 word;  // word address of word 0
    u32 direction;
};

struct MuxRecord {
    i64 cycle;
    u32 value;
};

struct PicRecord {
    i64 cycle;
    u32 word;
};

// What a tile did in the timed region of one epoch.
struct EpochLog {
    bool participant = false;
    u32 imux_at_start = kMuxClosed;
    i64 end = 0;
    std::vector<SendRecord> sends;
    std::vector<MuxRecord> xpics;
    std::vector<PicRecord> pics;

    void clear() {
        participant = false;
        end = 0;
        sends.clear();
        xpics.clear();
        pics.clear();
    }
};

struct HostWrite {
    u64 offset;
    u32 word;
    u32 source;
};

struct HostRange {
    u64 begin;
    u64 end;
    bool write;
};

// A tile's host traffic in one host interval.
struct HostRecord {
    u64 interval = 0;
    std::vector<u32> requested;  // targets named by its requests
    u32 packets = 0;
    bool transfer_open = false;  // host-to-tile packets without the last one
    std::vector<HostWrite> writes;
    std::vector<HostRange> ranges;
    bool refused = false;
};

struct HostStream {
    enum class State : u8 { Idle, Request, Header, Payload } state = State::Idle;
    u32 word0 = 0;
    u32 remaining = 0;
    u64 offset = 0;
};

struct PendingCheck {
    CheckKind kind;
    std::optional<u64> interval;
    u64 cycle;
    std::string message;
};

struct Tile {
    u32 id = 0;
    Sram sram;
    std::array<Context, kContextCount> ctx{};
    bool started = false;
    bool bootloader = false;

    u64 cycle = 0;
    Wait wait = Wait::None;
    u64 wait_at = 0;
    u64 g = 0;  // internal barrier contributions made
    u64 h = 0;  // host points arrived at or passed

    u32 imux = kMuxClosed;
    std::optional<u32> rp;
    u32 sp = 0;
    i64 hrc = 0;
    u32 exstat = 0;
    u32 excnt = 0;
    u32 debug_data = 0;

    // Timed region of the epoch of generation `region_epoch`.
    bool in_region = false;
    u64 region_epoch = 0;
    u64 region_base = 0;
    EpochLog log;

    // Host exchange.
    bool request_pending = false;
    HostStream stream;
    u64 port_free = 0;
    u64 last_delivery = 0;
    bool delivered = false;
    std::deque<HostRecord> host_records;

    // Fault hooks.
    bool withhold_points = false;
    bool no_completion_trap = false;
    std::optional<u32> completion_value;
    bool has_last_store = false;
    u32 last_store_address = 0;
    u32 last_store_old = 0;

    // Per round: instructions executed, records to merge.
    u64 executed = 0;
    std::vector<FaultRecord> new_faults;
    std::vector<PendingCheck> new_checks;

    bool runnable() const { return started && ctx[0].state == kStateRunning && wait == Wait::None; }
};

struct SyncSlot {
    std::atomic<u64> max_cycle{0};
    std::atomic<u32> count{0};
};

// Host point arrivals made on one worker during a round, merged into the
// points by the coordinator after it (no shared counters while tiles run).
struct Arrivals {
    std::vector<u32> count = std::vector<u32>(kPointRing, 0);
    std::vector<u64> max_cycle = std::vector<u64>(kPointRing, 0);
    u64 lo = std::numeric_limits<u64>::max();
    u64 hi = 0;

    void add(u64 point, u64 cycle) {
        const usize i = point % kPointRing;
        ++count[i];
        max_cycle[i] = std::max(max_cycle[i], cycle);
        lo = std::min(lo, point);
        hi = std::max(hi, point);
    }
};

struct PendingEpoch {
    u64 generation;
    u64 release;
    std::vector<u32> tiles;  // released at the generation
};

struct Machine {
    explicit Machine(EngineOptions o);

    EngineOptions options;
    std::vector<Tile> tiles;
    Pool pool;
    HostMemory* host = nullptr;
    std::mutex host_mutex;  // host reads, host-active lists, point waiters

    u32 started_count = 0;
    u64 generations_completed = 0;
    u64 points_completed = 0;
    u64 clock = 0;
    std::vector<SyncSlot> generations;
    std::vector<SyncSlot> points;
    std::vector<Arrivals> arrivals;  // by worker
    // By host point: the tiles waiting at it, the tiles with host traffic in
    // its interval (looked up by key only).
    std::unordered_map<u64, std::vector<u32>> point_waiters;
    std::unordered_map<u64, std::vector<u32>> point_host_active;
    std::vector<u64> generation_release;  // by generation, for the epochs
    std::vector<PendingEpoch> pending_epochs;
    std::atomic<u32> ring_full{0};
    std::vector<u32> ready;  // tiles that may have become runnable

    std::vector<FaultRecord> faults;
    std::vector<CheckFailure> checks;

    void reset(u32 fill);

    // Interpreter (engine.cpp).
    void execute(Tile& t, u64 limit);
    void skip_follower_phases(Tile& t, Arrivals& arrived, u64 limit);
    void fault(Tile& t, u8 exception, std::string reason, u32 word);
    // `fault` with its reason formatted here rather than in the caller, whose
    // frame stays small.
    template <typename... Args>
    void fault_formatted(Tile& t, u8 exception, u32 word, fmt::format_string<Args...> reason,
                         Args&&... args) {
        fault(t, exception, fmt::format(reason, std::forward<Args>(args)...), word);
    }
    void end_region(Tile& t);
    void contribute(SyncSlot& slot, u64 cycle);
    void merge_arrivals();

    // Coordinator (engine.cpp).
    RunResult run_to_quiescence(u64& budget);
    bool complete_generations();
    bool resolve_epochs();
    bool complete_host_point();
    void release(Tile& t, u64 cycle);
    // The tile's supervisor stops arriving at host points, from the pending one on.
    void withhold(Tile& t);
    void wake_ring_full();
    // Moves a tile's new faults and checks into the records, logging each.
    void flush(Tile& t);
    void push_check(CheckFailure failure);
    // A check failure found by the coordinator; in strict mode it also faults
    // the tile.
    void record_check(u32 tile, CheckKind kind, std::optional<u64> epoch,
                      std::optional<u64> interval, u64 cycle, std::string message);

    // Exchange fabric (fabric.cpp).
    void resolve_epoch(const PendingEpoch& epoch);
    void log_participants(u64 k, const std::vector<u32>& participants) const;

    // Host exchange engine (host.cpp).
    void host_send(Tile& t, u32 word_address, u32 count);
    void host_word(Tile& t, u32 word, u32 source, u64 cycle);
    void host_deliver(Tile& t, u32 word0, u32 word1, u64 cycle);
    HostRecord& host_record(Tile& t);
    // A tile's own check failure found while it runs; in strict mode it faults.
    void tile_check(Tile& t, CheckKind kind, u64 cycle, std::string message);
    void close_host_interval(u64 point, u64 release_cycle);
};

// Block multiply and copy (amp.cpp).
struct AmpShape {
    u32 rows;
    u32 inner;
    u32 columns;
};
std::optional<AmpShape> amp_shape(u32 value);
// C (rows x columns, AmpC16) = [C +] A (AmpA8) x B (AmpB8x16), f32, ascending inner order.
void amp_multiply(const AmpShape& shape, const float* a, const float* b, float* c, bool accumulate);

}  // namespace vuq::sim::detail
