// The secondary bootloader, served natively by the card: on a GS1 token while
// it is active, the transport (host buffer 0) holds either a batch (a table of
// 64 slots, each naming its tile's 1024-byte frames) or the execute sentinel
// (every slot entry 0xFFFFFFFF). A batch is checked whole before anything is
// written, so a bad batch writes nothing and is not answered; the sentinel
// starts every loaded tile at the image entry.

#include <fmt/format.h>

#include <algorithm>
#include <span>

#include "card_state.hpp"
#include "vuq/support/le.hpp"

namespace vuq::sim {
namespace {

// The table has 64 eight-byte entries, each a frame offset and a frame count. A 1024-byte frame
// holds 16 header bytes, 992 payload bytes from byte 16, and 16 tail bytes of 0xFF from byte 1008.
// Only the last frame of a slot carries kLastFrame.
constexpr u32 kSlots = 64;
constexpr u64 kTableBytes = 4096;
constexpr u64 kFrameBytes = 1024;
constexpr u64 kPayloadBytes = 992;
constexpr u64 kPayloadOffset = 16;
constexpr u64 kTailOffset = 1008;
constexpr u32 kLastFrame = 0x08000000;

// check_slot fills tile from the slot's first frame.
struct Slot {
    u32 tile = 0;
    u64 offset = 0;
    u32 frames = 0;
};

bool all_zero(std::span<const u8> bytes) {
    return std::all_of(bytes.begin(), bytes.end(), [](u8 b) { return b == 0; });
}

// How many payload bytes of frame `k` of an image land in tile memory: the
// rest must be zero.
u64 payload_inside(u32 k) {
    // The payload of frame k belongs at kImageEntry + 992·k. If only 100 bytes of tile memory
    // remain at that address, 100 bytes count and the other 892 must be zero. A frame that starts
    // at or past kSramEnd counts 0 bytes.
    const u64 address = kImageEntry + kPayloadBytes * k;
    return address >= kSramEnd ? 0 : std::min<u64>(kPayloadBytes, kSramEnd - address);
}

// The first broken frame rule of `slot`, or nothing.
std::optional<std::string> check_slot(std::span<const u8> transport, Slot& slot, u32 s,
                                      const LoadState& load, const std::vector<bool>& in_batch) {
    // The frames must lie past the table, be aligned to 1024 bytes, number at least one, and fit
    // wholly inside the transport.
    if (slot.offset < kTableBytes || slot.offset % kFrameBytes != 0 || slot.frames == 0 ||
        slot.offset + kFrameBytes * slot.frames > transport.size())
        return fmt::format("slot {}: frames at 0x{:x} x {} outside the transport", s, slot.offset,
                           slot.frames);
    for (u32 k = 0; k < slot.frames; ++k) {
        const u64 at = slot.offset + kFrameBytes * k;
        const auto frame = transport.subspan(at, kFrameBytes);
        const u32 tile = load_le32(frame, 4);
        // The tile is taken from frame 0, and every later frame must name the same tile.
        if (k == 0)
            slot.tile = tile;
        auto broken = [&](std::string_view rule) {
            return fmt::format("slot {} frame {}: {}", s, k, rule);
        };
        if (load_le32(frame, 0) != k)
            return broken(fmt::format("frame index {}", load_le32(frame, 0)));
        if (tile != slot.tile)
            return broken(fmt::format("tile {} in a frame of tile {}", tile, slot.tile));
        // With 3 frames, frames 0 and 1 must have flags 0 and frame 2 must have 0x08000000.
        if (load_le32(frame, 8) != (k + 1 == slot.frames ? kLastFrame : 0))
            return broken(fmt::format("flags 0x{:x}", load_le32(frame, 8)));
        if (load_le32(frame, 12) != 0)
            return broken("bytes 12..15 not zero");
        if (!std::all_of(frame.begin() + kTailOffset, frame.end(), [](u8 b) { return b == 0xFF; }))
            return broken("tail bytes not 0xFF");
        const u64 inside = payload_inside(k);
        if (!all_zero(frame.subspan(kPayloadOffset + inside, kPayloadBytes - inside)))
            return broken("payload beyond the end of tile memory");
    }
    // The tile is checked only after all its frames are checked. It must be in range and must have
    // received the broadcast bootloader.
    if (slot.tile >= kTileCount || !load.boot[slot.tile])
        return fmt::format("slot {}: tile {} has no bootloader", s, slot.tile);
    // A tile is refused if an earlier batch loaded it or an earlier slot of this batch names it.
    if (load.loaded[slot.tile] || in_batch[slot.tile])
        return fmt::format("slot {}: tile {} loaded twice", s, slot.tile);
    return std::nullopt;
}

}  // namespace

// Either CCSR bit in the mask 0x402 fails the check with one journal entry. Otherwise the
// exchange-buffer controls must match kXbPark.
bool Card::State::guard_parked(std::string_view moment) {
    if ((registers[kCcsr / 4] & 0x402) != 0) {
        record(JournalCode::J7, fmt::format("CCSR 0x{:x} at {}", registers[kCcsr / 4], moment));
        return false;
    }
    return xb_controls_are(kXbPark, moment);
}

// Instances 0..7 must hold kXbPrimary and instances 8..15 must hold `upper`. The check stops at
// the first mismatch and journals it once.
bool Card::State::xb_controls_are(u32 upper, std::string_view moment) {
    for (u32 instance = 0; instance < 16; ++instance) {
        const u32 expected = instance < 8 ? kXbPrimary : upper;
        if (registers[xb_address(instance) / 4] != expected) {
            record(JournalCode::J7,
                   fmt::format("exchange-buffer control {} is 0x{:x} at {}", instance,
                               registers[xb_address(instance) / 4], moment));
            return false;
        }
    }
    return true;
}

void Card::State::serve_bootloader() {
    // Host buffer 0 is the transport. If it is missing or too short, gs1 is not consumed, so the
    // host gets no answer.
    const auto found = attachments.find(0);
    if (found == attachments.end() || found->second.size < kTableBytes) {
        record(JournalCode::J5, "bootloader doorbell without a transport of 4096 bytes or more");
        return;
    }
    const std::span<const u8> transport{reinterpret_cast<const u8*>(found->second.address),
                                        found->second.size};
    // Only the 512 table bytes decide whether this is the sentinel. The padding up to 4096 does
    // not.
    const bool sentinel = std::all_of(transport.begin(), transport.begin() + 8 * kSlots,
                                      [](u8 b) { return b == 0xFF; });
    // The guard's result is ignored here. It can only add journal entries.
    if (strict())
        guard_parked(sentinel ? "the execute sentinel" : "a bootloader batch");
    if (sentinel) {
        // A stuck sentinel leaves gs1 unconsumed.
        if (fire(FaultKind::SentinelStuck))
            return;
        // Every broadcast tile must be loaded before execution. Otherwise nothing starts and
        // nothing is answered.
        if (load.loaded_tiles != load.boot_tiles) {
            record(JournalCode::J5, fmt::format("execute sentinel with {} of {} tiles loaded",
                                                load.loaded_tiles, load.boot_tiles));
            return;
        }
        // gs1 is answered before the tiles run. Only tiles marked loaded are started at the image
        // entry.
        consume(gs1, latency().batch);
        load.bootloader_active = false;
        load.started = true;
        Engine& engine = tiles();
        for (u32 tile = 0; tile < kTileCount; ++tile) {
            if (load.loaded[tile])
                engine.start(tile, kImageEntry);
        }
        if (auto fault = fire(FaultKind::NoTrap))
            engine.set_no_completion_trap(fault->tile);
        if (auto fault = fire(FaultKind::CompletionWord))
            engine.set_completion_value(fault->tile, fault->value);
        const RunResult result = engine.run();
        after_run(result, "the start of the tiles");
        load.sentinel_cycles = result.cycles;
        return;
    }

    // The batch ordinal counts only served batches. A rejected or stuck batch therefore gives the
    // next attempt the same ordinal.
    const u64 batch = load.batches_served;
    if (fire(FaultKind::BatchStuck,
             [&](const Fault& f) { return f.count == static_cast<i64>(batch); }))
        return;
    std::vector<Slot> slots(kSlots);
    std::vector<bool> in_batch(kTileCount, false);
    // All 64 slots must pass before anything is written. Because in_batch is set after each slot
    // passes, one batch always names 64 different tiles.
    for (u32 s = 0; s < kSlots; ++s) {
        slots[s].offset = load_le32(transport, 8 * s);
        slots[s].frames = load_le32(transport, 8 * s + 4);
        if (auto broken = check_slot(transport, slots[s], s, load, in_batch)) {
            record(JournalCode::J5, fmt::format("bootloader batch {}: {}", batch, *broken));
            return;
        }
        in_batch[slots[s].tile] = true;
    }
    // These layout checks only journal. The batch is still written and answered.
    if (strict()) {
        // Host layout: slots back to back from 4096, zeros around them.
        u64 expected = kTableBytes;
        for (u32 s = 0; s < kSlots; ++s) {
            if (slots[s].offset != expected) {
                record(JournalCode::J5,
                       fmt::format("bootloader batch {}: slot {} at 0x{:x}, not 0x{:x}", batch, s,
                                   slots[s].offset, expected));
                break;
            }
            expected += kFrameBytes * slots[s].frames;
        }
        if (!all_zero(transport.subspan(8 * kSlots, kTableBytes - 8 * kSlots)))
            record(JournalCode::J5,
                   fmt::format("bootloader batch {}: slot table padding not zero", batch));
        const u64 end = slots.back().offset + kFrameBytes * slots.back().frames;
        // At most 4096 bytes after the last frame are sampled, plus the final transport byte.
        // check_slot already guarantees that end does not exceed the size.
        const u64 sample = std::min<u64>(transport.size() - end, 4096);
        if (!all_zero(transport.subspan(end, sample)) ||
            (transport.size() > end && transport.back() != 0))
            record(JournalCode::J5,
                   fmt::format("bootloader batch {}: bytes after the last frame", batch));
    }

    Engine& engine = tiles();
    for (const Slot& slot : slots) {
        for (u32 k = 0; k < slot.frames; ++k) {
            // payload_inside never grows with k. Once it reaches 0, later frames lie wholly
            // outside tile memory.
            const u64 length = payload_inside(k);
            if (length == 0)
                break;
            engine.write_bytes(
                slot.tile, static_cast<u32>(kImageEntry + kPayloadBytes * k),
                transport.subspan(slot.offset + kFrameBytes * k + kPayloadOffset, length));
        }
        // loaded_tiles is what the sentinel compares against boot_tiles.
        load.loaded[slot.tile] = true;
        load.loaded_tiles += 1;
    }
    load.batches_served += 1;
    consume(gs1, latency().batch);
}

}  // namespace vuq::sim
