/*
 * Checks inspect_object on builder output. It must refuse non-ELF32 and foreign-machine input and
 * otherwise summarise the architecture, section names, sorted symbol lists and relocation types.
 * The refusal tests show that identification bytes and the machine are checked before the rest of
 * the header is read. A short file therefore gets a link error or an object error depending on
 * where it ends. The last test pins the display() and debug() text of each ElfError variant.
 */
#include <gtest/gtest.h>

#include "elf_builder.hpp"
#include "vuq/elf/toolchain.hpp"
#include "vuq/support/le.hpp"

namespace vuq::elf {
namespace {

using testing::ElfBuilder;
using testing::words;

// A single .text with one zero word: the smallest valid object, which the tests then corrupt.
std::vector<u8> minimal() {
    ElfBuilder b;
    b.add_section({.name = ".text", .data = words({0})});
    return b.build();
}

TEST(InspectObject, RefusesWhatIsNotALittleEndianElf32) {
    // 19 bytes stops inside e_machine. Byte 4 is the class, byte 5 the data encoding and byte 1
    // part of the magic, and all four cases must give the same message.
    std::vector<u8> short_one = minimal();
    short_one.resize(19);
    std::vector<u8> elf64 = minimal();
    elf64[4] = 2;
    std::vector<u8> big = minimal();
    big[5] = 2;
    std::vector<u8> not_elf = minimal();
    not_elf[1] = 'X';
    for (const auto& bytes : {short_one, elf64, big, not_elf}) {
        auto r = inspect_object(bytes);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().display(), "link error: kernel object is not little-endian ELF32");
    }
}

TEST(InspectObject, RefusesOtherMachines) {
    ElfBuilder b;
    b.machine = 0x3E;
    b.add_section({.name = ".text", .data = words({0})});
    auto r = inspect_object(b.build());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "link error: ELF machine 0x3e is not Kestrine");
}

TEST(InspectObject, ReaderFailuresAreObjectErrors) {
    std::vector<u8> bytes = minimal();
    bytes.resize(30);  // past the machine, short of a whole header
    auto r = inspect_object(bytes);
    ASSERT_FALSE(r.has_value());
    // The identification and machine checks pass here, so the reader's failure surfaces with the
    // Object kind rather than as a link error.
    EXPECT_EQ(r.error().kind(), ElfError::Kind::Object);
    EXPECT_EQ(r.error().display(), "object error: file is shorter than an ELF header");
}

TEST(InspectObject, SummarisesSymbolsAndRelocations) {
    ElfBuilder b;
    // Two user sections, so the relocation sections become 3 and 4 and the symbol table 5.
    const u32 text = b.add_section({.name = ".text.b", .data = words({0, 0})});
    const u16 t = static_cast<u16>(text);
    b.add_section({.name = ".data", .flags = shf_alloc, .data = words({0})});
    b.add_symbol({.name = "", .binding = stb_local, .type = stt_section, .shndx = t});
    b.add_symbol({.name = "file.S", .binding = stb_local, .type = stt_file, .shndx = shn_abs});
    b.add_symbol({.name = "$loop", .binding = stb_local, .type = stt_notype, .shndx = t});
    b.add_symbol({.name = "local_label", .binding = stb_local, .type = stt_notype, .shndx = t});
    b.add_symbol({.name = "zeta", .shndx = t});
    b.add_symbol({.name = "alpha", .binding = stb_weak, .type = stt_notype, .shndx = t});
    b.add_symbol({.name = "zeta", .shndx = t});
    b.add_symbol({.name = "abs", .type = stt_notype, .shndx = shn_abs});
    const u32 ext = b.add_symbol({.name = "ext", .type = stt_notype, .shndx = shn_undef});
    b.add_symbol({.name = "another", .type = stt_notype, .shndx = shn_undef});
    b.add_relocations(
        text, true,
        {{.offset = 0, .type = 8, .symbol = ext}, {.offset = 4, .type = 3, .symbol = ext}});
    b.add_relocations(text, false, {{.offset = 0, .type = 8, .symbol = ext}});
    auto r = inspect_object(b.build());
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(r->architecture, "Kestrine");
    EXPECT_EQ(r->sections, (std::vector<std::string>{".text.b", ".data", ".rela", ".rel", ".symtab",
                                                     ".strtab", ".shstrtab"}));
    // Sorted with duplicates kept. The unnamed section symbol, the file symbol, the "$" label and
    // the absolute "abs" are absent, while a local no-type label is listed.
    EXPECT_EQ(r->defined_symbols,
              (std::vector<std::string>{"alpha", "local_label", "zeta", "zeta"}));
    // Sorted, not in symbol-table order.
    EXPECT_EQ(r->undefined_symbols, (std::vector<std::string>{"another", "ext"}));
    // Both relocation sections are merged, sorted and deduplicated, so types 8, 3 and 8 give 3 and
    // 8.
    EXPECT_EQ(r->relocation_types, (std::vector<u32>{3, 8}));
}

