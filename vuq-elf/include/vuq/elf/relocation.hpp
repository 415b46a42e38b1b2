#pragma once

#include <span>

#include "vuq/elf/error.hpp"
#include "vuq/support/types.hpp"

namespace vuq::elf {

// Writes one resolved relocation (value = S + A) of a tile object at `offset`
// in `section`, the placed bytes of the section it applies to, in a linked
// image whose byte 0 lies at `image_base`. Fails with a `Link` error, leaving
// the bytes unchanged, when the type is unknown, the value does not fit its
// field or the field does not lie wholly within `section`.
Result<void> apply_relocation(std::span<u8> section, u64 offset, u32 relocation, u64 value,
                              u32 image_base);

}  // namespace vuq::elf
