// Links one or two fuzzed objects with fuzzed options (see link_input.hpp):
// the linker must produce an image or an ElfError, never crash, hang or
// allocate without bound, and an image it produces must hold what it claims.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "link_input.hpp"
#include "quiet_log.hpp"

using namespace vuq;
using namespace vuq::elf;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    vuq::fuzz::log_to_null();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const elf::fuzz::LinkInput input =
        elf::fuzz::decode_link_input(std::span<const u8>(data, size));
    auto image = link(input.objects, input.options);
    if (!image)
        return 0;
    // Every byte of the image has a tile address, and the entry is a symbol.
    if (u64{image->base} + image->bytes.size() > u64{1} << 32)
        std::abort();
    const auto entry = image->symbols.find(input.options.entry_symbol);
    if (entry == image->symbols.end() || entry->second != image->entry)
        std::abort();
    return 0;
}
