/*
 * Writes 32-bit little-endian ELF files: write_object turns an assembled Module into a relocatable
 * object, and write_executable wraps one loadable segment. write_object builds SectionOut entries
 * in section-header order: null, the module's sections, one .rela per section with fixups, then
 * .symtab, .strtab and .shstrtab. It keeps local symbols before global ones and names everything
 * through two StringTable instances. assemble_file then lays out section bytes and headers and
 * writes the file header last, once the header-table offset is known.
 */
#include "elf_writer.hpp"

#include <algorithm>
#include <map>

#include "util.hpp"

namespace qub {

namespace {

constexpr std::uint32_t sht_progbits = 1, sht_symtab = 2, sht_strtab = 3, sht_rela = 4,
                        sht_nobits = 8;
constexpr std::uint32_t shf_write = 1, shf_alloc = 2, shf_execinstr = 4, shf_info_link = 0x40;
constexpr std::uint8_t stb_local = 0, stb_global = 1, stb_weak = 2;
constexpr std::uint8_t stt_notype = 0, stt_object = 1, stt_func = 2, stt_section = 3, stt_file = 4;
constexpr std::uint16_t shn_abs = 0xfff1;

// Builds a NUL-separated string section in which byte 0 is the empty string, so offset 0 means no
// name.
class StringTable {
  public:
    StringTable() { bytes_.push_back(0); }
    std::uint32_t add(const std::string& s) {
        if (s.empty())
            return 0;
        // A repeated string returns its first offset, so each name is stored once.
        auto found = offsets_.find(s);
        if (found != offsets_.end())
            return found->second;
        const auto at = static_cast<std::uint32_t>(bytes_.size());
        bytes_.insert(bytes_.end(), s.begin(), s.end());
        bytes_.push_back(0);
        offsets_[s] = at;
        return at;
    }
    const std::vector<std::uint8_t>& bytes() const { return bytes_; }

