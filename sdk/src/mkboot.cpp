// qub-mkboot: builds the tile bootloader file from its source at build time.
// The bootloader is one section of position-independent words loaded at the
// start of tile memory, so it may not need relocations.
//
//   qub-mkboot SOURCE OUTPUT.elf

#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "assembler.hpp"
#include "elf_writer.hpp"

namespace {

constexpr std::uint32_t load_address = 0x4c000;
constexpr std::size_t descriptor_area = 4096;

int fail(const std::string& message) {
    std::cerr << "qub-mkboot: error: " << message << "\n";
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3)
        return fail("usage: qub-mkboot SOURCE OUTPUT.elf");
    std::ifstream in(argv[1], std::ios::binary);
    if (!in)
        return fail(std::string("cannot read ") + argv[1]);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto module = qub::assemble(text, {});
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
    const auto bytes = qub::write_executable(s.data, load_address);
    std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out)
        return fail(std::string("cannot write ") + argv[2]);
    return 0;
}
