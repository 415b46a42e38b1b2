/*
 * Decodes raw profiling counters from the host result buffer into a per-tile report. Each tile's
 * samples sit at output_offset plus that tile's file_offset. Each step yields two little-endian
 * 32-bit words, and consecutive steps share a word when boundary_samples is set. The const&
 * overload copies step descriptions, while the && overload moves them out and leaves every tile's
 * step list empty.
 */
#include <span>
#include <type_traits>
#include <utility>

#include "vuq/runtime/profiling/profile_layout.hpp"
#include "vuq/support/checked.hpp"
#include "vuq/support/le.hpp"

namespace vuq::runtime {

namespace {

Result<package::ProfileReport> failure(const char* text) {
    return std::unexpected(RuntimeError::message(text));
}

// Copies the steps of a const layout and moves those of one given up.
template <typename Layout>
Result<package::ProfileReport> decode_layout(Layout& layout, std::span<const u8> host_result,
                                             u64 clock_hz) {
    // An offset equal to the size is allowed and yields an empty profile span.
    if (layout.output_offset > host_result.size())
        return failure("profile output offset exceeds host result");
    const std::span<const u8> profile = host_result.subspan(layout.output_offset);

    package::ProfileReport report;
    report.clock_hz = clock_hz;
    report.tiles.reserve(layout.tiles.size());
    for (auto& tile : layout.tiles) {
        const usize steps = tile.steps.size();
        // Boundary samples share a word between consecutive steps; pairs do not.
        const auto size = tile.boundary_samples
                              ? checked_add<usize>(steps, 1).and_then(
                                    [](usize words) { return checked_mul<usize>(words, 4); })
                              : checked_mul<usize>(steps, 8);
        // Example: three steps take (3+1)*4 = 16 bytes and words (0,1), (1,2), (2,3) when boundary
        // samples are used. As pairs they take 3*8 = 24 bytes and words (0,1), (2,3), (4,5).
        if (!size)
            return failure("profile sample size overflow");
        // The size is compared with the remaining span rather than added to file_offset, so the
        // check itself cannot overflow.
        if (tile.file_offset > profile.size() || *size > profile.size() - tile.file_offset)
            return failure("profile tile range exceeds host result");
        const std::span<const u8> words = profile.subspan(tile.file_offset, *size);

        package::TileProfile profile_tile;
        profile_tile.physical_tile = tile.physical_tile;
        profile_tile.samples.reserve(steps);
        for (usize i = 0; i < steps; ++i) {
            const usize start = tile.boundary_samples ? i : 2 * i;
            auto& step = tile.steps[i];
            // Layout is const only through the const& overload, which selects the copy branch.
            if constexpr (std::is_const_v<Layout>) {
                profile_tile.samples.push_back(
                    {step, load_le32(words, 4 * start), load_le32(words, 4 * (start + 1))});
            } else {
                profile_tile.samples.push_back({std::move(step), load_le32(words, 4 * start),
                                                load_le32(words, 4 * (start + 1))});
            }
        }
        // Swapping with an empty vector frees the moved-from steps' storage instead of only
        // clearing them.
        if constexpr (!std::is_const_v<Layout>)
            std::vector<package::ProfileStep>().swap(tile.steps);
        report.tiles.push_back(std::move(profile_tile));
    }
    return report;
}

}  // namespace

Result<package::ProfileReport> ProfileLayout::decode(std::span<const u8> host_result,
                                                     u64 clock_hz) const& {
    return decode_layout(*this, host_result, clock_hz);
}

// Inside this overload *this is a non-const lvalue, so Layout is deduced non-const and the steps
// are moved.
Result<package::ProfileReport> ProfileLayout::decode(std::span<const u8> host_result,
                                                     u64 clock_hz) && {
    return decode_layout(*this, host_result, clock_hz);
}

}  // namespace vuq::runtime
