#pragma once

// Initial tile memory contents become load segments: the initializers of a
// tile that overlap or touch form one segment, and overlapping initializers
// must agree on every byte they share.

#include <compare>
#include <map>
#include <vector>

#include "vuq/package/application.hpp"
#include "vuq/runtime/error.hpp"
#include "vuq/support/types.hpp"

namespace vuq::runtime {

struct InitializerKey {
    u16 tile = 0;  // logical tile
    u32 address = 0;

    constexpr auto operator<=>(const InitializerKey&) const = default;
};

// Initializer bytes by tile and address. Ordered, so that one tile's entries
// are one contiguous stretch.
using InitializerMap = std::map<InitializerKey, std::vector<u8>>;

// Appends one segment (flags 3) per merged range of tile `logical`'s
// non-empty initializers, in ascending address order, adding the bytes
// through `Application::add_blob`. On failure segments of lower ranges may
// already have been appended.
Result<void> append_initial_segments(package::Application& app,
                                     std::vector<package::Segment>& segments,
                                     const InitializerMap& initial, u16 logical);

}  // namespace vuq::runtime
