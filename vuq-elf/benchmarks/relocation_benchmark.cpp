// Reading the relocations of tile objects:
// - BM_InspectManySections/N and BM_LinkManySections/N: an object of N small
//   sections, each with its own compressed relocation section; the time per
//   section stays flat as N grows (the reported complexity is linear);
// - BM_InspectLargeRelocations and BM_LinkLargeRelocations: a 49 KiB object
//   with eight zstd relocation sections of 64 MiB each, the most a section's
//   relocations may decompress to.

#include <benchmark/benchmark.h>

#include <string>

#include "compressed_section.hpp"
#include "elf_builder.hpp"
#include "vuq/elf/link.hpp"
#include "vuq/elf/toolchain.hpp"
#include "vuq/support/le.hpp"

namespace vuq::elf {
namespace {

using testing::ElfBuilder;
using testing::words;

constexpr const char* entry = "vuq_stack_static_start";

LinkOptions link_options() {
    return LinkOptions{
        .image_base = 0x4c000, .entry_symbol = entry, .retained_symbols = {}, .externals = {}};
}

// Section k (k from 0) holds one word that its zstd relocation section points
// to section k + 1, so the link keeps and places every one of them.
std::vector<u8> many_sections(u32 count) {
    ElfBuilder b;
    std::vector<u32> symbols;
    for (u32 k = 0; k < count; ++k) {
        const u32 text = b.add_section({.name = ".text." + std::to_string(k), .data = words({0})});
        const std::string name = k == 0 ? std::string(entry) : "f" + std::to_string(k);
        symbols.push_back(b.add_symbol({.name = name, .shndx = static_cast<u16>(text)}));
    }
    for (u32 k = 0; k < count; ++k) {
        b.add_relocations(k + 1, false,
                          {{.offset = 0, .type = 4, .symbol = symbols[(k + 1) % count]}},
                          elfcompress_zstd);
    }
    return b.build();
}

// Eight sections, each with 64 MiB of REL entries that do nothing (type 0)
// and name the next section's symbol.
std::vector<u8> large_relocations() {
    constexpr u32 sections = 8;
    constexpr u32 bytes = 64u << 20;
    ElfBuilder b;
    for (u32 k = 0; k < sections; ++k) {
        b.add_section({.name = ".text", .data = words({0})});
        b.add_symbol({.name = k == 0 ? std::string(entry) : "f" + std::to_string(k),
                      .shndx = static_cast<u16>(k + 1)});
    }
    for (u32 k = 0; k < sections; ++k) {
        std::vector<u8> entries(bytes);
        for (usize at = 0; at < entries.size(); at += 8)
            store_le32(entries, at + 4, ((k + 1) % sections + 1) << 8);
        b.add_section(
            {.name = ".rel",
             .type = sht_rel,
             .flags = shf_compressed,
             .data = testing::compressed_section_data(
                 elfcompress_zstd, bytes, 4, testing::compress_stream(elfcompress_zstd, entries))});
    }
    std::vector<u8> object = b.build();
    // The builder links only its own relocation sections: tie these to the
    // symbol table (after them) and to their sections.
    const u32 shoff = load_le32(object, 32);
    for (u32 k = 0; k < sections; ++k) {
        const u32 at = shoff + (sections + 1 + k) * 40;
        store_le32(object, at + 24, 2 * sections + 1);
        store_le32(object, at + 28, k + 1);
    }
    return object;
}

void BM_InspectManySections(benchmark::State& state) {
    const std::vector<u8> object = many_sections(static_cast<u32>(state.range(0)));
    for (auto _ : state) {
        auto summary = inspect_object(object);
        if (!summary || summary->relocation_types != std::vector<u32>{4})
            state.SkipWithError("inspection failed");
        benchmark::DoNotOptimize(summary);
    }
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_InspectManySections)
    ->RangeMultiplier(4)
    ->Range(256, 16384)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

void BM_LinkManySections(benchmark::State& state) {
    const std::vector<std::vector<u8>> objects{many_sections(static_cast<u32>(state.range(0)))};
    for (auto _ : state) {
        auto image = link(objects, link_options());
        if (!image || image->bytes.size() != 4 * static_cast<usize>(state.range(0)))
            state.SkipWithError("link failed");
        benchmark::DoNotOptimize(image);
    }
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_LinkManySections)
    ->RangeMultiplier(4)
    ->Range(256, 16384)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

void BM_InspectLargeRelocations(benchmark::State& state) {
    const std::vector<u8> object = large_relocations();
    state.counters["object_bytes"] = static_cast<double>(object.size());
    for (auto _ : state) {
        auto summary = inspect_object(object);
        if (!summary || summary->relocation_types != std::vector<u32>{0})
            state.SkipWithError("inspection failed");
        benchmark::DoNotOptimize(summary);
    }
}
BENCHMARK(BM_InspectLargeRelocations)->Unit(benchmark::kMillisecond);

void BM_LinkLargeRelocations(benchmark::State& state) {
    const std::vector<std::vector<u8>> objects{large_relocations()};
    for (auto _ : state) {
        auto image = link(objects, link_options());
        if (!image || image->bytes.size() != 32)
            state.SkipWithError("link failed");
        benchmark::DoNotOptimize(image);
    }
}
BENCHMARK(BM_LinkLargeRelocations)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vuq::elf
