#pragma once

// Device objects for packaging tests: a small static runtime that provides
// every routine and patch point the packager relies on, and kernels, both
// assembled with the SDK stand-in built into this tree.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vuq/support/types.hpp"

namespace vuq::runtime::test_fixtures {

// The static runtime's source. Patch points of the sample routines sit inside
// those routines, so an image linked without them has no sample patch points.
extern const std::string_view static_runtime_source;

// The assembled static runtime object; assembled once per test program.
const std::vector<u8>& static_runtime_object();

// An object that defines one returning kernel "vuq_stack_{operation}" per
// operation, each in its own section.
std::vector<u8> kernel_object(std::span<const std::string> operations);

// Assembles `source` with the SDK stand-in; fails the calling test (and
// returns no bytes) when the tools refuse it.
std::vector<u8> assemble(std::string_view source);

}  // namespace vuq::runtime::test_fixtures