TEST(InspectObject, RelocationsThatCannotBeReadAddNoTypes) {
    // Section 1 has a readable RELA section of type 3 (compressed) and
    // section 2 a readable REL section of type 8 followed by a broken one
    // (its entries cut short): section 2 adds nothing, section 1 its type.
    ElfBuilder b;
    const u32 first = b.add_section({.name = ".text.a", .data = words({0})});
    const u32 second = b.add_section({.name = ".text.b", .data = words({0})});
    const u32 f = b.add_symbol({.name = "f", .shndx = static_cast<u16>(first)});
    b.add_relocations(first, true, {{.offset = 0, .type = 3, .symbol = f}}, elfcompress_zstd);
    b.add_relocations(second, false, {{.offset = 0, .type = 8, .symbol = f}});
    b.add_relocations(second, false, {{.offset = 0, .type = 5, .symbol = f}});
    auto bytes = b.build();
    // Headers are 40 bytes each and sh_size sits 20 bytes into one. A size of 7 is not a whole
    // number of 8-byte REL entries.
    const u32 shoff = load_le32(bytes, 32);
    const u32 broken = 5;  // the third relocation section
    ASSERT_EQ(load_le32(bytes, shoff + broken * 40 + 4), sht_rel);
    store_le32(bytes, shoff + broken * 40 + 20, 7);
    auto r = inspect_object(bytes);
    ASSERT_TRUE(r.has_value()) << r.error().display();
    // The compressed RELA counts only because it is read after decompression.
    EXPECT_EQ(r->relocation_types, std::vector<u32>{3});
}

TEST(InspectObject, SectionSymbolsAloneGiveEmptyLists) {
    ElfBuilder b;
    const u32 text = b.add_section({.name = ".text", .data = words({0})});
    b.add_symbol(
        {.name = "", .binding = stb_local, .type = stt_section, .shndx = static_cast<u16>(text)});
    auto r = inspect_object(b.build());
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->defined_symbols.empty());
    EXPECT_TRUE(r->undefined_symbols.empty());
    EXPECT_TRUE(r->relocation_types.empty());
}

TEST(ElfError, ShowsItsVariantsAndDebugForms) {
    // display() prefixes the message with the variant's category. debug() gives the variant name
    // with the payload quoted.
    EXPECT_EQ(ElfError::tool("qubc exited with exit status: 1").display(),
              "tool failed: qubc exited with exit status: 1");
    EXPECT_EQ(ElfError::tool("qubc exited with exit status: 1").debug(),
              "Tool(\"qubc exited with exit status: 1\")");
    EXPECT_EQ(ElfError::link("undefined symbol x").display(), "link error: undefined symbol x");
    EXPECT_EQ(ElfError::object(ObjectError{"bad"}).display(), "object error: bad");
    EXPECT_EQ(ElfError::json("eof").display(), "JSON error: eof");
    // Built from an error code, the error displays the system message and its debug form carries
    // the numeric code, 2 here.
    const auto io = ElfError::io(std::make_error_code(std::errc::no_such_file_or_directory));
    EXPECT_EQ(io.display(), "I/O error: No such file or directory");
    EXPECT_EQ(io.io_error(), std::errc::no_such_file_or_directory);
    EXPECT_EQ(io.debug(), "Io(Os { code: 2, message: \"No such file or directory\" })");
    // io_message keeps the code for io_error() and the Io kind, but both text forms show only the
    // given message.
    const auto named =
        ElfError::io_message(std::make_error_code(std::errc::file_too_large), "k.o: too long");
    EXPECT_EQ(named.kind(), ElfError::Kind::Io);
    EXPECT_EQ(named.display(), "I/O error: k.o: too long");
    EXPECT_EQ(named.debug(), "Io(\"k.o: too long\")");
    EXPECT_EQ(named.io_error(), std::errc::file_too_large);
}

}  // namespace
}  // namespace vuq::elf
