/*
 * Exercises ObjectFile::parse and its accessors on little-endian ELF32 images that ElfBuilder
 * builds in memory. Many tests then patch header fields at fixed offsets with the le.hpp load and
 * store helpers, to reach cases the builder does not produce. The offsets follow the ELF32 layout:
 * e_shoff at 32, e_phnum at 44, e_shnum at 48 and e_shstrndx at 50, with 40-byte section headers
 * holding sh_size at 20, sh_link at 24 and sh_info at 28. Several faults pass parse and surface
 * only from the accessor that needs the data, so most tests assert a successful parse before
 * probing an accessor's error.
 */
#include "vuq/elf/object.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "compressed_section.hpp"
#include "elf_builder.hpp"
#include "vuq/support/le.hpp"

namespace vuq::elf {
namespace {

using testing::ElfBuilder;
using testing::words;

// One symbol in .text gets a REL entry and then a RELA entry. relocations() returns them in that
// order, which is the order their sections were added.
TEST(ObjectFile, ReadsSectionsSymbolsAndBothRelocationForms) {
    ElfBuilder b;
    const u32 text = b.add_section({.name = ".text", .data = words({1, 2})});
    const u32 sym = b.add_symbol({.name = "f", .value = 4, .shndx = static_cast<u16>(text)});
    b.add_relocations(text, false, {{.offset = 4, .type = 8, .symbol = sym}});
    b.add_relocations(text, true, {{.offset = 0, .type = 3, .symbol = sym, .addend = -4}});
    const auto bytes = b.build();
    auto file = ObjectFile::parse(bytes);
    ASSERT_TRUE(file.has_value()) << file.error().message;
    EXPECT_EQ(file->header().machine, 0xF8);
    EXPECT_EQ(*file->section_name(text), ".text");
    EXPECT_EQ(*file->section_data(text), words({1, 2}));
    auto s = file->symbol(sym);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(*file->symbol_name(*s), "f");
    EXPECT_EQ(s->section, std::optional<u32>(text));
    EXPECT_EQ(s->binding, stb_global);
    auto relocations = file->relocations(text);
    ASSERT_TRUE(relocations.has_value());
    ASSERT_EQ(relocations->size(), 2u);
    EXPECT_EQ((*relocations)[0].addend, 0);  // REL never reads an addend
    EXPECT_EQ((*relocations)[0].type, 8u);
    EXPECT_EQ((*relocations)[1].addend, -4);
    // sym + 40 lies far past every section index, and asking for its relocations gives an empty
    // list, not an error.
    EXPECT_TRUE(file->relocations(sym + 40)->empty());
}

TEST(ObjectFile, VisitsTheRelocationsOfASectionInOrderUntilToldToStop) {
    // Section 1 has two relocation sections, the second compressed, with a
    // relocation section of section 2 between them.
    ElfBuilder b;
    const u32 text = b.add_section({.name = ".text", .data = words({1, 2})});
    const u32 data = b.add_section({.name = ".data", .flags = shf_alloc, .data = words({3})});
    const u32 sym = b.add_symbol({.name = "f", .shndx = static_cast<u16>(text)});
    b.add_relocations(text, true, {{.offset = 0, .type = 3, .symbol = sym, .addend = -4}});
    b.add_relocations(data, false, {{.offset = 0, .type = 4, .symbol = sym}});
    b.add_relocations(
        text, false,
        {{.offset = 4, .type = 8, .symbol = sym}, {.offset = 0, .type = 2, .symbol = 0}},
        elfcompress_zlib);
    const auto bytes = b.build();
    auto file = ObjectFile::parse(bytes);
    ASSERT_TRUE(file.has_value()) << file.error().message;

    std::vector<Relocation> seen;
    // The callback returns true to keep going. Entries come from the relocation sections aimed at
    // text in section-index order: the RELA entry first, then both entries of the compressed REL
    // section, while the REL section of .data is passed over.
    auto all = file->for_each_relocation(text, [&](const Relocation& rel) {
        seen.push_back(rel);
        return true;
    });
    ASSERT_TRUE(all.has_value()) << all.error().message;
    const std::vector<Relocation> expected{
        {.offset = 0, .type = 3, .symbol = sym, .addend = -4},
        {.offset = 4, .type = 8, .symbol = sym, .addend = 0},
        {.offset = 0, .type = 2, .symbol = 0, .addend = 0},
    };
    ASSERT_EQ(seen.size(), expected.size());
    for (usize i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(seen[i].offset, expected[i].offset) << i;
        EXPECT_EQ(seen[i].type, expected[i].type) << i;
        EXPECT_EQ(seen[i].symbol, expected[i].symbol) << i;
        EXPECT_EQ(seen[i].addend, expected[i].addend) << i;
    }
    // relocations() gathers the same three entries, and the REL section of .data gives that
    // section exactly one.
    EXPECT_EQ(file->relocations(text)->size(), expected.size());
    EXPECT_EQ(file->relocations(data)->size(), 1u);

    usize calls = 0;
    // ++calls < 2 is true on the first call and false on the second, so the visit stops after two
    // of three entries; stopping early still counts as success.
    auto stopped = file->for_each_relocation(text, [&](const Relocation&) { return ++calls < 2; });
    EXPECT_TRUE(stopped.has_value());
    EXPECT_EQ(calls, 2u);
}

// Every relocation section of the target is checked before the first callback, so one bad section
// anywhere means no entry is reported.
TEST(ObjectFile, AnUnreadableRelocationSectionFailsBeforeAnyVisit) {
    ElfBuilder b;
    const u32 text = b.add_section({.name = ".text", .data = words({0})});
    const u32 sym = b.add_symbol({.name = "f", .shndx = static_cast<u16>(text)});
    b.add_relocations(text, false, {{.offset = 0, .type = 4, .symbol = sym}});
    b.add_relocations(text, false, {{.offset = 0, .type = 4, .symbol = sym}});
    auto bytes = b.build();
    // The second relocation section (index 3) loses a byte.
    const u32 shoff = load_le32(bytes, 32);
    // Writes sh_size of header 3 (shoff + 3 * 40 + 20) as 7, which is not a multiple of the 8-byte
    // REL entry.
    store_le32(bytes, shoff + 3 * 40 + 20, 7);
    auto file = ObjectFile::parse(bytes);
    ASSERT_TRUE(file.has_value()) << file.error().message;
    usize calls = 0;
    // The callback counts any visit it gets; calls staying 0 shows the check runs up front.
    auto r = file->for_each_relocation(text, [&](const Relocation&) { return ++calls != 0; });
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "relocation section 3 size is not a multiple of 8");
    EXPECT_EQ(calls, 0u);
    // relocations() reports the identical error, so both entry points fail the same way.
    EXPECT_EQ(file->relocations(text).error(), r.error());
}

// SHN_ABS, SHN_COMMON, and SHN_XINDEX with an extended index of 0 all leave Symbol::section empty.
TEST(ObjectFile, ReservedSectionIndicesHaveNoSection) {
    ElfBuilder b;
    b.add_section({.name = ".text", .data = words({0})});
    const u32 abs = b.add_symbol({.name = "a", .shndx = shn_abs});
    const u32 xzero = b.add_symbol({.name = "x", .shndx = shn_xindex, .extended_index = 0});
    const u32 common = b.add_symbol({.name = "c", .shndx = shn_common});
    const auto bytes = b.build();
    auto file = ObjectFile::parse(bytes);
    ASSERT_TRUE(file.has_value());
    for (u32 i : {abs, xzero, common})
        EXPECT_FALSE(file->symbol(i)->section.has_value()) << i;
}

// With e_shnum zeroed, the real count is read from sh_size of the null section header (shoff +
// 20). ELF uses this for counts too large for sixteen bits; here a small count goes the same way.
TEST(ObjectFile, HugeSectionCountsComeFromTheNullSection) {
    ElfBuilder b;
    b.add_section({.name = ".text", .data = words({0})});
    auto bytes = b.build();
    const u32 shoff = load_le32(bytes, 32);
    const u16 count = load_le16(bytes, 48);
    store_le16(bytes, 48, 0);
    store_le32(bytes, shoff + 20, count);
    auto file = ObjectFile::parse(bytes);
    ASSERT_TRUE(file.has_value()) << file.error().message;
    EXPECT_EQ(file->section_count(), count);
    EXPECT_EQ(*file->section_name(1), ".text");
}

TEST(ObjectFile, ASectionNameTableIndexBeyondSixteenBitsComesFromTheNullSection) {
    ElfBuilder b;
    b.add_section({.name = ".text", .data = words({0})});
    auto bytes = b.build();
    const u32 shoff = load_le32(bytes, 32);
    const u16 count = load_le16(bytes, 48);
    const u16 names = load_le16(bytes, 50);
    // A second header table: the built headers, empty ones up to index
    // 0x10001 and there a copy of the name table's header.
    constexpr u32 far = 0x10001;
    // A 32-bit sh_link can name an index that the 16-bit e_shstrndx cannot. With far = 0x10001 the
    // new table holds far + 1 headers, 65538 * 40 bytes, appended after the old file contents.
    std::vector<u8> table(bytes.begin() + shoff, bytes.begin() + shoff + count * 40);
    // The zero-filled headers from count up to far - 1 are SHT_NULL entries that nothing names.
    table.resize(far * 40, 0);
    table.insert(table.end(), bytes.begin() + shoff + names * 40,
                 bytes.begin() + shoff + (names + 1) * 40);
    const auto table_offset = static_cast<u32>(bytes.size());
    bytes.insert(bytes.end(), table.begin(), table.end());
    store_le32(bytes, 32, table_offset);
    store_le16(bytes, 48, 0);
    // SHN_XINDEX in e_shstrndx sends the parser to the null header's sh_link, written two lines
    // below.
    store_le16(bytes, 50, shn_xindex);
    store_le32(bytes, table_offset + 20, far + 1);  // the null section's size: the count
    store_le32(bytes, table_offset + 24, far);      // its link: the name table's index
    auto file = ObjectFile::parse(bytes);
    ASSERT_TRUE(file.has_value()) << file.error().message;
    EXPECT_EQ(file->section_count(), far + 1);
    auto name = file->section_name(1);
    ASSERT_TRUE(name.has_value()) << name.error().message;
    EXPECT_EQ(*name, ".text");
    // The copied header at index far still points at the original name table data, so it resolves
    // its own name.
    EXPECT_EQ(*file->section_name(far), ".shstrtab");
}

// Each call copies the good image, overwrites one 16- or 32-bit header field and parses the
// result.
TEST(ObjectFile, RefusesTablesOutsideTheFile) {
    ElfBuilder b;
    b.add_section({.name = ".text", .data = words({0})});
    const auto good = b.build();
    auto patched = [&](usize at, u32 value, bool half) {
        std::vector<u8> bytes = good;
        if (half) {
            store_le16(bytes, at, static_cast<u16>(value));
        } else {
            store_le32(bytes, at, value);
        }
        return ObjectFile::parse(bytes);
    };
    // An e_shoff near 2^32 must be refused even though offset plus table size would wrap in 32
    // bits.
    EXPECT_EQ(patched(32, 0xFFFF'FFF0, false).error().message,
              "section header table lies outside the file");
    // 0xFFFF headers of 40 bytes each reach far past the end of the file.
    EXPECT_EQ(patched(48, 0xFFFF, true).error().message,
              "section header table lies outside the file");
    // A program header count of 2 is refused, because the message shows the built file's entry
    // size is 0.
    EXPECT_EQ(patched(44, 2, true).error().message, "program header size 0");
    // 51 bytes is one short of the 52-byte ELF32 header.
    EXPECT_FALSE(ObjectFile::parse(std::span<const u8>(good.data(), 51)).has_value());
}

// Section 1 is an allocated SHF_COMPRESSED section: a compression header with `kind` and the
// `recorded` size, then `stream` as given, so the header may disagree with the stream.
std::vector<u8> with_compressed(u32 kind, u32 recorded, const std::vector<u8>& stream) {
    ElfBuilder b;
    b.add_section({.name = ".data",
                   .flags = shf_alloc | shf_compressed,
                   .data = testing::compressed_section_data(kind, recorded, 1, stream)});
    return b.build();
}

std::vector<u8> zstd(const std::vector<u8>& plain) {
    return testing::compress_stream(elfcompress_zstd, plain);
}

// One zstd stream of 1000 bytes is paired with recorded sizes one below, one above and far above;
// only an exact match decompresses.
TEST(ObjectFile, DecompressesOnlyToTheRecordedSize) {
    const std::vector<u8> plain(1000, 7);
    struct Case {
        u32 kind;
        u32 recorded;
        const char* error;  // empty: decompresses to `plain`
    };
    // 0xFFFF'FFFF trips the 64 MiB cap, and 3 is neither the zlib nor the zstd type, so that case
    // names the type.
    const Case cases[] = {
        {elfcompress_zstd, 1000, ""},
        {elfcompress_zstd, 999, "section 1: zstd data exceeds its recorded size"},
        {elfcompress_zstd, 1001, "section 1: zstd data is shorter than its recorded size"},
        {elfcompress_zstd, 0xFFFF'FFFF, "section 1: decompressed size exceeds 64 MiB"},
        {3, 1000, "section 1: unknown compression type 3"},
    };
    for (const Case& c : cases) {
        const auto bytes = with_compressed(c.kind, c.recorded, zstd(plain));
        auto file = ObjectFile::parse(bytes);
        ASSERT_TRUE(file.has_value());
        auto data = file->section_data(1);
        // An empty error text marks the case expected to succeed.
        if (*c.error == 0) {
            ASSERT_TRUE(data.has_value()) << data.error().message;
            EXPECT_EQ(*data, plain);
        } else {
            ASSERT_FALSE(data.has_value()) << c.recorded;
            EXPECT_EQ(data.error().message, c.error);
        }
    }
}

// One MiB of zeros compresses to a small stream. Recording 64 MiB, which is within the cap, must
// still end as too short once the stream runs out.
TEST(ObjectFile, AForgedSizeAllocatesOnlyWhatTheStreamYields) {
    // A megabyte of zeros recorded as 64 MiB: refused as short, quickly.
    const auto bytes =
        with_compressed(elfcompress_zstd, 64u << 20, zstd(std::vector<u8>(1 << 20, 0)));
    auto file = ObjectFile::parse(bytes);
    ASSERT_TRUE(file.has_value());
    EXPECT_EQ(file->section_data(1).error().message,
              "section 1: zstd data is shorter than its recorded size");
    // Five arbitrary bytes are not a zlib stream, so the error is corruption rather than size.
    const auto garbage = with_compressed(elfcompress_zlib, 16, {1, 2, 3, 4, 5});
    EXPECT_EQ(ObjectFile::parse(garbage)->section_data(1).error().message,
              "section 1: zlib data is corrupt");
}

TEST(ObjectFile, TheRelocationsOfASectionStayWithinTheDecompressedSectionLimit) {
    // Two REL sections for section 1: one entry, then a compressed 64 MiB of
    // zero entries, a few KiB in the file. Together they exceed what one
    // section may decompress to and are refused before the entries are decoded.
    constexpr u32 limit = 64u << 20;
    // The compressed section is well formed and exactly at the limit, so it could decompress on
    // its own; the 8 bytes of .rel.a push the total to limit + 8.
    const std::vector<u8> compressed = testing::compressed_section_data(
        elfcompress_zstd, limit, 4, zstd(std::vector<u8>(limit, 0)));
    ElfBuilder b;
    b.add_section({.name = ".text", .data = words({0})});
    b.add_section({.name = ".rel.a", .type = sht_rel, .flags = 0, .data = words({0, 0})});
    b.add_section({.name = ".rel.b", .type = sht_rel, .flags = shf_compressed, .data = compressed});
    b.add_symbol({.name = "start", .shndx = 1});
    auto bytes = b.build();
    // Link both to the symbol table (index 4, after the three sections) and
    // apply them to section 1.
    const u32 shoff = load_le32(bytes, 32);
    // Writing sh_link = 4 and sh_info = 1 makes both sections relocations of section 1 against the
    // symbol table.
    for (u32 i : {2u, 3u}) {
        store_le32(bytes, shoff + i * 40 + 24, 4);
        store_le32(bytes, shoff + i * 40 + 28, 1);
    }
    auto file = ObjectFile::parse(bytes);
    ASSERT_TRUE(file.has_value()) << file.error().message;
    // Confirms that index 4 really is the symbol table, which the patch above assumes.
    ASSERT_EQ(file->section(4)->type, sht_symtab);
    auto relocations = file->relocations(1);
    ASSERT_FALSE(relocations.has_value());
    EXPECT_EQ(relocations.error().message, "relocations of section 1 exceed 64 MiB");
}

// Needs the SDK's prebuilt bootloader. It must have exactly one PT_LOAD with a nonzero memory
// size, at 0x4c000, holding 1 to 4096 bytes of file data.
TEST(ObjectFile, ReadsTheBootloaderSegment) {
    std::ifstream in(VUQ_TEST_SDK_ROOT "/bin/vuq/tile_bootloader_vuq2.elf", std::ios::binary);
    ASSERT_TRUE(in.good());
    const std::vector<u8> bytes((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
    auto file = ObjectFile::parse(bytes);
    ASSERT_TRUE(file.has_value()) << file.error().message;
    usize loads = 0;
    for (usize i = 0; i < file->program_headers().size(); ++i) {
        const ProgramHeader& p = file->program_headers()[i];
        if (p.type != pt_load || p.memsz == 0)
            continue;
        ++loads;
        EXPECT_EQ(p.vaddr, 0x4c000u);
        auto data = file->segment_data(i);
        ASSERT_TRUE(data.has_value());
        EXPECT_GT(data->size(), 0u);
        EXPECT_LE(data->size(), 4096u);
    }
    EXPECT_EQ(loads, 1u);

    // Dropping the last byte still parses, but the file range of segment 0 now ends past the file.
    std::vector<u8> cut(bytes.begin(), bytes.end() - 1);
    auto truncated = ObjectFile::parse(cut);
    ASSERT_TRUE(truncated.has_value());
    EXPECT_EQ(truncated->segment_data(0).error().message, "segment 0 lies outside the file");
}

}  // namespace
}  // namespace vuq::elf
