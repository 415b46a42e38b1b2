/*
 * Parses a 32-bit little-endian ELF image held in a caller's byte span and answers lookups over
 * it. parse checks the identity bytes, reads the section and program header tables, and records
 * the first symbol table and the relocation sections that point at it. Every later accessor
 * bounds-checks against the same span through file_range. Section data is copied out,
 * decompressing zlib or zstd sections, while symbols and relocations are decoded on demand.
 */
#include "vuq/elf/object.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "decompress.hpp"
#include "vuq/support/checked.hpp"
#include "vuq/support/le.hpp"
#include "vuq/support/try.hpp"

namespace vuq::elf {

namespace {

// Record sizes in bytes of the ELF32 layouts read below; the header's entry sizes must equal them
// before any entry offset is computed.
constexpr usize ehdr_size = 52;
constexpr usize shdr_size = 40;
constexpr usize phdr_size = 32;
constexpr usize sym_size = 16;
constexpr usize rel_size = 8;
constexpr usize rela_size = 12;
constexpr usize chdr_size = 12;

ObjectError error(std::string text) {
    return ObjectError{std::move(text)};
}

// Reads the ten 32-bit fields of the section header starting at byte `at`; the caller has already
// checked that `at + 40` lies inside `b`.
SectionHeader load_section_header(std::span<const u8> b, usize at) {
    return SectionHeader{
        .name = load_le32(b, at),
        .type = load_le32(b, at + 4),
        .flags = load_le32(b, at + 8),
        .addr = load_le32(b, at + 12),
        .offset = load_le32(b, at + 16),
        .size = load_le32(b, at + 20),
        .link = load_le32(b, at + 24),
        .info = load_le32(b, at + 28),
        .addralign = load_le32(b, at + 32),
        .entsize = load_le32(b, at + 36),
    };
}

// Reads the eight 32-bit fields of the program header starting at byte `at`; the caller has
// already checked that 32 bytes fit there.
ProgramHeader load_program_header(std::span<const u8> b, usize at) {
    return ProgramHeader{
        .type = load_le32(b, at),
        .offset = load_le32(b, at + 4),
        .vaddr = load_le32(b, at + 8),
        .paddr = load_le32(b, at + 12),
        .filesz = load_le32(b, at + 16),
        .memsz = load_le32(b, at + 20),
        .flags = load_le32(b, at + 24),
        .align = load_le32(b, at + 28),
    };
}

}  // namespace

// All fixed header offsets read below (16 to 50) lie inside the 52 bytes checked first. Any
// failure returns an error and no partial object.
ObjectResult<ObjectFile> ObjectFile::parse(std::span<const u8> bytes) {
    if (bytes.size() < ehdr_size)
        return std::unexpected(error("file is shorter than an ELF header"));
    if (bytes[0] != 0x7f || bytes[1] != 'E' || bytes[2] != 'L' || bytes[3] != 'F') {
        return std::unexpected(error("not an ELF file"));
    }
    if (bytes[4] != 1)
        return std::unexpected(error("not a 32-bit ELF file"));
    if (bytes[5] != 1)
        return std::unexpected(error("not a little-endian ELF file"));

    ObjectFile file;
    // Only the view is kept, so the bytes must outlive the object and every span or string view it
    // returns.
    file.bytes_ = bytes;
    file.header_ = FileHeader{
        .type = load_le16(bytes, 16),
        .machine = load_le16(bytes, 18),
        .entry = load_le32(bytes, 24),
        .flags = load_le32(bytes, 36),
    };
    const u32 phoff = load_le32(bytes, 28);
    const u32 shoff = load_le32(bytes, 32);
    const u16 phentsize = load_le16(bytes, 42);
    // These three stay mutable because section 0 can replace the header's values.
    u32 phnum = load_le16(bytes, 44);
    const u16 shentsize = load_le16(bytes, 46);
    u32 shnum = load_le16(bytes, 48);
    u32 shstrndx = load_le16(bytes, 50);

    if (shoff != 0) {
        if (shentsize != shdr_size) {
            return std::unexpected(error(fmt::format("section header size {}", shentsize)));
        }
        // Counts that do not fit the header live in the null section header.
        VUQ_TRY_ASSIGN(const auto first, file.file_range(shoff, shdr_size, "section header table"));
        // For example, a file with 70000 sections stores 0 in the header's count and 70000 in the
        // size field of section 0.
        const SectionHeader null_section = load_section_header(first, 0);
        if (shnum == 0)
            shnum = null_section.size;
        if (shstrndx == shn_xindex)
            shstrndx = null_section.link;
        // This extended program header count is only read when a section header table exists.
        if (phnum == 0xffff)
            phnum = null_section.info;
        VUQ_TRY_ASSIGN(const auto table,
                       file.file_range(shoff, u64{shnum} * shdr_size, "section header table"));
        file.sections_.reserve(shnum);
        for (u32 i = 0; i < shnum; ++i) {
            file.sections_.push_back(load_section_header(table, usize{i} * shdr_size));
        }
        // Index 0 means no name table and is accepted even with no sections; section_name reports
        // it later.
        if (shstrndx >= shnum && shstrndx != 0) {
            return std::unexpected(error(fmt::format("section name table index {}", shstrndx)));
        }
        file.shstrndx_ = shstrndx;
    }
    // With no program headers, phoff is never checked.
    if (phnum != 0) {
        if (phentsize != phdr_size) {
            return std::unexpected(error(fmt::format("program header size {}", phentsize)));
        }
        VUQ_TRY_ASSIGN(const auto table,
                       file.file_range(phoff, u64{phnum} * phdr_size, "program header table"));
        file.program_headers_.reserve(phnum);
        for (u32 i = 0; i < phnum; ++i) {
            file.program_headers_.push_back(load_program_header(table, usize{i} * phdr_size));
        }
    }
    // Starting at 1 skips the null section, and the break keeps only the first symbol table. An
    // entry size of 0 is accepted, and trailing bytes short of a whole entry are dropped: a size
    // of 40 gives 2 symbols.
    for (usize i = 1; i < file.sections_.size(); ++i) {
        const SectionHeader& s = file.sections_[i];
        if (s.type != sht_symtab)
            continue;
        if ((s.flags & shf_compressed) != 0) {
            return std::unexpected(error("symbol table is compressed"));
        }
        if (s.entsize != sym_size && s.entsize != 0) {
            return std::unexpected(error(fmt::format("symbol table entry size {}", s.entsize)));
        }
        // The range is checked once here, so symbol() can slice entries without checking again.
        VUQ_TRY(file.file_range(s.offset, s.size, "symbol table"));
        file.symtab_ = i;
        file.symbol_count_ = s.size / sym_size;
        break;
    }
    // Found in one pass here, so that reading the relocations of every
    // section stays linear in the number of sections.
    for (usize i = 1; file.symtab_ && i < file.sections_.size(); ++i) {
        const SectionHeader& s = file.sections_[i];
        // Each pair is (target section from info, relocation section index). Only tables linked to
        // the chosen symbol table are kept, and none when there is no symbol table.
        if ((s.type == sht_rel || s.type == sht_rela) && s.link == *file.symtab_)
            file.relocation_sections_.emplace_back(s.info, i);
    }
    // Sorting by target, then by relocation section, lets for_each_relocation find a target's
    // tables with lower_bound and read them in section order.
    std::ranges::sort(file.relocation_sections_);
    return file;
}

ObjectResult<std::span<const u8>> ObjectFile::file_range(u64 offset, u64 size,
                                                         std::string_view what) const {
    // Testing offset first keeps the subtraction from wrapping, and comparing against the
    // remainder avoids overflow in offset + size. A zero size at the end of the file gives an
    // empty span.
    if (offset > bytes_.size() || size > bytes_.size() - offset) {
        return std::unexpected(error(fmt::format("{} lies outside the file", what)));
    }
    return bytes_.subspan(offset, size);
}

ObjectResult<SectionHeader> ObjectFile::section(usize index) const {
    if (index >= sections_.size()) {
        return std::unexpected(error(fmt::format("section index {} out of range", index)));
    }
    return sections_[index];
}

// The offset must fall inside the table and a NUL must follow within it; the result views the file
// bytes without the terminator.
ObjectResult<std::string_view> ObjectFile::string_at(usize table, u32 offset) const {
    VUQ_TRY_ASSIGN(const SectionHeader header, section(table));
    if (header.type != sht_strtab || (header.flags & shf_compressed) != 0) {
        return std::unexpected(error(fmt::format("section {} is not a string table", table)));
    }
    VUQ_TRY_ASSIGN(const auto data, file_range(header.offset, header.size, "string table"));
    if (offset >= data.size()) {
        return std::unexpected(error(fmt::format("string offset {} out of range", offset)));
    }
    const auto text = data.subspan(offset);
    for (usize i = 0; i < text.size(); ++i) {
        if (text[i] == 0)
            return std::string_view(reinterpret_cast<const char*>(text.data()), i);
    }
    return std::unexpected(error("unterminated string"));
}

ObjectResult<std::string_view> ObjectFile::section_name(usize index) const {
    VUQ_TRY_ASSIGN(const SectionHeader header, section(index));
    if (shstrndx_ == 0)
        return std::unexpected(error("no section name table"));
    return string_at(shstrndx_, header.name);
}

ObjectResult<std::vector<u8>> ObjectFile::section_data(usize index) const {
    VUQ_TRY_ASSIGN(const SectionHeader header, section(index));
    // NOBITS sections occupy no file bytes, so they read as empty whatever their size.
    if (header.type == sht_nobits)
        return std::vector<u8>{};
    VUQ_TRY_ASSIGN(const auto data,
                   file_range(header.offset, header.size, fmt::format("section {}", index)));
    if ((header.flags & shf_compressed) == 0)
        return std::vector<u8>(data.begin(), data.end());

    // The 12-byte header holds the kind at 0 and the decompressed size at 4; the alignment word at
    // 8 is not read.
    if (data.size() < chdr_size) {
        return std::unexpected(error(fmt::format("section {} has no compression header", index)));
    }
    const u32 kind = load_le32(data, 0);
    const u32 size = load_le32(data, 4);
    const auto stream = data.subspan(chdr_size);
    ObjectResult<std::vector<u8>> out =
        kind == elfcompress_zlib ? inflate_zlib(stream, size)
        : kind == elfcompress_zstd
            ? decompress_zstd(stream, size)
            : std::unexpected(error(fmt::format("unknown compression type {}", kind)));
    // Decompression errors are prefixed with the section index.
    if (!out) {
        return std::unexpected(error(fmt::format("section {}: {}", index, out.error().message)));
    }
    return out;
}

ObjectResult<Symbol> ObjectFile::symbol(usize index) const {
    if (!symtab_ || index >= symbol_count_) {
        return std::unexpected(error(fmt::format("symbol index {} out of range", index)));
    }
    const SectionHeader& table = sections_[*symtab_];
    // Offset plus index times 16 stays in range because parse checked the table and index is below
    // the entry count.
    const auto b = bytes_.subspan(table.offset + index * sym_size, sym_size);
    // The high four bits of info are the binding and the low four the type: 0x12 gives binding 1,
    // type 2.
    const u8 info = b[12];
    Symbol sym{
        .index = static_cast<u32>(index),
        .name = load_le32(b, 0),
        .value = load_le32(b, 4),
        .size = load_le32(b, 8),
        .binding = static_cast<u8>(info >> 4),
        .type = static_cast<u8>(info & 0xf),
        .other = b[13],
        .shndx = load_le16(b, 14),
        .section = std::nullopt,
    };
    if (sym.shndx == shn_xindex) {
        // The extended index table is the SHT_SYMTAB_SHNDX section linked to
        // this symbol table, one word per symbol.
        std::optional<u32> extended;
        // Each call scans every section for the first index table linked to this symbol table; an
        // index past that table's words ends the search with an error.
        for (usize i = 1; i < sections_.size() && !extended; ++i) {
            const SectionHeader& s = sections_[i];
            if (s.type != sht_symtab_shndx || s.link != *symtab_)
                continue;
            VUQ_TRY_ASSIGN(const auto words,
                           file_range(s.offset, s.size, "extended section index table"));
            if (index >= words.size() / 4)
                break;
            extended = load_le32(words, index * 4);
        }
        if (!extended) {
            return std::unexpected(
                error(fmt::format("symbol {} has no extended section index", index)));
        }
        // An extended index of 0 leaves the section empty, as for undefined symbols.
        if (*extended != 0)
            sym.section = *extended;
    } else if (sym.shndx != shn_undef && sym.shndx < shn_loreserve) {
        sym.section = sym.shndx;
    }
    return sym;
}

ObjectResult<std::string_view> ObjectFile::symbol_name(const Symbol& sym) const {
    if (!symtab_)
        return std::unexpected(error("no symbol table"));
    // Names come from the string table named by the symbol table's link field.
    return string_at(sections_[*symtab_].link, sym.name);
}

ObjectResult<std::vector<Relocation>> ObjectFile::relocations(usize section_index) const {
    std::vector<Relocation> out;
    // Returning true from the visitor collects every entry.
    VUQ_TRY(for_each_relocation(section_index, [&](const Relocation& rel) {
        out.push_back(rel);
        return true;
    }));
    return out;
}

ObjectResult<void> ObjectFile::for_each_relocation(
    usize section_index, const std::function<bool(const Relocation&)>& visit) const {
    // Every relocation section of the section is read and checked before the
    // first entry is visited. Each compressed one may hold up to the
    // decompression limit in a few bytes of file; together they stay within
    // that limit too.
    std::vector<std::pair<usize, std::vector<u8>>> tables;  // (entry size, data)
    u64 total = 0;
    // The projection compares only target indices; the loop below stops at the first pair for
    // another target.
    const auto first = std::ranges::lower_bound(relocation_sections_, section_index, {},
                                                [](const auto& r) { return usize{r.first}; });
    for (auto it = first; it != relocation_sections_.end() && it->first == section_index; ++it) {
        const usize i = it->second;
        // The entry size comes from the section type, not its entsize field.
        const usize entry = sections_[i].type == sht_rela ? rela_size : rel_size;
        VUQ_TRY_ASSIGN(std::vector<u8> data, section_data(i));
        if (data.size() % entry != 0) {
            return std::unexpected(
                error(fmt::format("relocation section {} size is not a multiple of {}", i, entry)));
        }
        total += data.size();
        // The running total counts decompressed bytes of all tables, so several small compressed
        // tables cannot together exceed the limit.
        if (total > max_decompressed_section) {
            return std::unexpected(
                error(fmt::format("relocations of section {} exceed 64 MiB", section_index)));
        }
        tables.emplace_back(entry, std::move(data));
    }
    for (const auto& [entry, data] : tables) {
        for (usize at = 0; at < data.size(); at += entry) {
            // The low byte of info is the type and the upper 24 bits the symbol: 0x00000502 gives
            // symbol 5, type 2. RELA addends are sign-extended from 32 bits; REL entries get 0.
            const u32 info = load_le32(data, at + 4);
            const Relocation rel{
                .offset = load_le32(data, at),
                .type = info & 0xff,
                .symbol = info >> 8,
                .addend = entry == rela_size ? i64{static_cast<i32>(load_le32(data, at + 8))} : 0,
            };
            // A visitor returning false stops the walk early, still reporting success.
            if (!visit(rel))
                return {};
        }
    }
    return {};
}

ObjectResult<std::span<const u8>> ObjectFile::segment_data(usize index) const {
    if (index >= program_headers_.size()) {
        return std::unexpected(error(fmt::format("segment index {} out of range", index)));
    }
    const ProgramHeader& p = program_headers_[index];
    // Only filesz bytes of the file are returned; memsz is not used here.
    return file_range(p.offset, p.filesz, fmt::format("segment {}", index));
}

}  // namespace vuq::elf
