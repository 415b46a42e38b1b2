// The hardware autoloader: a word stream (0x2070) becomes the staged image on
// LOAD, and BROADCAST copies it to the start of tile memory of tiles 0..n-1,
// which then run the bootloader (the card serves its protocol natively). A
// command keeps the busy bit set for a short simulated time so that the host's
// polling loop runs; a malformed command leaves it busy for good.

#include <fmt/format.h>

#include "card_state.hpp"
#include "vuq/support/le.hpp"

namespace vuq::sim {
namespace {

// kBusy is bit 8. On a control write it starts a command, and in the status word it reports that a
// command is still running. kError is bit 31 of the status word.
constexpr u32 kBusy = 1u << 8;
constexpr u32 kError = 1u << 31;
constexpr u32 kLoadBit = 1u << 20;
constexpr u32 kZone = 0x2000000;
constexpr u32 kBroadcastDescriptor = 0x209C000;

}  // namespace

// The card reports busy while a command is stuck, or until its simulated latency has passed. The
// error bit is reported whether or not the card is busy.
u32 Card::State::autoloader_status() const {
    const bool busy = autoloader.stuck || now() < autoloader.busy_until;
    return (busy ? kBusy : 0) | (autoloader.error ? kError : 0);
}

// The written value is kept in the register in every case. A write without the busy bit is not a
// command. Writing exactly 0 clears the stream, the error, the stuck state and the timer.
void Card::State::autoloader_control(u32 value) {
    registers[kAutoloaderControl / 4] = value;
    if ((value & kBusy) == 0) {
        if (value == 0) {
            autoloader.stream.clear();
            autoloader.error = false;
            autoloader.stuck = false;
            autoloader.busy_until = Nanoseconds{0};
        }
        return;
    }
    // Rejected commands are counted too. The first-command configuration check and the
    // AutoloaderStuck fault both match against this count.
    autoloader.commands += 1;
    // Once an error is set, any further command stays busy until a write of 0 clears it.
    if (autoloader.error) {
        autoloader.stuck = true;
        return;
    }
    auto fail = [&](std::string message) {
        record(JournalCode::J2, std::move(message));
        autoloader.error = true;
        autoloader.stuck = true;
    };
    // The configuration checks only journal. The command goes on either way.
    const bool first = autoloader.commands == 1;
    if (first && strict() && registers[kConfigSignature / 4] != kSignature)
        record(JournalCode::J4, "card not configured: no configuration signature");
    else if (first && strict() && registers[kConfigTiles / 4] != kTileCount)
        record(JournalCode::J4, fmt::format("configuration names {} tiles, the card has {}",
                                            registers[kConfigTiles / 4], kTileCount));
    const u32 descriptor = registers[kAutoloaderDescriptor / 4];
    const u32 load_pointer = value & 0x3F;
    if (value & kLoadBit) {
        // For example, descriptor 0x2000C00 gives kib 3. That needs exactly 768 streamed words,
        // and the load pointer must be (767 & 0x3F) = 63.
        const u32 kib = (descriptor >> 10) & 0x7;
        if (descriptor != (kZone | kib << 10) || kib < 1 || kib > 4)
            return fail(fmt::format("LOAD with descriptor 0x{:x}", descriptor));
        // LOAD allows only its own bit, the busy bit and the pointer. The count field in bits
        // 9..19 must be zero.
        if ((value >> 9 & 0x7FF) != 0 || (value & ~(kLoadBit | kBusy | 0x3Fu | 0x7FFu << 9)) != 0)
            return fail(fmt::format("LOAD command 0x{:x} has stray bits", value));
        if (autoloader.stream.size() != 256 * kib)
            return fail(fmt::format("LOAD of {} KiB with {} streamed words", kib,
                                    autoloader.stream.size()));
        if (load_pointer != ((256 * kib - 1) & 0x3F))
            return fail(fmt::format("LOAD with load pointer {}", load_pointer));
        // Each streamed word becomes 4 little-endian bytes, so 1 KiB is 256 words.
        autoloader.image = words_to_le_bytes(autoloader.stream);
        autoloader.kib = kib;
    } else {
        // The count field holds the tile count minus one. A field of 0 means tile 0 alone, and
        // 0x7FF asks for 2048 tiles, which the check below rejects.
        const u32 count = (value >> 9 & 0x7FF) + 1;
        if (autoloader.image.empty())
            return fail("BROADCAST without LOAD");
        // The low bits of the descriptor must repeat the KiB size of the last LOAD.
        if (descriptor != (kBroadcastDescriptor | autoloader.kib))
            return fail(fmt::format("BROADCAST with descriptor 0x{:x}", descriptor));
        if (load_pointer != 63 || (value & ~(kBusy | 0x3Fu | 0x7FFu << 9)) != 0)
            return fail(fmt::format("BROADCAST command 0x{:x}", value));
        if (count > kTileCount)
            return fail(fmt::format("BROADCAST to {} tiles", count));
        Engine& engine = tiles();
        for (u32 tile = 0; tile < count; ++tile) {
            engine.write_bytes(tile, kSramBegin, autoloader.image);
            engine.enter_bootloader(tile);
            load.boot[tile] = true;
        }
        load.boot_tiles = count;
        load.bootloader_active = true;
        // The CCSR value at broadcast time is kept for later comparison.
        load.ccsr_before_guard = registers[kCcsr / 4];
    }
    // Only a command that passed every check reaches this point. The AutoloaderStuck fault is
    // matched against this command's ordinal.
    autoloader.busy_until = now() + latency().autoloader;
    if (fire(FaultKind::AutoloaderStuck,
             [&](const Fault& f) { return f.count == autoloader.commands; }))
        autoloader.stuck = true;
}

}  // namespace vuq::sim
