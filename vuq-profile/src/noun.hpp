#pragma once

// Counts in running text, singular where one: "1 tile", "2 tiles".

#include <string>
#include <string_view>

#include "vuq/support/types.hpp"

namespace vuq::profile {

// The noun as `count` of it takes it; nouns here take an s in the plural.
inline std::string noun_for(u64 count, std::string_view singular) {
    std::string noun(singular);
    if (count != 1)
        noun += 's';
    return noun;
}

}  // namespace vuq::profile
