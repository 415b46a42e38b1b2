#pragma once

// The tile linker: relocatable tile objects become one flat image, loaded
// unchanged at `image_base`. Only sections reachable through relocations from
// the entry and retained symbols are kept, so each tile carries just the
// routines and kernels its own program calls.

#include <functional>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "vuq/elf/error.hpp"
#include "vuq/support/types.hpp"

namespace vuq::elf {

// The size of a tile's memory: `link` refuses a longer image.
inline constexpr u64 max_image_bytes = 0x9c000;

// Symbol name to absolute tile address. Looked up by any text, so that a
// lookup by a name the caller holds as a view makes no string.
using SymbolMap = std::map<std::string, u32, std::less<>>;

struct LinkOptions {
    // Absolute tile address of the image's first byte.
    u32 image_base = 0;
    // First root of the reachability walk and the source of `entry`.
    std::string entry_symbol;
    // Further roots; order and repetitions do not change a successful link.
    std::vector<std::string> retained_symbols;
    // Absolute addresses that enter the symbol map last, replacing object
    // symbols of the same name.
    std::map<std::string, u32> externals;
};

struct LinkedImage {
    // Byte i of `bytes` belongs at tile address `base` + i.
    u32 base = 0;
    // Absolute address of the entry symbol.
    u32 entry = 0;
    // Alignment gaps and uninitialized sections are zero.
    std::vector<u8> bytes;
    // Absolute addresses of the placed sections' symbols, the global absolute
    // symbols and the externals, by name.
    SymbolMap symbols;

    bool operator==(const LinkedImage&) const = default;
};

// Links the objects (each one whole ELF file, used in list order).
Result<LinkedImage> link(std::span<const std::vector<u8>> objects, const LinkOptions& options);

}  // namespace vuq::elf
