#pragma once

// A reader of 32-bit little-endian ELF files: section headers, the symbol
// table (with extended section indices), REL and RELA relocations and program
// headers. Parsing checks only the header tables; everything else is read, and
// compressed sections are decompressed, when asked for, so a damaged part of an
// object fails only the caller that needs it.
//
// An `ObjectFile` views the bytes it was parsed from: they must outlive it.

#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vuq/support/types.hpp"

namespace vuq::elf {

// Why the reader refused a file or a part of it.
struct ObjectError {
    std::string message;
    bool operator==(const ObjectError&) const = default;
};

template <typename T>
using ObjectResult = std::expected<T, ObjectError>;

inline constexpr u32 sht_progbits = 1;
inline constexpr u32 sht_symtab = 2;
inline constexpr u32 sht_strtab = 3;
inline constexpr u32 sht_rela = 4;
inline constexpr u32 sht_nobits = 8;
inline constexpr u32 sht_rel = 9;
inline constexpr u32 sht_symtab_shndx = 18;

inline constexpr u32 shf_write = 0x1;
inline constexpr u32 shf_alloc = 0x2;
inline constexpr u32 shf_execinstr = 0x4;
inline constexpr u32 shf_tls = 0x400;
inline constexpr u32 shf_compressed = 0x800;

inline constexpr u16 shn_undef = 0;
inline constexpr u16 shn_loreserve = 0xff00;
inline constexpr u16 shn_abs = 0xfff1;
inline constexpr u16 shn_common = 0xfff2;
inline constexpr u16 shn_xindex = 0xffff;

inline constexpr u8 stb_local = 0;
inline constexpr u8 stb_global = 1;
inline constexpr u8 stb_weak = 2;
inline constexpr u8 stt_notype = 0;
inline constexpr u8 stt_object = 1;
inline constexpr u8 stt_func = 2;
inline constexpr u8 stt_section = 3;
inline constexpr u8 stt_file = 4;

inline constexpr u32 pt_load = 1;

inline constexpr u32 elfcompress_zlib = 1;
inline constexpr u32 elfcompress_zstd = 2;

struct FileHeader {
    u16 type;
    u16 machine;
    u32 entry;
    u32 flags;
};

struct SectionHeader {
    u32 name;  // offset in the section name table
    u32 type;
    u32 flags;
    u32 addr;
    u32 offset;
    u32 size;
    u32 link;
    u32 info;
    u32 addralign;
    u32 entsize;
};

struct Symbol {
    u32 index;  // position in the symbol table
    u32 name;   // offset in the symbol string table
    u32 value;
    u32 size;
    u8 binding;
    u8 type;
    u8 other;
    u16 shndx;
    // The section the symbol lies in: st_shndx when ordinary, the extended
    // index for SHN_XINDEX (0 there counts as none), none otherwise.
    std::optional<u32> section;
};

struct Relocation {
    u64 offset;  // r_offset, within the section it applies to
    u32 type;    // ELF32_R_TYPE
    u32 symbol;  // ELF32_R_SYM, 0 for none
    i64 addend;  // r_addend of RELA, 0 of REL
};

struct ProgramHeader {
    u32 type;
    u32 offset;
    u32 vaddr;
    u32 paddr;
    u32 filesz;
    u32 memsz;
    u32 flags;
    u32 align;
};

class ObjectFile {
  public:
    // Checks the identification, the header and that the section and program
    // header tables lie inside the bytes.
    static ObjectResult<ObjectFile> parse(std::span<const u8> bytes);

    const FileHeader& header() const { return header_; }

    // Section headers by index; index 0 is the null section.
    usize section_count() const { return sections_.size(); }
    ObjectResult<SectionHeader> section(usize index) const;
    ObjectResult<std::string_view> section_name(usize index) const;
    // The contents of a section: its file bytes, decompressed when the section
    // is SHF_COMPRESSED; empty for SHT_NOBITS.
    ObjectResult<std::vector<u8>> section_data(usize index) const;

    // The first symbol table, in index order (entry 0 included).
    usize symbol_count() const { return symbol_count_; }
    ObjectResult<Symbol> symbol(usize index) const;
    ObjectResult<std::string_view> symbol_name(const Symbol& symbol) const;

    // The relocations of a section: the entries of every REL and RELA section
    // whose sh_link is the symbol table and whose sh_info names it, in header
    // order and then entry order. Only those relocation sections are read.
    ObjectResult<std::vector<Relocation>> relocations(usize section_index) const;
    // Calls `visit` with the relocations of a section, in the same order,
    // without keeping them, until it returns false. Fails as `relocations`
    // does, before the first call.
    ObjectResult<void> for_each_relocation(
        usize section_index, const std::function<bool(const Relocation&)>& visit) const;

    const std::vector<ProgramHeader>& program_headers() const { return program_headers_; }
    // The file bytes of a segment (p_filesz of them).
    ObjectResult<std::span<const u8>> segment_data(usize index) const;

  private:
    ObjectFile() = default;
    ObjectResult<std::span<const u8>> file_range(u64 offset, u64 size, std::string_view what) const;
    ObjectResult<std::string_view> string_at(usize table, u32 offset) const;

    std::span<const u8> bytes_;
    FileHeader header_{};
    std::vector<SectionHeader> sections_;
    std::vector<ProgramHeader> program_headers_;
    u32 shstrndx_ = 0;             // beyond 16 bits when it comes from the null section
    std::optional<usize> symtab_;  // section index of the symbol table
    usize symbol_count_ = 0;
    // (sh_info, section index) of every relocation section of the symbol
    // table, ascending: a section's relocation sections in header order.
    std::vector<std::pair<u32, usize>> relocation_sections_;
};

}  // namespace vuq::elf
