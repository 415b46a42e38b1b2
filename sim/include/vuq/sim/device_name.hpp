#pragma once

// The simulated card's device names: "sim:" [card] ["?" option *("&" option)].
//
//   card    = 1*(ALPHA / DIGIT / "-" / "_")      ; empty means "vuq0"
//   option  = "fault=" NAME [":" ARG]... ["@" OPEN]   ; repeatable
//           / "latency=" ("default" / "zero")
//           / "strict=" ("0" / "1")
//           / "sram=" ("pattern" / "zero")
//           / "threads=" 1*DIGIT                   ; tile engine threads, 0: all cores
//
// A fault's arguments are decimal numbers, hexadecimal numbers after "0x",
// errno names (EIO) where the fault takes an errno, and an optional last
// "once" (the default) or "always". "@OPEN" limits the fault to the OPEN-th
// open of the card in the process (1 is the first).

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vuq/support/types.hpp"

namespace vuq::sim {

enum class FaultKind : u8 {
    Open,              // open:E                      the open fails with errno E
    Map,               // map:E                       the window mapping fails with errno E
    Ioctl,             // ioctl:REQ:E[:N][:RET]       the N-th ioctl REQ since open returns RET
    MailboxReply,      // mailbox-reply:W             the reset reply's first word is W
    MarkStuck,         // mark-stuck:REG:V            REG reads V after the host stores 0
    MarkUpper,         // mark-upper:REG:V            REG reads with V in its upper half
    AutoloaderStuck,   // autoloader-stuck:1|2        that autoloader command stays busy
    BatchStuck,        // batch-stuck:B               bootloader batch B is not served
    Gs1Raise,          // gs1-raise:V                 GS1 := V before the sentinel's wait
    SentinelStuck,     // sentinel-stuck              the execute sentinel is not served
    InitialSyncStuck,  // initial-sync-stuck          the final mark is never consumed
    Gs2Stuck,          // gs2-stuck:K                 GS2 consumption K never happens
    Gs2Raise,          // gs2-raise:K:V               GS2 := V after consumption K is seen
    Gs2Auto,           // gs2-auto                    GS2 marks nobody waits for are consumed
    NoTrap,            // no-trap[:T]                 tile T's supervisor never completes
    CompletionWord,    // completion-word:V[:T]       tile T completes with V in its word
    TrapAt,            // trap-at:K[:T]               tile T traps at consumption K, no store
    TdiBusy,           // tdi-busy:T                  TDI on tile T stays busy
    TdiStatus,         // tdi-status:T:C              TDI on tile T fails with code C
    StopNever,         // stop-never:T:C              context C of T ignores its run-break bit
    Running,           // running:T:C                 context C of T reads state 1
    WorkerException,   // worker-exception:T:C:CODE:K worker C of T faults at consumption K
    D2hFlip,      // d2h-flip:T:ADDR:MASK        a tile-to-host word of T reaches the host XORed
    D2hDrop,      // d2h-drop:T                  tile-to-host payloads of T are dropped
    H2dFlip,      // h2d-flip:OFFSET:MASK        the host word at OFFSET reaches the tile XORed
    SramFlip,     // sram-flip:T:ADDR:MASK:K     SRAM word ADDR of T XORed at consumption K
    TdiDataFlip,  // tdi-data-flip:T:ADDR:MASK   debug reads of T at ADDR XORed
};

// One armed fault. Each kind reads the fields its definition names; the rest
// stay at their defaults.
struct Fault {
    FaultKind kind = FaultKind::Open;
    int error = 0;            // errno (Open, Map, Ioctl)
    u64 request = 0;          // ioctl request (Ioctl)
    u32 nth = 1;              // which matching ioctl since open, from 1 (Ioctl)
    int result = -1;          // what the ioctl returns (Ioctl)
    u32 reg = 0;              // register offset (MarkStuck, MarkUpper)
    u32 value = 0;            // mark, word or failure code
    u32 tile = 0;             // physical tile
    u32 context = 0;          // context number
    u32 address = 0;          // tile address or host offset (H2dFlip)
    u32 mask = 0;             // XOR mask
    i64 count = 0;            // command, batch or GS2 consumption number
    bool always = false;      // fire at every trigger, not only the first
    std::optional<u32> open;  // only during the N-th open of the card (from 1)

    bool operator==(const Fault&) const = default;
};

enum class Latency : u8 { Default, Zero };
enum class SramFill : u8 { Pattern, Zero };

// Options of one open.
struct CardOptions {
    std::vector<Fault> faults;
    Latency latency = Latency::Default;
    bool strict = true;
    SramFill sram = SramFill::Pattern;
    // Worker threads of the tile engine; 0 means one per core. Results never
    // depend on it.
    u32 threads = 0;

    bool operator==(const CardOptions&) const = default;
};

struct DeviceName {
    std::string card;  // "vuq0" when the name gives none
    CardOptions options;
};

// Whether `path` is a simulated card's name at all (starts with "sim:").
bool is_sim_path(std::string_view path);

// Reads a "sim:" device name; the error says what is wrong with it.
std::expected<DeviceName, std::string> parse_device_name(std::string_view path);

// Reads one fault definition (the text after "fault=").
std::expected<Fault, std::string> parse_fault(std::string_view definition);

}  // namespace vuq::sim
