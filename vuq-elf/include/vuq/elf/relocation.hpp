#pragma once

#include <span>

#include "vuq/elf/error.hpp"
#include "vuq/support/types.hpp"

namespace vuq::elf {

// Writes one resolved relocation (value = S + A) of a tile object into a
// linked image whose byte 0 lies at `image_base`. Fails with a `Link` error,
// leaving the image unchanged, when the type is unknown, the value does not
// fit its field or the field lies outside the image.
Result<void> apply_relocation(std::span<u8> image, u64 offset, u32 relocation, u64 value,
                              u32 image_base);

}  // namespace vuq::elf
