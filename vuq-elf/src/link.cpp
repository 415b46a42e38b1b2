// The tile linker. Sections are named by (object index, section index); the
// objects' own order, section-header order and symbol order decide every
// placement and every reported name, so a link is reproducible bit for bit.
// Placement aligns the absolute address rather than the offset, which makes
// the layout depend on the base only modulo the largest section alignment.

#include "vuq/elf/link.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <optional>
#include <set>
#include <utility>

#include "symbols.hpp"
#include "vuq/elf/relocation.hpp"
#include "vuq/support/hex.hpp"
#include "vuq/support/log.hpp"
#include "vuq/support/try.hpp"

namespace vuq::elf {

namespace {

using SectionRef = std::pair<usize, usize>;  // (object index, section index)
using DefinitionMap = std::map<std::string, SectionRef, std::less<>>;

// One section that went into the image, in placement order.
struct PlacedSection {
    usize object_index;
    usize section_index;
    u32 address;
    // Position in the image, always address minus base.
    u64 offset;
    u64 size;
};

// Sections that take space in the image: allocated PROGBITS that is not TLS data (executable TLS
// still counts), and any non-TLS NOBITS, whatever its SHF_ALLOC bit.
bool is_placeable(const SectionHeader& s) {
    if (s.type == sht_progbits) {
        if ((s.flags & shf_alloc) == 0)
            return false;
        return (s.flags & shf_execinstr) != 0 || (s.flags & shf_tls) == 0;
    }
    return s.type == sht_nobits && (s.flags & shf_tls) == 0;
}

// The first object that fails to parse ends the link; later stages index the parsed files by the
// same position as the input objects.
Result<std::vector<ObjectFile>> parse_all(std::span<const std::vector<u8>> objects) {
    std::vector<ObjectFile> files;
    files.reserve(objects.size());
    for (const auto& bytes : objects) {
        auto file = ObjectFile::parse(bytes);
        if (!file)
            return std::unexpected(ElfError::object(file.error()));
        files.push_back(std::move(*file));
    }
    return files;
}

// Maps each global defined name to its defining section. A second global definition of a name in
// any object fails the link, so the result never depends on which object wins.
Result<DefinitionMap> definition_map(const std::vector<ObjectFile>& files) {
    DefinitionMap map;
    for (usize o = 0; o < files.size(); ++o) {
        const ObjectFile& file = files[o];
        for (usize i = 1; i < file.symbol_count(); ++i) {
            auto sym = file.symbol(i);
            if (!sym)
                return std::unexpected(ElfError::object(sym.error()));
            auto name = file.symbol_name(*sym);
            if (!is_definition(*sym, name) || !is_global(*sym) || !name || !sym->section)
                continue;
            if (!map.emplace(std::string(*name), SectionRef{o, *sym->section}).second) {
                return std::unexpected(ElfError::link(fmt::format("duplicate symbol {}", *name)));
            }
        }
    }
    return map;
}

// Calls `step` with each relocation of a section until one fails; the
// relocations are read, and never kept, once per call.
template <typename Step>
Result<void> each_relocation(const ObjectFile& file, usize section, Step step) {
    // The relocation walk learns only continue or stop from the callback, so the step's error is
    // kept aside and returned after the walk.
    std::optional<ElfError> failure;
    const auto read = file.for_each_relocation(section, [&](const Relocation& rel) {
        Result<void> done = step(rel);
        if (!done)
            failure = std::move(done.error());
        return done.has_value();
    });
    // Checked first, so a relocation table that cannot be read reports as an Object error even if
    // a step also failed.
    if (!read)
        return std::unexpected(ElfError::object(read.error()));
    if (failure)
        return std::unexpected(std::move(*failure));
    return {};
}

// The section a relocation makes reachable, if any.
Result<std::optional<SectionRef>> relocation_target(const ObjectFile& file, usize object,
                                                    const Relocation& rel,
                                                    const DefinitionMap& definitions) {
    // Index 0 is the null symbol, which names no section to reach.
    if (rel.symbol == 0)
        return std::nullopt;
    auto sym = file.symbol(rel.symbol);
    if (!sym)
        return std::unexpected(ElfError::object(sym.error()));
    // A symbol with a section index, of any binding, points at that section in its own object.
    if (sym->section)
        return SectionRef{object, *sym->section};
    auto name = file.symbol_name(*sym);
    if (!name)
        return std::unexpected(ElfError::object(name.error()));
    // An undefined name with no definition in the objects reaches nothing; it may still resolve to
    // an external address when relocations are applied.
    auto found = definitions.find(*name);
    if (found == definitions.end())
        return std::nullopt;
    return found->second;
}

// Walks depth first from the roots along relocation edges. The set holds every section reached,
// whether placeable or not, and a root with no global definition fails the link.
Result<std::set<SectionRef>> reachable_sections(const std::vector<ObjectFile>& files,
                                                const DefinitionMap& definitions,
                                                const std::vector<std::string_view>& roots) {
    std::vector<SectionRef> pending;
    for (std::string_view root : roots) {
        auto found = definitions.find(root);
        if (found == definitions.end()) {
            return std::unexpected(ElfError::link(fmt::format("missing retained symbol {}", root)));
        }
        pending.push_back(found->second);
    }
    std::set<SectionRef> kept;
    while (!pending.empty()) {
        const SectionRef ref = pending.back();
        pending.pop_back();
        // A section can still be pushed more than once; the set insert drops the repeats.
        if (!kept.insert(ref).second)
            continue;
        const ObjectFile& file = files[ref.first];
        // Confirms the index names a real section. Later stages dereference the headers of kept
        // sections without checking.
        if (auto header = file.section(ref.second); !header) {
            return std::unexpected(ElfError::object(header.error()));
        }
        // A target already kept, or already last in the list, would be taken
        // off and passed over: it is not appended, so that millions of
        // relocations to a few targets do not fill the list.
        VUQ_TRY(each_relocation(file, ref.second, [&](const Relocation& rel) -> Result<void> {
            VUQ_TRY_ASSIGN(const std::optional<SectionRef> target,
                           relocation_target(file, ref.first, rel, definitions));
            if (target && !kept.contains(*target) &&
                (pending.empty() || pending.back() != *target)) {
                pending.push_back(*target);
            }
            return {};
        }));
    }
    return kept;
}

// Lays out the kept, placeable, non-empty sections in (object, section) order. For example, with
// base 0x1000, a 6-byte section followed by one aligned to 16 places the second at (0x1000 + 6 +
// 15) & ~15 = 0x1010, offset 0x10. With base 0x1008, the second section lands at 0x1010, offset 8.
Result<std::vector<PlacedSection>> place_sections(const std::vector<ObjectFile>& files,
                                                  const std::set<SectionRef>& kept, u32 base) {
    std::vector<PlacedSection> placed;
    u64 offset = 0;
    for (usize o = 0; o < files.size(); ++o) {
        for (usize i = 1; i < files[o].section_count(); ++i) {
            if (!kept.contains({o, i}))
                continue;
            // Every kept index was checked in reachable_sections, so the header exists.
            const SectionHeader s = *files[o].section(i);
            // Zero-size sections get no address. Their symbols are then left out of the symbol
            // map, and relocations against them fail as discarded.
            if (!is_placeable(s) || s.size == 0)
                continue;
            // An addralign of 0 means no constraint, the same as 1.
            const u64 alignment = s.addralign == 0 ? 1 : s.addralign;
            if (!std::has_single_bit(alignment)) {
                return std::unexpected(ElfError::link("non-power-of-two section alignment"));
            }
            // Computed in 64 bits so that base + offset cannot wrap before the overflow check.
            const u64 address = (u64{base} + offset + alignment - 1) & ~(alignment - 1);
            if (address > 0xFFFF'FFFF) {
                return std::unexpected(ElfError::link("image address overflow"));
            }
            offset = address - base;
            placed.push_back(PlacedSection{o, i, static_cast<u32>(address), offset, s.size});
            offset += s.size;
        }
    }
    // A section may start inside the address space and still run past its
    // end; its last bytes would have no tile address.
    if (u64{base} + offset > u64{1} << 32) {
        return std::unexpected(ElfError::link("image address overflow"));
    }
    // No tile could hold a larger image; refusing it here keeps a damaged
    // object's huge uninitialized section or alignment gap from being
    // allocated and zeroed.
    if (offset > max_image_bytes) {
        return std::unexpected(
            ElfError::link(fmt::format("image of {} bytes exceeds tile memory", offset)));
    }
    return placed;
}

// Placement order is (object, section) order, so the search halves.
const PlacedSection* find_placed(const std::vector<PlacedSection>& placed, usize object,
                                 usize section) {
    const auto found = std::ranges::lower_bound(
        placed, SectionRef{object, section}, {}, [](const PlacedSection& p) {
            return SectionRef{p.object_index, p.section_index};
        });
    if (found == placed.end() || found->object_index != object || found->section_index != section)
        return nullptr;
    return &*found;
}

// Contents are read before the image is allocated, so that a section size
// that the file cannot back fails without allocating it first.
Result<std::vector<u8>> build_image(const std::vector<ObjectFile>& files,
                                    const std::vector<PlacedSection>& placed) {
    std::vector<std::vector<u8>> contents;
    contents.reserve(placed.size());
    for (const PlacedSection& p : placed) {
        const ObjectFile& file = files[p.object_index];
        // NOBITS sections have no file bytes; an empty entry leaves their range as the zeros the
        // image starts with.
        if (file.section(p.section_index)->type == sht_nobits) {
            contents.emplace_back();
            continue;
        }
        auto data = file.section_data(p.section_index);
        if (!data)
            return std::unexpected(ElfError::object(data.error()));
        // Data that does not match the header size fails rather than copying past, or short of,
        // the section's range.
        if (data->size() != p.size) {
            return std::unexpected(ElfError::link("section data size mismatch"));
        }
        contents.push_back(std::move(*data));
    }
    // The last placed section ends the image because offsets only increase; no trailing alignment
    // is added.
    const u64 length = placed.empty() ? 0 : placed.back().offset + placed.back().size;
    std::vector<u8> image(length, 0);
    for (usize i = 0; i < placed.size(); ++i) {
        // Each offset + size lies within the image length, so the copy stays inside the image.
        std::copy(contents[i].begin(), contents[i].end(),
                  image.begin() + static_cast<std::ptrdiff_t>(placed[i].offset));
    }
    return image;
}

// Gives final addresses to definitions in placed sections and to absolute symbols. Unlike
// definition_map, binding is checked here only for absolute symbols. Any name seen twice fails,
// and the caller's externals are applied last.
Result<SymbolMap> symbol_map(const std::vector<ObjectFile>& files,
                             const std::vector<PlacedSection>& placed,
                             const std::map<std::string, u32>& externals) {
    SymbolMap map;
    for (usize o = 0; o < files.size(); ++o) {
        const ObjectFile& file = files[o];
        for (usize i = 1; i < file.symbol_count(); ++i) {
            auto sym = file.symbol(i);
            if (!sym)
                return std::unexpected(ElfError::object(sym.error()));
            auto name = file.symbol_name(*sym);
            const bool absolute = is_absolute(*sym);
            if (!is_definition(*sym, name) && !absolute)
                continue;
            if (!name || name->empty())
                continue;
            if (absolute && !is_global(*sym))
                continue;
            // An absolute symbol's value is already its address.
            u32 value = sym->value;
            if (!absolute) {
                if (!sym->section)
                    continue;
                const PlacedSection* p = find_placed(placed, o, *sym->section);
                if (p == nullptr)
                    continue;
                // For example, a section at 0xFFFFFFF0 with a symbol value of 0x20 gives
                // 0x100000010, which is refused.
                const u64 address = u64{p->address} + sym->value;
                if (address > 0xFFFF'FFFF) {
                    return std::unexpected(ElfError::link("symbol address overflow"));
                }
                value = static_cast<u32>(address);
            }
            if (!map.emplace(std::string(*name), value).second) {
                return std::unexpected(ElfError::link(fmt::format("duplicate symbol {}", *name)));
            }
        }
    }
    // Inserted last, so a caller-given address replaces an object's own definition of the same
    // name.
    for (const auto& [name, address] : externals)
        map.insert_or_assign(name, address);
    return map;
}

// Renders the symbols as a JSON-like object for the debug log, in the map's iteration order.
std::string debug_map(const SymbolMap& symbols) {
    std::string out = "{";
    for (const auto& [name, address] : symbols) {
        if (out.size() > 1)
            out += ", ";
        out += fmt::format("\"{}\": {}", name, address);
    }
    return out + "}";
}

// S, the target value of a relocation.
Result<i64> target_value(const ObjectFile& file, usize object, const Relocation& rel,
                         const std::vector<PlacedSection>& placed, const SymbolMap& symbols) {
    // A relocation without a symbol has no S to add the addend to, so it is refused.
    if (rel.symbol == 0) {
        return std::unexpected(ElfError::link("unsupported relocation target Absolute"));
    }
    auto sym = file.symbol(rel.symbol);
    if (!sym)
        return std::unexpected(ElfError::object(sym.error()));
    // Undefined symbols resolve by name through the final symbol map, which includes externals.
    if (is_undefined(*sym)) {
        auto name = file.symbol_name(*sym);
        if (!name)
            return std::unexpected(ElfError::object(name.error()));
        auto found = symbols.find(*name);
        if (found == symbols.end()) {
            return std::unexpected(ElfError::link(fmt::format("undefined symbol {}", *name)));
        }
        return i64{found->second};
    }
    // An absolute symbol's value is S itself.
    if (is_absolute(*sym))
        return i64{sym->value};
    if (!sym->section)
        return std::unexpected(ElfError::link("relocation symbol has no section"));
    const PlacedSection* p = find_placed(placed, object, *sym->section);
    if (p == nullptr)
        return std::unexpected(ElfError::link("symbol refers to discarded section"));
    // A defined symbol resolves through its own object's placement, whatever its binding.
    return i64{p->address} + sym->value;
}

// Writes every relocation of each placed section into the image, in placement order; the first
// failure stops the link.
Result<void> apply_relocations(const std::vector<ObjectFile>& files,
                               const std::vector<PlacedSection>& placed, const SymbolMap& symbols,
                               u32 base, std::vector<u8>& image) {
    for (const PlacedSection& p : placed) {
        const ObjectFile& file = files[p.object_index];
        // A relocation writes only inside its own section.
        const std::span<u8> section = std::span(image).subspan(p.offset, p.size);
        VUQ_TRY(each_relocation(file, p.section_index, [&](const Relocation& rel) -> Result<void> {
            VUQ_TRY_ASSIGN(const i64 target,
                           target_value(file, p.object_index, rel, placed, symbols));
            // For example, S = 0x2000 with an addend of -0x10 gives 0x1FF0; a sum below zero is
            // refused before the unsigned cast.
            const i64 value = target + rel.addend;
            if (value < 0)
                return std::unexpected(ElfError::link("negative relocation value"));
            return apply_relocation(section, rel.offset, rel.type, static_cast<u64>(value), base);
        }));
    }
    return {};
}

}  // namespace

// The steps depend on one another in order: definitions feed reachability, reachability feeds
// placement, and both the image and the symbol map must exist before relocations are written. As a
// root, the entry must be a global definition in the objects. Its final address is taken from the
// finished map, so an external of the same name overrides it.
Result<LinkedImage> link(std::span<const std::vector<u8>> objects, const LinkOptions& options) {
    VUQ_INFO("vuq_elf", "linking tile image", log::Field("objects", objects.size()),
             log::display("base", hex_address(options.image_base)),
             log::Field("entry", options.entry_symbol));

    VUQ_TRY_ASSIGN(const std::vector<ObjectFile> files, parse_all(objects));

    // The entry is the first root; retained symbols keep their sections even when nothing refers
    // to them.
    std::vector<std::string_view> roots{options.entry_symbol};
    roots.insert(roots.end(), options.retained_symbols.begin(), options.retained_symbols.end());
    VUQ_TRY_ASSIGN(const DefinitionMap definitions, definition_map(files));
    VUQ_TRY_ASSIGN(const std::set<SectionRef> kept, reachable_sections(files, definitions, roots));
    VUQ_DEBUG("vuq_elf", "retained reachable sections", log::Field("sections", kept.size()));

    VUQ_TRY_ASSIGN(const std::vector<PlacedSection> placed,
                   place_sections(files, kept, options.image_base));
    VUQ_TRY_ASSIGN(std::vector<u8> image, build_image(files, placed));
    VUQ_TRY_ASSIGN(auto symbols, symbol_map(files, placed, options.externals));
    VUQ_DEBUG("vuq_elf", "resolved linked symbols", log::display("symbols", debug_map(symbols)));

    VUQ_TRY(apply_relocations(files, placed, symbols, options.image_base, image));
    auto entry = symbols.find(options.entry_symbol);
    if (entry == symbols.end()) {
        return std::unexpected(
            ElfError::link(fmt::format("missing entry symbol {}", options.entry_symbol)));
    }
    LinkedImage result{
        .base = options.image_base,
        .entry = entry->second,
        .bytes = std::move(image),
        .symbols = std::move(symbols),
    };
    VUQ_INFO("vuq_elf", "tile image linked", log::Field("bytes", result.bytes.size()),
             log::Field("symbols", result.symbols.size()),
             log::display("entry", hex_address(result.entry)));
    return result;
}

}  // namespace vuq::elf
