#include <span>
#include <utility>

#include "vuq/runtime/profiling/profile_layout.hpp"
#include "vuq/support/checked.hpp"
#include "vuq/support/le.hpp"

namespace vuq::runtime {

namespace {

Result<package::ProfileReport> failure(const char* text) {
    return std::unexpected(RuntimeError::message(text));
}

}  // namespace

Result<package::ProfileReport> ProfileLayout::decode(std::span<const u8> host_result,
                                                     u64 clock_hz) const {
    if (output_offset > host_result.size())
        return failure("profile output offset exceeds host result");
    const std::span<const u8> profile = host_result.subspan(output_offset);

    package::ProfileReport report;
    report.clock_hz = clock_hz;
    report.tiles.reserve(tiles.size());
    for (const ProfileTileLayout& tile : tiles) {
        const usize steps = tile.steps.size();
        // Boundary samples share a word between consecutive steps; pairs do not.
        const auto size = tile.boundary_samples
                              ? checked_add<usize>(steps, 1).and_then(
                                    [](usize words) { return checked_mul<usize>(words, 4); })
                              : checked_mul<usize>(steps, 8);
        if (!size)
            return failure("profile sample size overflow");
        if (tile.file_offset > profile.size() || *size > profile.size() - tile.file_offset)
            return failure("profile tile range exceeds host result");
        const std::span<const u8> words = profile.subspan(tile.file_offset, *size);

        package::TileProfile profile_tile;
        profile_tile.physical_tile = tile.physical_tile;
        profile_tile.samples.reserve(steps);
        for (usize i = 0; i < steps; ++i) {
            const usize start = tile.boundary_samples ? i : 2 * i;
            profile_tile.samples.push_back(
                {tile.steps[i], load_le32(words, 4 * start), load_le32(words, 4 * (start + 1))});
        }
        report.tiles.push_back(std::move(profile_tile));
    }
    return report;
}

}  // namespace vuq::runtime
