#pragma once

namespace vuq::runtime {

// Installs the process-wide log output, before anything is logged: the
// VUQ_LOG filter ("info" when unset, not UTF-8 or unparsable), text lines, or
// JSON lines when VUQ_LOG_FORMAT is exactly "json", on standard output. When
// an output is already installed nothing changes.
void init_tracing();

}  // namespace vuq::runtime
