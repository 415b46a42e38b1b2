#pragma once

// Fuzzers log every event, down to trace, into /dev/null: the names in the
// events come from the input, so their formatting is fuzzed too, without
// filling the terminal.

#include <cstdio>
#include <cstdlib>

#include "vuq/support/log.hpp"

namespace vuq::fuzz {

inline void log_to_null() {
    std::FILE* sink = std::fopen("/dev/null", "w");
    if (sink == nullptr)
        std::abort();
    log::install(log::OutputConfig{.filter = *log::Filter::parse("trace"),
                                   .format = log::Format::Text,
                                   .color = false,
                                   .stream = sink});
}

}  // namespace vuq::fuzz
