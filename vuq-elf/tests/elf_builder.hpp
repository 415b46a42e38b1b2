/*
 * Assembles an ELF32 little-endian relocatable file from sections, symbols and relocation sets
 * that were registered beforehand. build() only reads that state, so it can run more than once.
 * Section order is fixed: the null section, the user sections in the order added, one section per
 * add_relocations call, then .symtab and .strtab. Next comes .symtab_shndx, only when some symbol
 * carries an extended index, and .shstrtab is last. That order is what lets symbols and relocation
 * sets use the indices from add_section and add_symbol before build() runs.
 */
#pragma once

// Builds small ELF32 little-endian relocatable objects by hand, so that tests
// can reach the corners no assembler produces: reserved section indices,
// compressed sections, unknown relocation types, broken tables.

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "compressed_section.hpp"
#include "vuq/elf/object.hpp"
#include "vuq/support/le.hpp"

namespace vuq::elf::testing {

// A user section. If size exceeds data.size() on a section that is not NOBITS, the header claims
// bytes that were never written, and the link tests use that to get an out-of-file section.
struct TestSection {
    std::string name;
    u32 type = sht_progbits;
    u32 flags = shf_alloc | shf_execinstr;
    u32 align = 4;
    std::vector<u8> data;
    std::optional<u32> size;  // sh_size when it is not data.size() (SHT_NOBITS)
};

// st_size and st_other are always written as zero. With shndx set to shn_xindex, extended_index
// carries the real section number.
struct TestSymbol {
    std::string name;
    u32 value = 0;
    u8 binding = stb_global;
    u8 type = stt_func;
    u16 shndx = 1;
    std::optional<u32> extended_index;  // written to the SHT_SYMTAB_SHNDX table
};

// symbol is an index returned by add_symbol, or 0 for the null symbol. addend reaches the file
// only in RELA sets.
struct TestRelocation {
    u32 offset;
    u32 type;
    u32 symbol;
    i32 addend = 0;
};

class ElfBuilder {
  public:
    // e_machine. The default is the one inspect_object reports as Kestrine, and tests set another
    // value to see it refused.
    u16 machine = 0xF8;

    // Returns the section's index (user sections come first, from 1).
    u32 add_section(TestSection s) {
        sections_.push_back(std::move(s));
        return static_cast<u32>(sections_.size());
    }
    // Returns the symbol's index (from 1).
    u32 add_symbol(TestSymbol s) {
        symbols_.push_back(std::move(s));
        return static_cast<u32>(symbols_.size());
    }
    // `compression` 0 writes the entries as they are, elfcompress_zlib or
    // elfcompress_zstd a compressed section of them.
    void add_relocations(u32 section, bool rela, std::vector<TestRelocation> entries,
                         u32 compression = 0) {
        // Encoding waits for build(). section is the index add_section returned, and it becomes
        // the relocation section's sh_info.
        relocations_.push_back({section, rela, std::move(entries), compression});
    }

