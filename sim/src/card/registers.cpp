// The register window: a flat array of 32-bit words, with side effects on the
// autoloader, the HSP marks and the tile debug block. Writes with side effects
// act the same whether they come from the host's own code, a configuration
// image or a package's device configuration writes.

#include <fmt/format.h>

#include "card_state.hpp"

namespace vuq::sim {

u32 Card::State::read_register(u32 offset) {
    switch (offset) {
        case kAutoloaderControl:
            return autoloader_status();
        case kAutoloaderData:
            return 0;
        case kGs1:
        case kGs2:
            return load_mark(offset);
        default:
            break;
    }
    if (offset >= kDebugBase) {
        const u32 tile = (offset - kDebugBase) / kDebugStride;
        const u32 reg = (offset % kDebugStride) / 4;
        if (tile >= kTileCount) {
            // Debug blocks of tiles the K310 does not have: failure code 6.
            return reg == 8 ? 0x6 : 0;
        }
        return load_debug(tile, reg);
    }
    return registers[offset / 4];
}

void Card::State::write_register(Card& card, u32 offset, u32 value) {
    switch (offset) {
        case kAutoloaderControl:
            autoloader_control(value);
            return;
        case kAutoloaderData:
            if (autoloader.stream.size() >= kAutoloaderStreamWords) {
                if (!autoloader.error)
                    record(JournalCode::J2, "autoloader stream longer than 1024 words");
                autoloader.error = true;
                autoloader.stuck = true;
                return;
            }
            autoloader.stream.push_back(value);
            return;
        case kGs1:
        case kGs2:
            store_mark(card, offset, value);
            return;
        default:
            break;
    }
    if (offset >= kDebugBase) {
        const u32 tile = (offset - kDebugBase) / kDebugStride;
        const u32 reg = (offset % kDebugStride) / 4;
        if (tile >= kTileCount) {
            record(JournalCode::J9,
                   fmt::format("write to the debug block of absent tile {}", tile));
            return;
        }
        store_debug(card, tile, reg, value);
        return;
    }
    registers[offset / 4] = value;
}

}  // namespace vuq::sim
