#pragma once

// The card shell of the simulated vuq21 card: what the host side of the card
// does behind the driver's port. The kernel-driver model (descriptors, ioctls,
// host buffer attachments), the register window (plain storage, autoloader,
// HSP marks, tile debug block), the native bootloader service and the host
// exchange memory of the tile engine.
//
// The card is synchronous: a register access that hands the card work does it
// at once, and only its visible answer (a cleared mark, a busy bit going low)
// is time-stamped on the port's virtual clock. Nothing waits on the wall clock,
// so a card that never answers makes the host's waits expire after a few
// thousand polls instead of seconds. sim/docs/host-interface.md describes it.

#include <sys/types.h>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vuq/sim/device_name.hpp"
#include "vuq/support/types.hpp"

namespace vuq::sim {

class Engine;
class HostMemory;
struct EngineOptions;

using Nanoseconds = std::chrono::nanoseconds;

inline constexpr usize kWindowBytes = 0x80000;
inline constexpr u32 kGs1 = 0x302C;
inline constexpr u32 kGs2 = 0x3030;

// Protocol violations the card detects itself; a correct run records none.
enum class JournalCode : u8 {
    J1 = 1,  // ioctl out of order, unknown mailbox request, reset while monitoring
    J2,      // autoloader command or stream malformed (the autoloader stays busy)
    J3,      // a host mark stored over an unconsumed one
    J4,      // card not configured
    J5,      // transport or frame rule broken (batch or sentinel not served)
    J6,      // host packet refused (index, bounds, phase)
    J7,      // exchange-buffer guard state wrong
    J8,      // host attach control or command word wrong
    J9,      // read-only or absent debug register written, bad resume
    J10,     // host buffers still attached at close
    J11,     // device work budget exhausted
};

struct JournalEntry {
    JournalCode code{};
    std::string message;
};

// "J1" .. "J11".
std::string journal_code_name(JournalCode code);

struct Attachment {
    u32 index = 0;
    u64 address = 0;
    u32 size = 0;
    bool operator==(const Attachment&) const = default;
};

// Who consumes the host marks once nothing is being loaded.
enum class HspPolicy : u8 {
    Tiles,  // the tile engine's barriers and host points
    Auto,   // the card itself, after the answer latency (driver tests without tiles)
};

// One consumption under the auto policy, given to the test's hook.
struct HspConsumption {
    u32 reg = 0;     // kGs1 or kGs2
    u32 mark = 0;    // the value the host wrote
    u64 number = 0;  // GS2: the consumption count k (0 for the start acknowledgement)
};

// What an ioctl returns: 0, or a failing result with its errno.
struct IoctlResult {
    int result = 0;
    int error = 0;
};

class Card {
  public:
    Card(std::string name, Nanoseconds (*clock)());
    ~Card();
    Card(const Card&) = delete;
    Card& operator=(const Card&) = delete;

    const std::string& name() const;

    // --- test API ---------------------------------------------------------
    // Options of the current or last open (the defaults before the first);
    // its faults hold only for that open.
    const CardOptions& options() const;
    // The hook runs inside the port call that wrote the mark: it may use this
    // card, but not the port (`CardPort`), whose call is still in progress.
    void set_hsp_policy(HspPolicy policy,
                        std::function<void(Card&, const HspConsumption&)> hook = {});

    std::vector<JournalEntry> journal() const;
    void clear_journal();
    // Live attachments of the open descriptor, by index.
    std::vector<Attachment> attachments() const;
    bool is_open() const;
    u32 opens() const;  // opens of this card in the process

    // The ICU reset, as the mailbox request does it.
    void reset();
    // Register contents without side effects (what plain storage holds).
    u32 peek_register(u32 offset) const;
    // GS2 consumptions since the last reset.
    u64 gs2_consumptions() const;
    u32 context_state(u32 tile, u32 context);
    std::optional<u32> read_sram(u32 tile, u32 address);
    bool write_sram(u32 tile, u32 address, u32 value);
    // The tile engine (made on first use).
    Engine& engine();
    // Options of the tile engine from now on (threads, instruction budget);
    // drops the current engine, so only before a load. The fill word still
    // follows the device name.
    void set_engine_options(const EngineOptions& options);
    // Host memory as the tile engine's host exchange reaches it.
    HostMemory& host_memory();

    // --- the kernel-driver model and the window, for the port -------------
    // 0 or an errno; an open that runs out of memory changes nothing.
    int attach_descriptor(const CardOptions& options);
    // Releases the descriptor, needing no memory, and gives the number of
    // host buffers that were still attached; `report_release` then journals
    // them and logs the close, which needs memory.
    usize release_descriptor();
    void report_release(usize attached);
    IoctlResult ioctl(unsigned long request, u64 argument);
    u32 load(u32 offset);
    void store(u32 offset, u32 value);
    // Applies the answers that have come due by now.
    void tick();
    // An access of the window or an ioctl: due answers, then what a fault
    // raises "at the next access".
    void access();
    // Faults of kind `kind` armed for this open, for the port's own checks.
    std::optional<Fault> take_fault(FaultKind kind);

    struct State;

  private:
    std::unique_ptr<State> state_;
};

// The simulated port: every card of the process, their descriptors and
// windows, and the process-wide virtual clock. Calls follow the Linux
// conventions (-1 or MAP_FAILED and errno on failure). Thread-safe: one call at
// a time.
class CardPort {
  public:
    static CardPort& instance();

    int open(const char* path, int flags);
    int close(int fd);
    void* map(std::size_t length, int prot, int flags, int fd, off_t offset);
    int unmap(void* address, std::size_t length);
    int ioctl(int fd, unsigned long request, u64 argument);
    u32 load32(std::byte* window, u32 offset);
    void store32(std::byte* window, u32 offset, u32 value);
    Nanoseconds now();
    void sleep_for(Nanoseconds duration);

    // The card of this name, made on first use.
    Card& card(std::string_view name);
    // Drops a card that is not open (a test's fresh start); false if open.
    bool forget(std::string_view name);
    usize open_descriptors() const;
    usize mapped_windows() const;

    // The cost of every access on the virtual clock.
    static constexpr Nanoseconds kAccessCost{1000};

    struct State;

  private:
    CardPort();
    ~CardPort();
    std::unique_ptr<State> state_;
};

}  // namespace vuq::sim
