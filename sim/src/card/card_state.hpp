#pragma once

// The card shell's state, shared by the files that implement its parts
// (registers, ioctls, autoloader, HSP marks, bootloader service, debug block,
// host memory).

#include <array>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "vuq/sim/card.hpp"
#include "vuq/sim/engine.hpp"

namespace vuq::sim {

inline constexpr u32 kRegisterWords = kWindowBytes / 4;
inline constexpr u32 kAutoloaderControl = 0x2068;
inline constexpr u32 kAutoloaderDescriptor = 0x206C;
inline constexpr u32 kAutoloaderData = 0x2070;
inline constexpr u32 kCcsr = 0x2000;
inline constexpr u32 kHostAttachControl = 0x3044;
inline constexpr u32 kConfigSignature = 0x1000;
inline constexpr u32 kConfigTiles = 0x1004;
inline constexpr u32 kConfigClock = 0x1008;
inline constexpr u32 kSignature = 0x56514331;
inline constexpr u32 kDebugBase = 0x30000;
inline constexpr u32 kDebugStride = 0x40;
inline constexpr u32 kImageEntry = 0x4c010;
inline constexpr u64 kDefaultClockHz = 1'500'000'000;

// Exchange-buffer control registers 0..15 and their words.
u32 xb_address(u32 instance);
inline constexpr u32 kXbPrimary = 0x2;
inline constexpr u32 kXbSecondary = 0x0020820A;
inline constexpr u32 kXbPark = 0x07FFFFFA;

struct Latencies {
    Nanoseconds autoloader;
    Nanoseconds batch;
    Nanoseconds barrier;
    Nanoseconds tdi;
    Nanoseconds stop;
};
Latencies latencies(Latency latency);

struct ArmedFault {
    Fault fault;
    bool spent = false;

    // Unspent, and armed for every open or for open `open_count`.
    bool applies(u32 open_count) const {
        return !spent && (!fault.open || *fault.open == open_count);
    }
};

// One HSP mark register.
struct Mark {
    u32 value = 0;  // 16 significant bits, or what a fault made it read
    bool token = false;
    std::optional<Nanoseconds> clear_at;  // of the value last stored
};

struct PendingStop {
    u32 tile = 0;
    u32 context = 0;
    Nanoseconds at{};
};

inline constexpr usize kAutoloaderStreamWords = 1024;

struct Autoloader {
    // Room for the longest stream from the start, so that streaming a word
    // needs no memory.
    std::vector<u32> stream = [] {
        std::vector<u32> words;
        words.reserve(kAutoloaderStreamWords);
        return words;
    }();
    std::vector<u8> image;  // the staged image (LOAD)
    u32 kib = 0;
    u32 commands = 0;  // commands since reset, for the stuck fault
    Nanoseconds busy_until{};
    bool stuck = false;
    bool error = false;
};

// Where the load stands.
struct LoadState {
    // Per tile: it has the bootloader (BROADCAST); it got its image.
    std::vector<bool> boot = std::vector<bool>(kTileCount, false);
    std::vector<bool> loaded = std::vector<bool>(kTileCount, false);
    u32 boot_tiles = 0;
    u32 loaded_tiles = 0;
    u64 batches_served = 0;
    bool bootloader_active = false;
    bool started = false;  // the sentinel started the tiles
    bool final_mark_consumed = false;
    bool final_mark_stuck = false;
    u64 sentinel_cycles = 0;  // device time of the run the sentinel started
    std::optional<u32> ccsr_before_guard;
};

struct DebugBlock {
    u32 run_break = 0;
    u32 tdi_status = 0;  // failure code of the last instruction
    Nanoseconds tdi_busy_until{};
    bool tdi_stuck = false;
    std::optional<u32> read_address;  // address of the memory read in flight
    bool read_loaded = false;         // its ld32 word has run
};

// How many times each ioctl request was made since the open, in a table of
// fixed size, so that counting never needs memory: a detach must never fail
// for want of it. Requests past the table's room (only nonsense ones: the
// driver has 11) are each counted as made for the first time.
class IoctlCounts {
  public:
    // The calls of `request` made so far.
    u64 of(unsigned long request) const {
        for (const Entry& entry : entries_) {
            if (entry.count != 0 && entry.request == request)
                return entry.count;
        }
        return 0;
    }
    void set(unsigned long request, u64 count) {
        Entry* free = nullptr;
        for (Entry& entry : entries_) {
            if (entry.count != 0 && entry.request == request) {
                entry.count = count;
                return;
            }
            if (entry.count == 0 && free == nullptr)
                free = &entry;
        }
        if (free != nullptr)
            *free = {request, count};
    }
    void clear() { entries_ = {}; }

  private:
    struct Entry {
        unsigned long request = 0;
        u64 count = 0;  // 0: a free entry
    };
    std::array<Entry, 32> entries_{};
};

struct Card::State {
    State(std::string card_name, Nanoseconds (*clock_function)());

    std::string name;
    Nanoseconds (*clock)();
    Nanoseconds now() const { return clock(); }

    CardOptions options;  // of the current or last open; the defaults before the first
    std::vector<ArmedFault> faults;
    u32 open_count = 0;

