// Reading the relocations of tile objects:
// - BM_InspectManySections/N and BM_LinkManySections/N: an object of N small
//   sections, each with its own compressed relocation section; the time per
//   section stays flat as N grows (the reported complexity is linear);
// - BM_InspectLargeRelocations and BM_LinkLargeRelocations: a 49 KiB object
//   with eight zstd relocation sections of 64 MiB each, the most a section's
//   relocations may decompress to.

#include <benchmark/benchmark.h>

#include <string>
#include <utility>
#include <vector>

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

// The symbol of section k (k from 0): the entry first, so the link starts there.
std::string symbol_name(u32 k) {
    return k == 0 ? std::string(entry) : "f" + std::to_string(k);
}

// Section k (k from 0) holds one word that its zstd relocation section points
// to section k + 1, so the link keeps and places every one of them.
std::vector<u8> many_sections(u32 count) {
    ElfBuilder b;
    std::vector<u32> symbols;
    for (u32 k = 0; k < count; ++k) {
        const u32 text = b.add_section({.name = ".text." + std::to_string(k), .data = words({0})});
        symbols.push_back(b.add_symbol({.name = symbol_name(k), .shndx = static_cast<u16>(text)}));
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
        b.add_symbol({.name = symbol_name(k), .shndx = static_cast<u16>(k + 1)});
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

// Inspects `object` on every iteration; `type` is its one relocation type.
void inspect_each_time(benchmark::State& state, const std::vector<u8>& object, u32 type) {
    for (auto _ : state) {
        auto summary = inspect_object(object);
        if (!summary || summary->relocation_types != std::vector<u32>{type})
            state.SkipWithError("inspection failed");
        benchmark::DoNotOptimize(summary);
    }
}

// Links `object` alone on every iteration into an image of `image_bytes`.
void link_each_time(benchmark::State& state, std::vector<u8> object, usize image_bytes) {
    const std::vector<std::vector<u8>> objects{std::move(object)};
    for (auto _ : state) {
        auto image = link(objects, link_options());
        if (!image || image->bytes.size() != image_bytes)
            state.SkipWithError("link failed");
        benchmark::DoNotOptimize(image);
    }
}

// 256 to 16384 sections, with the time per section reported as linear.
void section_counts(benchmark::internal::Benchmark* b) {
    b->RangeMultiplier(4)
        ->Range(256, 16384)
        ->Unit(benchmark::kMillisecond)
        ->Complexity(benchmark::oN);
}

void BM_InspectManySections(benchmark::State& state) {
    inspect_each_time(state, many_sections(static_cast<u32>(state.range(0))), 4);
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_InspectManySections)->Apply(section_counts);

void BM_LinkManySections(benchmark::State& state) {
    link_each_time(state, many_sections(static_cast<u32>(state.range(0))),
                   4 * static_cast<usize>(state.range(0)));
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_LinkManySections)->Apply(section_counts);

void BM_InspectLargeRelocations(benchmark::State& state) {
    const std::vector<u8> object = large_relocations();
    state.counters["object_bytes"] = static_cast<double>(object.size());
    inspect_each_time(state, object, 0);
}
BENCHMARK(BM_InspectLargeRelocations)->Unit(benchmark::kMillisecond);

void BM_LinkLargeRelocations(benchmark::State& state) {
    link_each_time(state, large_relocations(), 32);
}
BENCHMARK(BM_LinkLargeRelocations)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace vuq::elf
