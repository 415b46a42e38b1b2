// qub-mkboot: builds the tile bootloader file from its source at build time.
// The bootloader is one section of position-independent words loaded at the
// start of tile memory, so it may not need relocations.
//
//   qub-mkboot SOURCE OUTPUT.elf

#include <cstring>
#include <iostream>
#include <string>

#include "assembler.hpp"
#include "elf_writer.hpp"
#include "util.hpp"
#include "vuq/support/standard_descriptors.hpp"

namespace {

constexpr std::uint32_t load_address = 0x4c000;
constexpr std::size_t descriptor_area = 4096;

int fail(const std::string& message) {
    std::cerr << "qub-mkboot: error: " << message << "\n";
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    // Before the bootloader file is opened where a closed standard error
    // would have been, and got the messages.
    if (const auto held = vuq::hold_closed_standard_descriptors(); !held)
        return fail(std::string("cannot fill a closed standard descriptor: ") +
                    std::strerror(held.error()));
    if (argc != 3)
        return fail("usage: qub-mkboot SOURCE OUTPUT.elf");
    const auto text = qub::read_file(argv[1]);
    if (!text)
        return fail(std::string("cannot read ") + argv[1]);
    auto module = qub::assemble(*text, {});
    if (!module)
        return fail(module.error());
    if (module->sections.size() != 1)
        return fail("the bootloader must be one section");
    const qub::Section& s = module->sections[0];
    if (!s.fixups.empty())
        return fail("the bootloader may not need relocations");
    if (s.data.empty() || s.data.size() > descriptor_area) {
        return fail("the bootloader must hold 1 to 4096 bytes");
    }
    if (!qub::write_file(argv[2], qub::write_executable(s.data, load_address)))
        return fail(std::string("cannot write ") + argv[2]);
    return 0;
}
