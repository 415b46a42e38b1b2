#include "vuq/runtime/host/tracing.hpp"

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "host/tracing_config.hpp"
#include "vuq/support/log.hpp"

namespace vuq::runtime {

log::OutputConfig tracing_output_from_environment() {
    log::OutputConfig config;
    config.filter = log::Filter::from_environment("VUQ_LOG");
    // Anything but exactly "json" (another case, a non-UTF-8 value) keeps text
    // lines: a typo must not silence the log.
    const char* format = std::getenv("VUQ_LOG_FORMAT");
    config.format = format != nullptr && std::string_view(format) == "json" ? log::Format::Json
                                                                            : log::Format::Text;
    config.stream = stdout;
    return config;
}

void init_tracing() {
    // A second set-up is no error: the first one stays in force.
    (void)log::install(tracing_output_from_environment());
}

}  // namespace vuq::runtime