    std::vector<u8> build() const {
        struct Out {
            u32 name, type, flags, link, info, align, entsize;
            std::vector<u8> data;
            u32 size;
        };
        // The leading NUL makes name offset 0 the empty name. add_name never shares names, so each
        // repeated .rela or .rel gets its own offset.
        std::vector<u8> shstr{0};
        auto add_name = [&](const std::string& n) {
            const auto at = static_cast<u32>(shstr.size());
            shstr.insert(shstr.end(), n.begin(), n.end());
            shstr.push_back(0);
            return at;
        };
        std::vector<Out> out(1);
        for (const TestSection& s : sections_) {
            out.push_back({add_name(s.name), s.type, s.flags, 0, 0, s.align, 0,
                           s.type == sht_nobits ? std::vector<u8>{} : s.data,
                           s.size.value_or(static_cast<u32>(s.data.size()))});
        }
        const bool need_shndx = std::ranges::any_of(
            symbols_, [](const TestSymbol& s) { return s.extended_index.has_value(); });
        // Fixed before the relocation sections are built, because each one links to it. With 2
        // user sections and 3 relocation sets the index is 1 + 2 + 3 = 6.
        const auto symtab = static_cast<u32>(out.size() + relocations_.size());
        for (const auto& r : relocations_) {
            Out o{add_name(r.rela ? ".rela" : ".rel"),
                  r.rela ? sht_rela : sht_rel,
                  0,
                  symtab,
                  r.section,
                  4,
                  r.rela ? 12u : 8u,
                  {},
                  0};
            for (const TestRelocation& e : r.entries) {
                append_le32(o.data, e.offset);
                // r_info puts the symbol above the 8-bit type, so symbol 3 with type 8 gives
                // 0x308.
                append_le32(o.data, e.symbol << 8 | e.type);
                if (r.rela)
                    append_le32(o.data, static_cast<u32>(e.addend));
            }
            // The entries become a compression header (plain length, alignment 4) followed by the
            // stream. The flags become shf_compressed alone, and sh_size below is the compressed
            // length.
            if (r.compression != 0) {
                o.flags = shf_compressed;
                o.data = compressed_section_data(r.compression, static_cast<u32>(o.data.size()), 4,
                                                 compress_stream(r.compression, o.data));
            }
            o.size = static_cast<u32>(o.data.size());
            out.push_back(std::move(o));
        }
        std::vector<u8> strtab{0};
        // sh_link names .strtab, which always follows. sh_info is written as 1 whatever the
        // bindings.
        Out sym{add_name(".symtab"), sht_symtab, 0, symtab + 1, 1, 4, 16, {}, 0};
        // Entry 0 is the all-zero null symbol, and the shndx table starts with a matching zero
        // word.
        sym.data.resize(16, 0);
        std::vector<u8> shndx(4, 0);
        for (const TestSymbol& s : symbols_) {
            u32 name = 0;
            if (!s.name.empty()) {
                name = static_cast<u32>(strtab.size());
                strtab.insert(strtab.end(), s.name.begin(), s.name.end());
                strtab.push_back(0);
            }
            append_le32(sym.data, name);
            append_le32(sym.data, s.value);
            append_le32(sym.data, 0);
            sym.data.push_back(static_cast<u8>(s.binding << 4 | s.type));
            sym.data.push_back(0);
            append_le16(sym.data, s.shndx);
            append_le32(shndx, s.extended_index.value_or(0));
        }
        sym.size = static_cast<u32>(sym.data.size());
        out.push_back(std::move(sym));
        out.push_back({add_name(".strtab"), sht_strtab, 0, 0, 0, 1, 0, strtab,
                       static_cast<u32>(strtab.size())});
        // Emitted only when needed. It holds one word per symbol, the null one included, and links
        // back to the symbol table.
        if (need_shndx) {
            out.push_back({add_name(".symtab_shndx"), sht_symtab_shndx, 0, symtab, 0, 4, 4, shndx,
                           static_cast<u32>(shndx.size())});
        }
        const auto shstrndx = static_cast<u32>(out.size());
        // The name is added before the table is copied, so .shstrtab's own name lies inside it.
        const u32 shstr_name = add_name(".shstrtab");
        out.push_back(
            {shstr_name, sht_strtab, 0, 0, 0, 1, 0, shstr, static_cast<u32>(shstr.size())});

        std::vector<u8> file(52, 0);
        std::vector<u32> offsets(out.size(), 0);
        // Data follows the 52-byte header, each piece at a 4-aligned file offset whatever its
        // sh_addralign. NOBITS sections add no bytes and record the offset where they would start.
        for (usize i = 1; i < out.size(); ++i) {
            while (file.size() % 4 != 0)
                file.push_back(0);
            offsets[i] = static_cast<u32>(file.size());
            file.insert(file.end(), out[i].data.begin(), out[i].data.end());
        }
        while (file.size() % 4 != 0)
            file.push_back(0);
        const auto shoff = static_cast<u32>(file.size());
        file.resize(file.size() + 40, 0);
        for (usize i = 1; i < out.size(); ++i) {
            // Ten words in Elf32_Shdr order, after 40 zero bytes for the null header. sh_addr is
            // always 0.
            for (u32 v : {out[i].name, out[i].type, out[i].flags, 0u, offsets[i], out[i].size,
                          out[i].link, out[i].info, out[i].align, out[i].entsize}) {
                append_le32(file, v);
            }
        }
        const u8 ident[] = {0x7f, 'E', 'L', 'F', 1, 1, 1};
        std::copy(std::begin(ident), std::end(ident), file.begin());
        // e_type 1 marks a relocatable file. No program headers are described, so their fields
        // stay zero.
        store_le16(file, 16, 1);
        store_le16(file, 18, machine);
        store_le32(file, 20, 1);
        store_le32(file, 32, shoff);
        store_le16(file, 40, 52);
        store_le16(file, 46, 40);
        store_le16(file, 48, static_cast<u16>(out.size()));
        store_le16(file, 50, static_cast<u16>(shstrndx));
        return file;
    }

  private:
    struct RelocationSet {
        u32 section;
        bool rela;
        std::vector<TestRelocation> entries;
        u32 compression;
    };
    std::vector<TestSection> sections_;
    std::vector<TestSymbol> symbols_;
    std::vector<RelocationSet> relocations_;
};

// Little-endian words as section contents.
inline std::vector<u8> words(std::initializer_list<u32> w) {
    std::vector<u8> out;
    // Low byte first, so words({1, 2}) is 01 00 00 00 02 00 00 00.
    for (u32 v : w)
        append_le32(out, v);
    return out;
}

}  // namespace vuq::elf::testing
