#pragma once

// A program started with standard input, output or error closed (by a job
// runner, a service manager or a shell's `>&-`) would open its first files
// on descriptors 0, 1 and 2, and what it then writes to standard output or
// error would go into them. Each closed one is held instead by a placeholder
// that reads and writes fail on with EBADF, as on a closed descriptor, that
// is no terminal, and that no name opens again: "/dev/stdin" or
// "/proc/self/fd/0" fails with ENXIO. The placeholders are inherited, so the
// processes that a program starts find them too.

#include <expected>

namespace vuq {

// Fills each of descriptors 0, 1 and 2 that is closed with a placeholder; to
// be called first thing in `main`, before anything opens a file. Gives the
// errno of a placeholder that could not be made.
std::expected<void, int> hold_closed_standard_descriptors();

}  // namespace vuq
