// Feeds arbitrary bytes to the ELF object reader and asks it for every part it
// offers: each answer must be a value or an ObjectError, never a crash, a hang
// or an allocation without bound.

#include <cstddef>
#include <cstdint>

#include "quiet_log.hpp"
#include "vuq/elf/object.hpp"

using namespace vuq;
using namespace vuq::elf;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    vuq::fuzz::log_to_null();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto file = ObjectFile::parse(std::span<const u8>(data, size));
    if (!file)
        return 0;
    for (usize i = 0; i <= file->section_count(); ++i) {
        (void)file->section(i);
        (void)file->section_name(i);
        (void)file->section_data(i);
        (void)file->relocations(i);
    }
    for (usize i = 0; i <= file->symbol_count(); ++i) {
        if (auto symbol = file->symbol(i))
            (void)file->symbol_name(*symbol);
    }
    for (usize i = 0; i <= file->program_headers().size(); ++i)
        (void)file->segment_data(i);
    return 0;
}
