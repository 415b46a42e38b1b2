#pragma once

#include "vuq/support/log.hpp"

namespace vuq::runtime {

// The log output that `init_tracing` installs, read from the environment now.
log::OutputConfig tracing_output_from_environment();

}  // namespace vuq::runtime