  private:
    std::vector<std::uint8_t> bytes_;
    std::map<std::string, std::uint32_t> offsets_;
};

struct SectionOut {
    std::uint32_t name, type, flags, link = 0, info = 0, align, entsize = 0;
    std::vector<std::uint8_t> data;
    std::uint32_t size;  // differs from data.size() only for NOBITS
};

struct SymbolOut {
    std::uint32_t name, value, size;
    std::uint8_t info;
    std::uint16_t shndx;
};

// Emits the 16-byte ELF symbol layout: name, value, size, info, a 0 other byte, then the section
// index.
void put_symbol(std::vector<std::uint8_t>& out, const SymbolOut& s) {
    put32(out, s.name);
    put32(out, s.value);
    put32(out, s.size);
    out.push_back(s.info);
    out.push_back(0);
    put16(out, s.shndx);
}

std::uint32_t section_flags(SectionKind kind) {
    switch (kind) {
        case SectionKind::Text:
            return shf_alloc | shf_execinstr;
        case SectionKind::Data:
            return shf_alloc | shf_write;
        case SectionKind::Rodata:
            return shf_alloc;
        case SectionKind::Bss:
            return shf_alloc | shf_write;
    }
    return 0;
}

// An explicit .type wins; otherwise labels in text sections are NOTYPE and labels in any other
// kind are OBJECT.
std::uint8_t symbol_type(const Module& module, const std::string& name, SectionKind kind) {
    auto found = module.types.find(name);
    const SymbolType t = found == module.types.end() ? SymbolType::Default : found->second;
    switch (t) {
        case SymbolType::Function:
            return stt_func;
        case SymbolType::Object:
            return stt_object;
        case SymbolType::NoType:
            return stt_notype;
        case SymbolType::Default:
            break;
    }
    return kind == SectionKind::Text ? stt_notype : stt_object;
}

std::uint8_t binding_of(Binding b) {
    // The result goes into the top four bits of the symbol info byte.
    return b == Binding::Weak ? stb_weak : b == Binding::Global ? stb_global : stb_local;
}

constexpr std::uint32_t file_header_size = 52;
constexpr std::uint16_t program_header_size = 32;
constexpr std::uint16_t section_header_size = 40;

struct FileHeader {
    std::uint16_t type;
    std::uint32_t entry, phoff, shoff;
    std::uint16_t phnum, shnum, shstrndx;
};

std::vector<std::uint8_t> file_header(const FileHeader& h) {
    // Identification bytes: class 1 for 32-bit, data 1 for little-endian, version 1, then zero
    // padding to 16 bytes.
    std::vector<std::uint8_t> out{0x7f, 'E', 'L', 'F', 1, 1, 1, 0};
    out.resize(16, 0);
    put16(out, h.type);
    put16(out, machine_vuq);
    put32(out, 1);
    put32(out, h.entry);
    put32(out, h.phoff);
    put32(out, h.shoff);
    put32(out, 0);
    put16(out, file_header_size);
    // The program header entry size is reported as 0 when there are no program headers.
    put16(out, h.phnum == 0 ? 0 : program_header_size);
    put16(out, h.phnum);
    put16(out, section_header_size);
    put16(out, h.shnum);
    put16(out, h.shstrndx);
    return out;
}

void pad_to_word(std::vector<std::uint8_t>& out) {
    // Rounds up to a multiple of 4: a size of 13 becomes 16.
    out.resize((out.size() + 3) / 4 * 4, 0);
}

std::vector<std::uint8_t> assemble_file(std::vector<SectionOut>& sections, std::uint32_t shstrndx) {
    std::vector<std::uint8_t> out(file_header_size, 0);
    std::vector<std::uint32_t> offsets(sections.size(), 0);
    // Index 0 is the null section and contributes no bytes; every other section starts on a 4-byte
    // boundary, and NOBITS sections add nothing but still get an offset.
    for (std::size_t i = 1; i < sections.size(); ++i) {
        pad_to_word(out);
        offsets[i] = static_cast<std::uint32_t>(out.size());
        out.insert(out.end(), sections[i].data.begin(), sections[i].data.end());
    }
    pad_to_word(out);
    const auto shoff = static_cast<std::uint32_t>(out.size());
    for (std::size_t i = 0; i < sections.size(); ++i) {
        const SectionOut& s = sections[i];
        // The null section header is 40 zero bytes.
        if (i == 0) {
            out.insert(out.end(), section_header_size, 0);
            continue;
        }
        put32(out, s.name);
        put32(out, s.type);
        put32(out, s.flags);
        put32(out, 0);
        put32(out, offsets[i]);
        // Uses s.size rather than data.size(), so a bss section reports its size without bytes in
        // the file.
        put32(out, s.size);
        put32(out, s.link);
        put32(out, s.info);
        put32(out, s.align);
        put32(out, s.entsize);
    }
    const auto header = file_header({.type = 1,  // ET_REL
                                     .entry = 0,
                                     .phoff = 0,
                                     .shoff = shoff,
                                     .phnum = 0,
                                     .shnum = static_cast<std::uint16_t>(sections.size()),
                                     .shstrndx = static_cast<std::uint16_t>(shstrndx)});
    // The header overwrites the 52 zero bytes reserved at the start.
    std::copy(header.begin(), header.end(), out.begin());
    return out;
}

}  // namespace

std::vector<std::uint8_t> write_object(const Module& module, const std::string& source_name) {
    StringTable shstrtab;
    StringTable strtab;
    // Slot 0 is the null section, so module section i becomes header index i + 1.
    std::vector<SectionOut> sections(1);
    for (const Section& s : module.sections) {
        const bool bss = s.kind == SectionKind::Bss;
        sections.push_back(SectionOut{shstrtab.add(s.name), bss ? sht_nobits : sht_progbits,
                                      section_flags(s.kind), 0, 0, s.align, 0,
                                      bss ? std::vector<std::uint8_t>{} : s.data, s.size});
    }

    // Locals first: the file symbol and one section symbol per section.
    std::vector<SymbolOut> symbols{SymbolOut{0, 0, 0, 0, 0}};
    symbols.push_back(SymbolOut{strtab.add(source_name), 0, 0, stt_file, shn_abs});
    for (std::size_t i = 0; i < module.sections.size(); ++i) {
        symbols.push_back(SymbolOut{0, 0, 0, stt_section, static_cast<std::uint16_t>(i + 1)});
    }
    // Locals are the null symbol, the file symbol and one per section, so 3 sections give
    // first_global 5; .symtab's info field takes this value.
    const auto first_global = static_cast<std::uint32_t>(symbols.size());
    std::map<std::string, std::uint32_t> global_index;
    // Only labels with Global or Weak binding get symbols of their own; relocations reach local
    // labels through section symbols.
    for (const Label& l : module.labels) {
        const Binding b = module.binding(l.name);
        if (b == Binding::Local)
            continue;
        const SectionKind kind = module.sections[l.section].kind;
        global_index[l.name] = static_cast<std::uint32_t>(symbols.size());
        symbols.push_back(SymbolOut{
            strtab.add(l.name), l.offset, 0,
            static_cast<std::uint8_t>(binding_of(b) << 4 | symbol_type(module, l.name, kind)),
            static_cast<std::uint16_t>(l.section + 1)});
    }
    // After finish, external_order holds only undefined names; each becomes an undefined symbol
    // with section index 0, weak if declared .weak and global otherwise.
    for (const std::string& name : module.external_order) {
        const Binding b = module.binding(name);
        global_index[name] = static_cast<std::uint32_t>(symbols.size());
        symbols.push_back(
            SymbolOut{strtab.add(name), 0, 0,
                      static_cast<std::uint8_t>((b == Binding::Weak ? stb_weak : stb_global) << 4 |
                                                stt_notype),
                      0});
    }

    const auto user_sections = static_cast<std::uint32_t>(module.sections.size());
    const auto rela_sections = static_cast<std::uint32_t>(
        std::ranges::count_if(module.sections, [](const Section& s) { return !s.fixups.empty(); }));
    // With 2 sections of which one has fixups, .symtab is header 1 + 2 + 1 = 4, .strtab 5 and
    // .shstrtab 6.
    const std::uint32_t symtab_index = 1 + user_sections + rela_sections;
    for (std::size_t i = 0; i < module.sections.size(); ++i) {
        const Section& s = module.sections[i];
        if (s.fixups.empty())
            continue;
        // Each rela section links to .symtab, applies to target section i + 1, and uses 12-byte
        // entries aligned to 4.
        SectionOut rela{shstrtab.add(".rela" + s.name),
                        sht_rela,
                        shf_info_link,
                        symtab_index,
                        static_cast<std::uint32_t>(i + 1),
                        4,
                        12,
                        {},
                        0};
        for (const Fixup& f : s.fixups) {
            std::uint32_t symbol = 0;
            std::int64_t addend = f.addend;
            // Symbols with their own entry are referenced directly; otherwise the section symbol
            // at index section + 2 is used with the label offset folded in, so a label at 0x20 in
            // section 0 with addend 4 gives symbol 2 and addend 0x24.
            if (auto found = global_index.find(f.symbol); found != global_index.end()) {
                symbol = found->second;
            } else {
                const Label* l = module.find_label(f.symbol);
                symbol = static_cast<std::uint32_t>(l->section + 2);
                addend += l->offset;
            }
            put32(rela.data, f.offset);
            // The symbol index sits above the 8-bit relocation type.
            put32(rela.data, symbol << 8 | f.type);
            put32(rela.data, static_cast<std::uint32_t>(addend));
        }
        rela.size = static_cast<std::uint32_t>(rela.data.size());
        sections.push_back(std::move(rela));
    }

    SectionOut symtab{
        shstrtab.add(".symtab"), sht_symtab, 0, symtab_index + 1, first_global, 4, 16, {}, 0};
    for (const SymbolOut& s : symbols)
        put_symbol(symtab.data, s);
    symtab.size = static_cast<std::uint32_t>(symtab.data.size());
    sections.push_back(std::move(symtab));
    // strtab's bytes are copied here, after every symbol name has been added.
    SectionOut str{shstrtab.add(".strtab"), sht_strtab, 0, 0, 0, 1, 0, strtab.bytes(), 0};
    str.size = static_cast<std::uint32_t>(str.data.size());
    sections.push_back(std::move(str));
    const std::uint32_t shstrndx = symtab_index + 2;
    // Its own name is added before the bytes are copied, so ".shstrtab" appears in the table it
    // names.
    SectionOut names{shstrtab.add(".shstrtab"), sht_strtab, 0, 0, 0, 1, 0, {}, 0};
    names.data = shstrtab.bytes();
    names.size = static_cast<std::uint32_t>(names.data.size());
    sections.push_back(std::move(names));
    return assemble_file(sections, shstrndx);
}

std::vector<std::uint8_t> write_executable(const std::vector<std::uint8_t>& segment,
                                           std::uint32_t address) {
    // The segment bytes start after the 52-byte file header and the single 32-byte program header,
    // at offset 84.
    constexpr std::uint32_t data_offset = file_header_size + program_header_size;
    // The program header right after the file header; no section headers.
    std::vector<std::uint8_t> out = file_header({.type = 2,  // ET_EXEC
                                                 .entry = address,
                                                 .phoff = file_header_size,
                                                 .shoff = 0,
                                                 .phnum = 1,
                                                 .shnum = 0,
                                                 .shstrndx = 0});
    const auto size = static_cast<std::uint32_t>(segment.size());
    put32(out, 1);  // PT_LOAD
    put32(out, data_offset);
    // Virtual and physical address are both the load address, which is also the entry point, so
    // execution starts at the segment's first byte.
    put32(out, address);
    put32(out, address);
    // File size and memory size are equal, so nothing is zero-filled past the bytes given.
    put32(out, size);
    put32(out, size);
    put32(out, 5);  // read and execute
    // Segment alignment of 4.
    put32(out, 4);
    out.insert(out.end(), segment.begin(), segment.end());
    return out;
}

}  // namespace qub
