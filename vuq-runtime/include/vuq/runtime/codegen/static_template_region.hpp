#pragma once

#include <string>
#include <vector>

#include "vuq/support/types.hpp"

namespace vuq::runtime {

// A half-open range [start, end) of phase or step indices.
struct IndexRange {
    u64 start = 0;
    u64 end = 0;

    u64 size() const { return end > start ? end - start : 0; }
    bool operator==(const IndexRange&) const = default;
};

// A stretch of a tile program that the packager asks to share one piece of
// generated code: two or more equally long phase ranges that follow one
// another, one per instance, in program order.
struct StaticTemplateRegion {
    std::string name;
    std::vector<IndexRange> phase_instances;

    bool operator==(const StaticTemplateRegion&) const = default;
};

}  // namespace vuq::runtime