    HspPolicy policy = HspPolicy::Tiles;
    std::function<void(Card&, const HspConsumption&)> hook;

    mutable std::mutex journal_mutex;
    std::vector<JournalEntry> journal;

    // Kernel-driver model of the open descriptor.
    bool open = false;
    bool vuq_attached = false;
    bool monitoring = false;
    u32 ioctl_step = 0;  // position in the reset sequence, for the order check
    IoctlCounts ioctl_counts;
    std::map<u32, Attachment> attachments;
    u64 attachment_generation = 0;  // changes with every change of the table
    bool detach_all_seen = false;
    std::optional<u32> first_attached_after_detach_all;

    std::vector<u32> registers = std::vector<u32>(kRegisterWords, 0);
    Autoloader autoloader;
    Mark gs1;
    Mark gs2;
    std::optional<u32> raise_gs1_at_next_access;  // gs1-raise
    std::optional<u32> raise_gs2_at_next_access;  // gs2-raise
    u64 gs2_consumptions = 0;
    std::optional<u64> gs2_stuck_at;         // a consumption that never happens
    std::optional<u64> gs1_posted_at_point;  // host points completed when a later GS1 mark came
    bool startup_mark_seen = false;
    std::atomic<bool> serving_host = false;  // host memory may be read (after consumption 1)
    LoadState load;
    std::vector<DebugBlock> debug = std::vector<DebugBlock>(kTileCount);
    std::vector<PendingStop> pending_stops;

    std::unique_ptr<HostMemory> host_memory;
    EngineOptions engine_options;
    std::unique_ptr<Engine> engine;

    // --- helpers shared by the parts ---
    bool strict() const { return options.strict; }
    Latencies latency() const { return latencies(options.latency); }
    void record(JournalCode code, std::string message);
    usize journal_size() const;
    // Drops the entries recorded after the first `size`.
    void truncate_journal(usize size);
    // The first armed fault of `kind` that `matches` accepts; marks it spent
    // unless it fires always.
    std::optional<Fault> fire(FaultKind kind,
                              const std::function<bool(const Fault&)>& matches = {});
    // Whether an unspent fault of `kind` that `matches` accepts is armed (it is
    // not marked spent).
    std::optional<Fault> armed(FaultKind kind,
                               const std::function<bool(const Fault&)>& matches = {}) const;
    // Fires every armed fault that `matches` accepts, in the order they were
    // armed: marks it spent unless it fires always, then `act`s on it.
    template <typename Matches, typename Act>
    void fire_each(Matches matches, Act act) {
        for (ArmedFault& armed : faults) {
            if (!armed.applies(open_count) || !matches(armed.fault))
                continue;
            armed.spent = !armed.fault.always;
            act(armed.fault);
        }
    }
    // The engine options that the card's options ask for.
    EngineOptions wanted_engine_options() const;
    Engine& tiles();
    Nanoseconds device_time(u64 cycles) const;

    void icu_reset();
    void apply_due();

    // Registers.
    u32 read_register(u32 offset);
    void write_register(Card& card, u32 offset, u32 value);

    // Autoloader.
    void autoloader_control(u32 value);
    u32 autoloader_status() const;

    // HSP marks.
    Mark& mark(u32 reg) { return reg == kGs1 ? gs1 : gs2; }
    void store_mark(Card& card, u32 reg, u32 value);
    u32 load_mark(u32 reg);
    void consume(Mark& mark, Nanoseconds answer);
    void offer_gs1(Card& card);
    void offer_gs2(Card& card);
    void retry_tokens(Card& card);
    void consume_auto(Card& card, u32 reg);
    void after_run(const RunResult& result, std::string_view what);
    void try_final_mark();
    void complete_gs2(Card& card, u64 cycles);
    // Whether GS2 consumption `number` never happens: held before, or now by
    // a gs2-stuck fault.
    bool gs2_held(u64 number);
    void gs2_consumed_faults(u64 number);

    // Bootloader service: a GS1 token while the bootloader is active.
    void serve_bootloader();
    bool guard_parked(std::string_view moment);
    // Whether exchange-buffer controls 0..7 are primary and 8..15 `upper`;
    // the first that is not is journalled (J7).
    bool xb_controls_are(u32 upper, std::string_view moment);

    // Debug block.
    u32 load_debug(u32 tile, u32 reg);
    void store_debug(Card& card, u32 tile, u32 reg, u32 value);
    u32 context_states(u32 tile);
    void execute_tdi(u32 tile, u32 word);
    void resume(Card& card, u32 tile, u32 bits);

    // ioctls.
    IoctlResult ioctl(unsigned long request, u64 argument);
    IoctlResult serve(unsigned long request, u64 argument);
    int attach_buffer(u64 argument);
    void check_ioctl_order(unsigned long request);

    // Host memory of attachments: the bytes of `attachment[index]` at
    // [offset, offset + length), or nothing when outside a live attachment.
    u8* host_bytes(u32 index, u64 offset, u64 length);
};

std::unique_ptr<HostMemory> make_host_memory(Card::State& state);

}  // namespace vuq::sim
