#pragma once

#include <span>
#include <string>

#include "vuq/support/types.hpp"

namespace vuq {

// Lower-case hexadecimal digits of the bytes, two per byte, no prefix.
std::string hex_bytes(std::span<const u8> bytes);

// "0x" and the value in lower-case hexadecimal without leading zeros, as
// addresses appear in messages.
std::string hex_address(u64 value);

}  // namespace vuq
