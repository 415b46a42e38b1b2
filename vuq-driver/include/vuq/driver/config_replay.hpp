#pragma once

// Configuration replay and the host synchronisation protocol (HSP) marks; the
// operations are methods of `Device` (device.hpp).
//
// A configuration image is "VUQCFG1" and a NUL, a little-endian u32 record
// count N, then N records of a u32 register offset and a u32 value: exactly
// 12 + 8 * N bytes. Records for the two mark registers are left out of the
// replay, and both marks are cleared after it.
//
// The mark registers carry a 16-bit mark in their low half; the device answers
// a mark by clearing it to 0.

#include <array>
#include <chrono>

#include "vuq/driver/device.hpp"
#include "vuq/support/types.hpp"

namespace vuq::driver {

inline constexpr std::array<u8, 8> configuration_magic = {'V', 'U', 'Q', 'C', 'F', 'G', '1', 0};
inline constexpr u64 configuration_header_size = 12;
inline constexpr u64 configuration_record_size = 8;

// The host's doorbell to the device ("GS1").
inline constexpr u32 hsp_doorbell_register = 0x302C;
// The acknowledgement register ("GS2").
inline constexpr u32 hsp_acknowledge_register = 0x3030;
inline constexpr u32 hsp_mark_mask = 0xFFFF;

// Every wait for a mark in the system waits this long.
inline constexpr std::chrono::seconds hsp_wait_limit{10};

}  // namespace vuq::driver
