// Feeds arbitrary bytes to the kernel-object check that every compiled
// object passes before it is linked: it must accept or refuse with an
// ElfError, never crash, hang or allocate without bound.

#include <cstddef>
#include <cstdint>

#include "quiet_log.hpp"
#include "vuq/elf/toolchain.hpp"

using namespace vuq;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    vuq::fuzz::log_to_null();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    (void)elf::inspect_object(std::span<const u8>(data, size));
    return 0;
}
