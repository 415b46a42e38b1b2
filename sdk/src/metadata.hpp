#pragma once

#include <string>

#include "assembler.hpp"

namespace qub {

// The JSON that `qub-objdump metadata` prints: target, source, defines,
// sections with sizes, symbols and undefined names.
std::string metadata_json(const Module& module, const std::string& target,
                          const std::string& source, const Defines& defines);

}  // namespace qub
