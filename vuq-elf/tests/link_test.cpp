/*
 * Exercises link(), which turns builder objects into a tile image: bytes starting at the image
 * base, an entry address and a map from names to addresses. The entry symbol and the retained
 * names are the roots. Sections are kept only when reachable from them through relocations. Kept
 * sections are placed in object and section order at aligned absolute addresses, then patched
 * according to each relocation type. Each test compares either the bytes and map of a success or
 * the exact display() text of a refusal, and link_error folds both into one string.
 */
#include "vuq/elf/link.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "compressed_section.hpp"
#include "elf_builder.hpp"
#include "vuq/support/le.hpp"
#include "vuq/support/log.hpp"

namespace vuq::elf {
namespace {

using testing::ElfBuilder;
using testing::TestRelocation;
using testing::TestSection;
using testing::TestSymbol;
using testing::words;

using Objects = std::vector<std::vector<u8>>;

constexpr const char* start = "vuq_stack_static_start";
// Used as an opaque instruction word. A type 8 relocation ORs the target address divided by 4 into
// it, as the expectations below compute.
constexpr u32 call_m10 = 0x18A0'0000;

// The default base 0x4c010 is 16-aligned but not 64-aligned, which AlignsTheAbsoluteAddress relies
// on.
LinkOptions options(u32 base = 0x4c010, std::vector<std::string> retained = {}) {
    return LinkOptions{.image_base = base,
                       .entry_symbol = start,
                       .retained_symbols = std::move(retained),
                       .externals = {}};
}

// Success becomes "linked", so case tables can expect success and failure through one comparison.
std::string link_error(std::span<const std::vector<u8>> objects, const LinkOptions& o) {
    auto r = link(objects, o);
    if (r)
        return "linked";
    return r.error().display();
}

// A runtime: start (calls helper), helper, unused, each in its own section.
std::vector<u8> runtime_object() {
    ElfBuilder b;
    // Sections 1, 2 and 3. The only relocation starts in section 1, and nothing refers to
    // .text.unused.
    const u32 text_start =
        b.add_section({.name = ".text.start", .data = words({call_m10, 0x43A0'0000})});
    const u32 text_helper = b.add_section({.name = ".text.helper", .data = words({0x43A0'0000})});
    const u32 text_unused = b.add_section({.name = ".text.unused", .data = words({0x4180'0003})});
    b.add_symbol({.name = start, .shndx = static_cast<u16>(text_start)});
    const u32 helper = b.add_symbol({.name = "helper", .shndx = static_cast<u16>(text_helper)});
    b.add_symbol({.name = "unused", .shndx = static_cast<u16>(text_unused)});
    b.add_relocations(text_start, true, {{.offset = 0, .type = 8, .symbol = helper}});
    return b.build();
}

// A kernel whose routine calls the runtime's helper through an undefined name.
std::vector<u8> kernel_object() {
    ElfBuilder b;
    const u32 text =
        b.add_section({.name = ".text.vuq_stack_gemm", .data = words({call_m10, 0x43A0'0000})});
    b.add_symbol({.name = "vuq_stack_gemm", .shndx = static_cast<u16>(text)});
    // Left undefined here, so the call resolves to the runtime's definition when both objects are
    // linked.
    const u32 helper = b.add_symbol({.name = "helper", .binding = stb_global, .shndx = shn_undef});
    b.add_relocations(text, false, {{.offset = 0, .type = 8, .symbol = helper}});
    return b.build();
}

TEST(Link, KeepsOnlyReachableSectionsAndRelocatesThem) {
    const Objects objects{runtime_object()};
    auto image = link(objects, options());
    ASSERT_TRUE(image.has_value()) << image.error().display();
    EXPECT_EQ(image->base, 0x4c010u);
    EXPECT_EQ(image->entry, 0x4c010u);
    // .text.start (8 bytes) at 0x4c010 and .text.helper right after at 0x4c018. .text.unused and
    // its symbol are dropped.
    EXPECT_EQ(image->bytes.size(), 12u);
    const SymbolMap expected{{start, 0x4c010}, {"helper", 0x4c018}};
    EXPECT_EQ(image->symbols, expected);
    // 0x4c018 >> 2 = 0x13006, so the call word becomes 0x18A13006.
    EXPECT_EQ(load_le32(image->bytes, 0), call_m10 | (0x4c018 >> 2));
}

TEST(Link, FollowsUndefinedReferencesIntoOtherObjects) {
    const Objects objects{runtime_object(), kernel_object()};
    auto image = link(objects, options(0x4c010, {"vuq_stack_gemm"}));
    ASSERT_TRUE(image.has_value()) << image.error().display();
    // Runtime sections come first (start at 0x4c010, helper at 0x4c018), then the kernel's 8 bytes
    // at 0x4c01c. Its first word, at image offset 0xc, calls helper.
    EXPECT_EQ(image->symbols.at("vuq_stack_gemm"), 0x4c01cu);
    EXPECT_FALSE(image->symbols.contains("unused"));
    EXPECT_EQ(load_le32(image->bytes, 0xc), call_m10 | (0x4c018 >> 2));

    // The kernel first: its section leads the image, the same sections survive.
    const Objects swapped{kernel_object(), runtime_object()};
    auto other = link(swapped, options(0x4c010, {"vuq_stack_gemm"}));
    ASSERT_TRUE(other.has_value()) << other.error().display();
    EXPECT_EQ(other->symbols.at("vuq_stack_gemm"), 0x4c010u);
    EXPECT_EQ(other->bytes.size(), image->bytes.size());
    // Both layouts hold the same 20 bytes of sections in another order, so the call fields differ.
    EXPECT_NE(other->bytes, image->bytes);
}

TEST(Link, RepeatedRootsDoNotChangeTheResult) {
    const Objects objects{runtime_object(), kernel_object()};
    auto plain = link(objects, options(0x4c010, {"vuq_stack_gemm"}));
    // Naming the kernel twice and the entry again as a root leaves bytes and map unchanged.
    auto repeated = link(objects, options(0x4c010, {"vuq_stack_gemm", start, "vuq_stack_gemm"}));
    ASSERT_TRUE(plain && repeated);
    EXPECT_EQ(*plain, *repeated);
}

TEST(Link, AddressesFollowTheBase) {
    const Objects objects{runtime_object(), kernel_object()};
    auto high = link(objects, options(0x4c010, {"vuq_stack_gemm"}));
    auto low = link(objects, options(0x4c000, {"vuq_stack_gemm"}));
    ASSERT_TRUE(high && low);
    EXPECT_EQ(high->bytes.size(), low->bytes.size());
    // Every section is 4-aligned, so moving the base by 0x10 moves each address by exactly 0x10
    // and changes no padding.
    EXPECT_EQ(high->entry - low->entry, 0x10u);
    for (const auto& [name, address] : high->symbols) {
        EXPECT_EQ(address - low->symbols.at(name), 0x10u) << name;
    }
}

TEST(Link, AlignsTheAbsoluteAddress) {
    ElfBuilder b;
    const u32 text = b.add_section({.name = ".text", .align = 64, .data = words({1})});
    b.add_symbol({.name = start, .shndx = static_cast<u16>(text)});
    const Objects objects{b.build()};
    auto high = link(objects, options(0x4c010));
    ASSERT_TRUE(high.has_value());
    // Alignment applies to the absolute address. From 0x4c010 the section moves to 0x4c040, so the
    // image starts with 0x30 zero bytes and is 0x34 long. Base 0x4c000 needs no padding.
    EXPECT_EQ(high->entry, 0x4c040u);
    EXPECT_EQ(high->bytes.size(), 0x34u);
    EXPECT_EQ(std::vector<u8>(high->bytes.begin(), high->bytes.begin() + 0x30),
              std::vector<u8>(0x30, 0));
    auto low = link(objects, options(0x4c000));
    ASSERT_TRUE(low.has_value());
    EXPECT_EQ(low->entry, 0x4c000u);
    EXPECT_EQ(low->bytes.size(), 4u);
}

TEST(Link, UninitializedSectionsAreZeroAtTheirAlignedPlace) {
    ElfBuilder b;
    const u32 text = b.add_section({.name = ".text", .data = words({0x4180'0003})});
    const u32 bss = b.add_section({.name = ".bss",
                                   .type = sht_nobits,
                                   .flags = shf_alloc | shf_write,
                                   .align = 16,
                                   .size = 0x100});
    b.add_symbol({.name = start, .shndx = static_cast<u16>(text)});
    const u32 buffer =
        b.add_symbol({.name = "buffer", .type = stt_object, .shndx = static_cast<u16>(bss)});
    b.add_relocations(text, true, {{.offset = 0, .type = 0, .symbol = buffer}});
    const Objects objects{b.build()};
    // The type 0 relocation only makes .bss reachable. .text ends at 0x4c004, .bss aligns to
    // 0x4c010 and adds 0x100 bytes, 0x110 in all.
    auto image = link(objects, options(0x4c000));
    ASSERT_TRUE(image.has_value()) << image.error().display();
    EXPECT_EQ(image->symbols.at("buffer"), 0x4c010u);
    ASSERT_EQ(image->bytes.size(), 0x110u);
    // Both the gap and the NOBITS section appear as zero bytes in the image.
    EXPECT_EQ(std::vector<u8>(image->bytes.begin() + 4, image->bytes.end()),
              std::vector<u8>(0x10c, 0));
}

// One object whose entry section references `target` in a second section
// built by `second`.
std::vector<u8> with_second_section(TestSection second, i32 addend = 0, u32 type = 4) {
    // Section 1 is .text and section 2 the given one. Symbol 1 is the entry and symbol 2 "target",
    // reached by one RELA entry at offset 0.
    ElfBuilder b;
    const u32 text = b.add_section({.name = ".text", .data = words({0})});
    const u32 other = b.add_section(std::move(second));
    b.add_symbol({.name = start, .shndx = static_cast<u16>(text)});
    const u32 target =
        b.add_symbol({.name = "target", .type = stt_object, .shndx = static_cast<u16>(other)});
    b.add_relocations(text, true,
                      {{.offset = 0, .type = type, .symbol = target, .addend = addend}});
    return b.build();
}

TEST(Link, RefusesBrokenSectionsWithTheirMessages) {
    struct Case {
        TestSection section;
        const char* error;
    };
    // The cases are an empty section, alignment 12, a non-allocated section, a TLS section, and a
    // 0x1000-byte size the file does not hold. Only the last fails while reading.
    const Case cases[] = {
        {{.name = ".data", .flags = shf_alloc | shf_write, .data = {}},
         "link error: symbol refers to discarded section"},
        {{.name = ".data", .flags = shf_alloc, .align = 12, .data = words({1})},
         "link error: non-power-of-two section alignment"},
        {{.name = ".note", .type = 7, .flags = 0, .data = words({1})},
         "link error: symbol refers to discarded section"},
        {{.name = ".tdata", .flags = shf_alloc | shf_write | shf_tls, .data = words({1})},
         "link error: symbol refers to discarded section"},
        {{.name = ".data", .flags = shf_alloc, .data = words({1}), .size = 0x1000},
         "object error: section 2 lies outside the file"},
    };
    for (const Case& c : cases) {
        const Objects objects{with_second_section(c.section)};
        EXPECT_EQ(link_error(objects, options()), c.error) << c.section.name;
    }
}

TEST(Link, AlignmentZeroMeansOneAndDiscardedSectionsAreNotChecked) {
    ElfBuilder b;
    const u32 text = b.add_section({.name = ".text", .align = 0, .data = {1, 2, 3}});
    const u32 data = b.add_section({.name = ".data", .flags = shf_alloc, .align = 0, .data = {4}});
    const u32 odd = b.add_section({.name = ".odd", .flags = shf_alloc, .align = 12, .data = {5}});
    b.add_symbol({.name = start, .shndx = static_cast<u16>(text)});
    const u32 d = b.add_symbol({.name = "d", .type = stt_object, .shndx = static_cast<u16>(data)});
    b.add_symbol({.name = "o", .type = stt_object, .shndx = static_cast<u16>(odd)});
    b.add_relocations(text, false, {{.offset = 0, .type = 0, .symbol = d}});
    const Objects objects{b.build()};
    // Alignment 0 acts as 1. At the odd base 0x4c001, .text's 3 bytes come first and .data follows
    // at 0x4c004 with no gap. .odd is never reached, so its alignment of 12 is never checked.
    auto image = link(objects, options(0x4c001));
    ASSERT_TRUE(image.has_value()) << image.error().display();
    EXPECT_EQ(image->bytes, (std::vector<u8>{1, 2, 3, 4}));
}

TEST(Link, EntryInAnEmptySectionIsMissing) {
    ElfBuilder b;
    const u32 text = b.add_section({.name = ".text", .data = {}});
    b.add_symbol({.name = start, .shndx = static_cast<u16>(text)});
    const Objects objects{b.build()};
    // The symbol exists, but its empty section is not placed, so it gets no address. The message
    // differs from the one for a missing root.
    EXPECT_EQ(link_error(objects, options()),
              "link error: missing entry symbol vuq_stack_static_start");
}

TEST(Link, SymbolsOfAKeptEmptySectionStayOutOfTheMap) {
    ElfBuilder b;
    const u32 text = b.add_section({.name = ".text", .data = words({0})});
    const u32 empty = b.add_section({.name = ".text.empty", .data = {}});
    b.add_symbol({.name = start, .shndx = static_cast<u16>(text)});
    b.add_symbol({.name = "hollow", .shndx = static_cast<u16>(empty)});
    const Objects objects{b.build()};
    // hollow is a valid root, but its empty section adds no bytes and no map entry, leaving only
    // the 4-byte .text.
    auto image = link(objects, options(0x4c010, {"hollow"}));
    ASSERT_TRUE(image.has_value()) << image.error().display();
    EXPECT_FALSE(image->symbols.contains("hollow"));
    EXPECT_EQ(image->bytes.size(), 4u);
}

TEST(Link, RootsMustBeGlobalDefinitions) {
    // With no objects, the entry is the first root looked up, and it is reported as a missing
    // retained symbol.
    EXPECT_EQ(link_error({}, options()),
              "link error: missing retained symbol vuq_stack_static_start");

    ElfBuilder b;
    const u32 text = b.add_section({.name = ".text", .data = words({0})});
    b.add_symbol({.name = start, .binding = stb_local, .shndx = static_cast<u16>(text)});
    const Objects local{b.build()};
    // A local definition does not satisfy a root.
    EXPECT_EQ(link_error(local, options()),
              "link error: missing retained symbol vuq_stack_static_start");

    const Objects objects{runtime_object()};
    // Roots are checked in order: helper passes, and the first missing one, nope, is reported even
    // though later is also missing.
    EXPECT_EQ(link_error(objects, options(0x4c010, {"helper", "nope", "later"})),
              "link error: missing retained symbol nope");
}

TEST(Link, DuplicateDefinitionsAreRefused) {
    const Objects twice{runtime_object(), runtime_object()};
    // Two copies of the runtime define every global twice, and the entry is the name reported.
    EXPECT_EQ(link_error(twice, options()), "link error: duplicate symbol vuq_stack_static_start");

    // One section holding a local no-type label and a global function.
    auto labelled = [](const char* label, const char* global) {
        ElfBuilder b;
        const u32 text = b.add_section({.name = ".text", .data = words({0})});
        b.add_symbol({.name = label,
                      .binding = stb_local,
                      .type = stt_notype,
                      .shndx = static_cast<u16>(text)});
        b.add_symbol({.name = global, .shndx = static_cast<u16>(text)});
        return b.build();
    };
    // Local labels only collide once both are placed.
    const Objects objects{labelled("loop", start), labelled("loop", "k")};
    // Only the first object's section is reached, so a single "loop" enters the map.
    EXPECT_EQ(link(objects, options()).has_value(), true);
    // Retaining k places the second section, and the two local labels now collide.
    EXPECT_EQ(link_error(objects, options(0x4c010, {"k"})), "link error: duplicate symbol loop");

    // "$" labels are the assembler's own and never collide.
    const Objects dollars{labelled("$x", start)};
    auto image = link(dollars, options());
    ASSERT_TRUE(image.has_value());
    // "$" labels are kept out of the map entirely.
    EXPECT_FALSE(image->symbols.contains("$x"));
}

TEST(Link, UndefinedSymbolsFailOnlyWhenPlacedCodeNeedsThem) {
    ElfBuilder b;
    const u32 text = b.add_section({.name = ".text", .data = words({call_m10})});
    const u32 cold = b.add_section({.name = ".text.cold", .data = words({call_m10})});
    b.add_symbol({.name = start, .shndx = static_cast<u16>(text)});
    const u32 missing = b.add_symbol({.name = "nobody", .shndx = shn_undef});
    const u32 also = b.add_symbol({.name = "cold_missing", .shndx = shn_undef});
    b.add_relocations(text, true, {{.offset = 0, .type = 8, .symbol = missing}});
    b.add_relocations(cold, true, {{.offset = 0, .type = 8, .symbol = also}});
    const Objects objects{b.build()};
    // .text.cold is never reached, so cold_missing raises nothing. Only the placed call needs
    // nobody.
    EXPECT_EQ(link_error(objects, options()), "link error: undefined symbol nobody");

    LinkOptions with_external = options();
    with_external.externals["nobody"] = 0x50000;
    auto image = link(objects, with_external);
    ASSERT_TRUE(image.has_value()) << image.error().display();
    // The external supplies the address: 0x50000 >> 2 = 0x14000 is ORed into the call.
    EXPECT_EQ(load_le32(image->bytes, 0), call_m10 | (0x50000 >> 2));
}

TEST(Link, ExternalsOverrideTheMapButNotDefinedReferences) {
    const Objects objects{runtime_object()};
    LinkOptions o = options();
    o.externals = {{start, 0x50000}, {"helper", 0x60000}, {"extra", 7}};
    auto image = link(objects, o);
    ASSERT_TRUE(image.has_value());
    // The override reaches the map and the entry address, and extra is added. Relocations still
    // use the placed addresses of defined symbols.
    EXPECT_EQ(image->entry, 0x50000u);
    EXPECT_EQ(image->symbols.at("extra"), 7u);
    // helper is defined in the object, so the call still goes to its section.
    EXPECT_EQ(load_le32(image->bytes, 0), call_m10 | (0x4c018 >> 2));
}

TEST(Link, RelocationTargetsAreChecked) {
    struct Case {
        TestRelocation relocation;
        TestSymbol symbol;
        const char* error;
    };
    // Symbol 1 is the entry and symbol 2 the case's own. The cases are: the null symbol, absolute
    // 4 with addend -8, a common symbol, type 12, a 4-byte field at offset 2 of a 4-byte section,
    // and index 9 past the three-entry table.
    const Case cases[] = {
        {{.offset = 0, .type = 4, .symbol = 0},
         {.name = "x"},
         "link error: unsupported relocation target Absolute"},
        {{.offset = 0, .type = 4, .symbol = 2, .addend = -8},
         {.name = "four", .value = 4, .type = stt_notype, .shndx = shn_abs},
         "link error: negative relocation value"},
        {{.offset = 0, .type = 4, .symbol = 2},
         {.name = "common", .type = stt_object, .shndx = shn_common},
         "link error: relocation symbol has no section"},
        {{.offset = 0, .type = 12, .symbol = 1},
         {.name = "x"},
         "link error: unknown Kestrine relocation 12"},
        {{.offset = 2, .type = 4, .symbol = 1},
         {.name = "x"},
         "link error: relocation outside section"},
        {{.offset = 0, .type = 4, .symbol = 9},
         {.name = "x"},
         "object error: symbol index 9 out of range"},
    };
    for (const Case& c : cases) {
        ElfBuilder b;
        const u32 text = b.add_section({.name = ".text", .data = words({0})});
        b.add_symbol({.name = start, .shndx = static_cast<u16>(text)});
        b.add_symbol(c.symbol);
        b.add_relocations(text, true, {c.relocation});
        const Objects objects{b.build()};
        EXPECT_EQ(link_error(objects, options()), c.error) << c.error;
    }
}

TEST(Link, ARelocationWritesOnlyInsideItsOwnSection) {
    // .text (4 bytes, the entry) and .data (the word 0x22222222, kept by a
    // type 0 relocation) lie back to back in the image; the relocation under
    // test applies to .text with the value 4.
    struct Case {
        TestRelocation relocation;
        u32 text_word;      // when it links
        const char* error;  // nullptr: links
    };
    // Type 4 stores the whole word, while type 1 at offset 3 changes only the top byte. Types 2, 3
    // and 5 need more room than is left after their offsets. Offset 0xFFFFFFFC fails rather than
    // wrapping to 0.
    const Case cases[] = {
        {{.offset = 0, .type = 4, .symbol = 2}, 0x0000'0004, nullptr},
        {{.offset = 3, .type = 1, .symbol = 2}, 0x0400'0000, nullptr},
        // No field, no bounds.
        {{.offset = 4, .type = 0, .symbol = 2}, 0, nullptr},
        {{.offset = 4, .type = 4, .symbol = 2}, 0, "link error: relocation outside section"},
        {{.offset = 2, .type = 4, .symbol = 2}, 0, "link error: relocation outside section"},
        {{.offset = 3, .type = 2, .symbol = 2}, 0, "link error: relocation outside section"},
        {{.offset = 0, .type = 5, .symbol = 2}, 0, "link error: relocation outside section"},
        {{.offset = 4, .type = 3, .symbol = 2}, 0, "link error: relocation outside section"},
        {{.offset = 0xFFFF'FFFC, .type = 4, .symbol = 2},
         0,
         "link error: relocation outside section"},
        // A byte past its section fails as a byte past the image end does.
        {{.offset = 4, .type = 1, .symbol = 2},
         0,
         "link error: unrepresentable relocation type 1 value 0x4"},
    };
    for (const Case& c : cases) {
        ElfBuilder b;
        const u32 text = b.add_section({.name = ".text", .data = words({0})});
        const u32 data =
            b.add_section({.name = ".data", .flags = shf_alloc, .data = words({0x2222'2222})});
        b.add_symbol({.name = start, .shndx = static_cast<u16>(text)});
        b.add_symbol({.name = "four", .value = 4, .type = stt_notype, .shndx = shn_abs});
        const u32 d =
            b.add_symbol({.name = "d", .type = stt_object, .shndx = static_cast<u16>(data)});
        // Symbol 2 is the absolute four and symbol 3 is d. The leading type 0 entry only keeps
        // .data reachable, so it lies right after .text.
        b.add_relocations(text, true, {{.offset = 0, .type = 0, .symbol = d}, c.relocation});
        const Objects objects{b.build()};
        auto image = link(objects, options(0x4c000));
        const std::string label =
            fmt::format("type {} at {}", c.relocation.type, c.relocation.offset);
        if (c.error) {
            ASSERT_FALSE(image.has_value()) << label;
            EXPECT_EQ(image.error().display(), c.error) << label;
            continue;
        }
        ASSERT_TRUE(image.has_value()) << label << ": " << image.error().display();
        // .text at 0x4c000 and .data at 0x4c004, whose word must stay untouched by a relocation
        // aimed at .text.
        ASSERT_EQ(image->bytes.size(), 8u) << label;
        EXPECT_EQ(load_le32(image->bytes, 0), c.text_word) << label;
        EXPECT_EQ(load_le32(image->bytes, 4), 0x2222'2222u) << label;
    }
}

TEST(Link, AbsoluteSymbolsResolveAndGlobalOnesEnterTheMap) {
    ElfBuilder b;
    const u32 text = b.add_section({.name = ".text", .data = words({0x1900'0000})});
    b.add_symbol({.name = start, .shndx = static_cast<u16>(text)});
    const u32 abs =
        b.add_symbol({.name = "limit", .value = 0x1234, .type = stt_notype, .shndx = shn_abs});
    b.add_symbol(
        {.name = "hidden", .value = 5, .binding = stb_local, .type = stt_notype, .shndx = shn_abs});
    // Type 3 keeps the word's high bits and ORs in symbol plus addend: 0x1234 + 1 = 0x1235, giving
    // 0x19001235.
    b.add_relocations(text, true, {{.offset = 0, .type = 3, .symbol = abs, .addend = 1}});
    const Objects objects{b.build()};
    auto image = link(objects, options());
    ASSERT_TRUE(image.has_value()) << image.error().display();
    EXPECT_EQ(load_le32(image->bytes, 0), 0x1900'1235u);
    EXPECT_EQ(image->symbols.at("limit"), 0x1234u);
    // Local absolute symbols stay out of the map, while global ones enter it with their value.
    EXPECT_FALSE(image->symbols.contains("hidden"));
}

TEST(Link, ExtendedSectionIndicesNameTheSection) {
    ElfBuilder b;
    const u32 text = b.add_section({.name = ".text", .data = words({0})});
    const u32 data = b.add_section({.name = ".data", .flags = shf_alloc, .data = words({9})});
    // Both symbols use the escape index, so the builder emits the shndx table and the linker must
    // take the section from it.
    b.add_symbol({.name = start, .shndx = shn_xindex, .extended_index = text});
    const u32 d = b.add_symbol(
        {.name = "d", .type = stt_object, .shndx = shn_xindex, .extended_index = data});
    b.add_relocations(text, true, {{.offset = 0, .type = 4, .symbol = d}});
    const Objects objects{b.build()};
    auto image = link(objects, options(0x4c000));
    ASSERT_TRUE(image.has_value()) << image.error().display();
    // d resolves to .data at 0x4c004, and type 4 writes that address as the whole word.
    EXPECT_EQ(image->symbols.at("d"), 0x4c004u);
    EXPECT_EQ(load_le32(image->bytes, 0), 0x4c004u);
}

TEST(Link, AddressesMustStayInsideThirtyTwoBits) {
    ElfBuilder b;
    const u32 text = b.add_section({.name = ".text", .data = words({0, 0})});
    const u32 data =
        b.add_section({.name = ".data", .flags = shf_alloc, .align = 16, .data = words({0})});
    b.add_symbol({.name = start, .shndx = static_cast<u16>(text)});
    const u32 d = b.add_symbol({.name = "d", .type = stt_object, .shndx = static_cast<u16>(data)});
    b.add_relocations(text, true, {{.offset = 0, .type = 0, .symbol = d}});
    const Objects objects{b.build()};
    // .text runs from 0xFFFFFFF8 to the end of the 32-bit range, so .data's 16-aligned start would
    // be 2^32.
    EXPECT_EQ(link_error(objects, options(0xFFFF'FFF8)), "link error: image address overflow");

    ElfBuilder far;
    const u32 t = far.add_section({.name = ".text", .data = words({0})});
    far.add_symbol({.name = start, .value = 0xFFFF'FFFF, .shndx = static_cast<u16>(t)});
    const Objects far_objects{far.build()};
    // The section sits at 0x4c010, and adding 0xFFFFFFFF carries the symbol's address past 32
    // bits.
    EXPECT_EQ(link_error(far_objects, options()), "link error: symbol address overflow");
}

TEST(Link, RefusesAnImageLargerThanTileMemory) {
    // A huge uninitialized section or alignment gap is refused before the
    // image is allocated; an image exactly as large as tile memory links.
    struct Case {
        TestSection section;
        const char* error;
    };
    // Base 0 and a 4-byte .text. A 4-aligned .bss of 0x9c000 - 4 bytes makes an image of exactly
    // 0x9c000 = 638976 bytes, which links, while one byte more is refused. The others reach
    // 0xF0000000 + 4 = 4026531844 and 0x40000000 + 4 = 1073741828 bytes.
    const Case cases[] = {
        {{.name = ".bss", .type = sht_nobits, .flags = shf_alloc, .size = 0x9c000 - 4}, nullptr},
        {{.name = ".bss", .type = sht_nobits, .flags = shf_alloc, .size = 0x9c000 - 3},
         "link error: image of 638977 bytes exceeds tile memory"},
        {{.name = ".bss", .type = sht_nobits, .flags = shf_alloc, .size = 0xF000'0000},
         "link error: image of 4026531844 bytes exceeds tile memory"},
        {{.name = ".data", .flags = shf_alloc, .align = 0x4000'0000, .data = words({1})},
         "link error: image of 1073741828 bytes exceeds tile memory"},
    };
    for (const Case& c : cases) {
        const Objects objects{with_second_section(c.section)};
        const std::string expected = c.error ? c.error : "linked";
        EXPECT_EQ(link_error(objects, options(0)), expected);
    }
}

// Frames the stream with a header recording the plain length and alignment 1, then zero-pads the
// stored bytes to pad_to. Padding changes sh_size but not the recorded length.
std::vector<u8> compressed(u32 kind, std::vector<u8> plain, usize pad_to = 0) {
    std::vector<u8> out = testing::compressed_section_data(kind, static_cast<u32>(plain.size()), 1,
                                                           testing::compress_stream(kind, plain));
    if (out.size() < pad_to)
        out.resize(pad_to, 0);
    return out;
}

TEST(Link, CompressedSectionsArePlacedOnlyWhenTheirSizesAgree) {
    for (u32 kind : {elfcompress_zlib, elfcompress_zstd}) {
        // Usually the compressed size differs from the decompressed one.
        const std::vector<u8> plain(64, 0x5A);
        const Objects mismatched{with_second_section({.name = ".data",
                                                      .flags = shf_alloc | shf_compressed,
                                                      .data = compressed(kind, plain)})};
        // sh_size is the compressed length, which differs from the 64 decoded bytes, and the
        // linker refuses the mismatch.
        EXPECT_EQ(link_error(mismatched, options()), "link error: section data size mismatch");

        // Padding the stream to the decompressed length lets it through.
        std::vector<u8> mixed(200);
        for (usize i = 0; i < mixed.size(); ++i)
            mixed[i] = static_cast<u8>(i % 10);
        const Objects matched{with_second_section({.name = ".data",
                                                   .flags = shf_alloc | shf_compressed,
                                                   .data = compressed(kind, mixed, 200)})};
        auto image = link(matched, options(0x4c000));
        ASSERT_TRUE(image.has_value()) << image.error().display();
        // The image holds .text, then the 200 decoded bytes rather than the stored stream.
        EXPECT_EQ(std::vector<u8>(image->bytes.begin() + 4, image->bytes.end()), mixed);

        // A stream that does not decode is an object error.
        std::vector<u8> broken = compressed(kind, plain);
        // Keeping 20 bytes cuts the stream short. The error names section 2, and the decoder's own
        // text after it is not compared.
        broken.resize(20);
        const Objects bad{with_second_section(
            {.name = ".data", .flags = shf_alloc | shf_compressed, .data = broken})};
        const std::string error = link_error(bad, options());
        EXPECT_TRUE(error.starts_with("object error: section 2: ")) << error;
    }
}

TEST(Link, LogsItsMilestones) {
    const Objects objects{runtime_object()};
    log::Capture capture;
    ASSERT_TRUE(link(objects, options()).has_value());
    const auto start_events = capture.with_message("linking tile image");
    ASSERT_EQ(start_events.size(), 1u);
    EXPECT_EQ(start_events[0].level, log::Level::Info);
    EXPECT_EQ(start_events[0].target, "vuq_elf");
    // Addresses are logged as hex Display strings and counts as integers: one object, and two kept
    // sections.
    EXPECT_EQ(*start_events[0].field("base"), log::Value(log::Display{"0x4c010"}));
    EXPECT_EQ(*start_events[0].field("entry"), log::Value(std::string(start)));
    EXPECT_EQ(*start_events[0].field("objects"), log::Value(u128{1}));
    const auto kept = capture.with_message("retained reachable sections");
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(*kept[0].field("sections"), log::Value(u128{2}));
    const auto resolved = capture.with_message("resolved linked symbols");
    ASSERT_EQ(resolved.size(), 1u);
    // The map is logged sorted by name with decimal addresses: 311320 is 0x4c018 and 311312 is
    // 0x4c010.
    EXPECT_EQ(*resolved[0].field("symbols"),
              log::Value(log::Display{"{\"helper\": 311320, \"vuq_stack_static_start\": 311312}"}));
    const auto done = capture.with_message("tile image linked");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(*done[0].field("bytes"), log::Value(u128{12}));
    EXPECT_EQ(*done[0].field("symbols"), log::Value(u128{2}));
    EXPECT_EQ(*done[0].field("entry"), log::Value(log::Display{"0x4c010"}));
}

TEST(Link, MalformedObjectsNeverCrash) {
    const std::vector<u8> good = runtime_object();
    // Every third prefix, from the empty file up, must be refused.
    for (usize cut = 0; cut < good.size(); cut += 3) {
        const Objects objects{std::vector<u8>(good.begin(), good.begin() + cut)};
        EXPECT_FALSE(link(objects, options()).has_value()) << cut;
    }
    for (usize at = 0; at < good.size(); ++at) {
        // Each byte is flipped with three masks. Only the return matters here, not whether linking
        // succeeds.
        for (u8 flip : {u8{0x01}, u8{0x80}, u8{0xFF}}) {
            std::vector<u8> bad = good;
            bad[at] ^= flip;
            const Objects objects{bad};
            (void)link(objects, options());
        }
    }
}

}  // namespace
}  // namespace vuq::elf
