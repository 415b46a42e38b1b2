#pragma once

// Tile memory from a memory profile. A region is live in the phases from its
// `live_from` to its `live_until`, both included, and regions share addresses
// over their lifetimes, so a tile's peak is the phase at which its live
// regions add up to the most bytes (the earliest such phase). The profile
// holds only what the compiler allocated: no code and no runtime data.
//
// - A table for the terminal: bytes per region category at each tile's peak,
//   summed over tiles and on the fullest tile (the most bytes at its peak,
//   the lower physical tile among equals), and the fullest tiles ranked by
//   those bytes and the bytes left free at their peak, those that no live
//   region covers.
// - An SVG picture: one column per tile in physical tile order, tile memory
//   from its base at the bottom upwards, 1 KiB to a unit of height, each
//   region live at the tile's peak a rectangle coloured by its category
//   (larger regions first, so that smaller ones inside them stay visible),
//   its name, place and lifetime in its tooltip; a legend of the categories
//   and axes of addresses and physical tiles.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "vuq/package/memory_profile.hpp"
#include "vuq/profile/text_sink.hpp"
#include "vuq/profile/tied_tiles.hpp"

namespace vuq::profile {

struct TilePeak {
    u16 logical_tile = 0;
    u16 physical_tile = 0;
    std::optional<u64> phase;  // none when no region of the tile holds a byte
    u64 bytes = 0;             // the sizes of the regions live at the peak, added up
    u64 free_bytes = 0;        // tile memory that no region live at the peak covers
    std::map<std::string, u64> category_bytes;

    bool operator==(const TilePeak&) const = default;
};

// A tile's bytes at its peak, allocated and left free.
struct PeakBytes {
    u64 allocated = 0;
    u64 free = 0;

    bool operator==(const PeakBytes&) const = default;
};

struct MemoryReport {
    u32 memory_base = 0;
    u32 memory_size = 0;
    std::vector<TilePeak> tiles;  // in the profile's order
    // "home" and "exchange_staging" first when present, then the others in
    // byte order: the order of the table's rows and the picture's colours.
    std::vector<std::string> categories;
    std::map<std::string, u64> summed_bytes;  // over tiles, at each tile's peak
    // In `tiles`; none without tiles.
    std::optional<usize> fullest;
    // The tiles grouped by their bytes at their peak, one group per figure,
    // the most allocated first and among equals the fewest free, at most
    // `listed_figures` of them.
    std::vector<Tied<PeakBytes>> fullest_tiles;
};

// Fails only when memory runs out.
package::Result<MemoryReport> memory_report(const package::MemoryProfileFile& profile);

// The table, `title` naming the profile in its first line, as `shown_name`
// shows a name.
std::string memory_table(const MemoryReport& report, std::string_view title);

// The picture. Fails only when memory runs out; a failed write is `out`'s to
// tell.
package::Result<void> write_memory_svg(const package::MemoryProfileFile& profile,
                                       const MemoryReport& report, std::string_view shown_name,
                                       TextSink& out);

}  // namespace vuq::profile
