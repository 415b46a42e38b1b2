// Writes the starting corpora of the ELF fuzzers from real SDK output: it
// compiles device sources with the SDK tools of this build (a miniature static
// runtime, kernels and a source with every kind of section and relocation
// below, and every source named on the command line, such as device/*.S) and
// writes, each object also with its relocation sections compressed (zlib and
// zstd), under CORPUS_DIR,
//   elf-object/ and elf-inspect/  each compiled object and the SDK's tile
//                                 bootloader file;
//   elf-link/                     link inputs (link_input.hpp): the runtime
//                                 alone, and the runtime with each other
//                                 object, retaining that object's symbols.
// Mutations of real objects reach far deeper than random bytes do.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "compressed_section.hpp"
#include "link_input.hpp"
#include "vuq/elf/object.hpp"
#include "vuq/elf/toolchain.hpp"
#include "vuq/support/le.hpp"

using namespace vuq;
namespace fs = std::filesystem;

namespace {

// The entry routine and patch points of a static runtime, reaching its state
// through a relocation.
constexpr std::string_view runtime_source = R"(
.func vuq_stack_static_start
.global vuq_stack_static_program_address
vuq_stack_static_program_address:
    setzi m1, 0
.global vuq_stack_static_worker_base
vuq_stack_static_worker_base:
    setzi m3, 0
    setzi m6, vuq_runtime_state
    call m10, vuq_stack_static_worker_barrier
    br m1
.func vuq_stack_static_worker_barrier
    br m7
.func vuq_stack_static_complete
    sync 0
    br m10
#ifndef NO_SAMPLE_BASES
.func vuq_stack_static_sample_cycle
.global vuq_stack_static_sample_worker_base
vuq_stack_static_sample_worker_base:
    setzi m3, 0
    br m10
#endif
.section .data.vuq_runtime_state, data
.align 8
vuq_runtime_state:
    .word vuq_stack_static_complete, 0
)";

// Kernels calling back into the runtime.
constexpr std::string_view kernel_source = R"(
.func vuq_stack_gemm_f32
    add m5, m5, 256
    call m7, vuq_stack_static_worker_barrier
$loop:
    brz m2, $loop
    br m10
.func vuq_stack_copy
    mcopy m1, m2, m3
    br m10
.func vuq_stack_zero
    add m2, m2, 1
    br m10
)";

// Every kind of section, symbol and relocation the assembler writes.
constexpr std::string_view features_source = R"(
.global shared_table, counter
.weak fallback
.func vuq_stack_features
    setzi m2, shared_table + 8
    setzi m3, constants
    call m10, $local
    brz m4, fallback
    br m10
$local:
    br m10
.section .text.fallback
.type fallback, function
fallback:
    br m10
.section .data.shared_table, data
.align 16
shared_table:
    .word vuq_stack_features, counter, constants + 4, 0x12345678
    .half 0x1234, 0xffff
    .byte 1, 2, 3, 4
.section .rodata.constants, rodata
constants:
    .word 1, 2, 3
.section .bss.counter, bss
.align 8
counter:
    .zero 64
)";

void write_file(const fs::path& path, std::span<const u8> bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    if (!out)
        throw std::runtime_error("cannot write " + path.string());
}

std::vector<u8> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + path.string());
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct Compiled {
    std::string name;
    std::vector<u8> object;
};

std::vector<u8> compile(const elf::Toolchain& toolchain, const fs::path& source,
                        const fs::path& work, const std::string& name,
                        const std::vector<std::string>& flags) {
    auto artifact = toolchain.compile(source, work, name, flags);
    if (!artifact)
        throw std::runtime_error(source.string() + ": " + artifact.error().display());
    return read_file(artifact->object);
}

// `object` with its relocation sections compressed (zlib or zstd) and moved
// to the end of the file: the linker reads them as before.
std::vector<u8> compress_relocations(std::vector<u8> object, u32 kind) {
    const auto file = elf::ObjectFile::parse(object);
    if (!file)
        throw std::runtime_error("cannot parse a compiled object: " + file.error().message);
    const u32 shoff = load_le32(object, 32);
    std::vector<std::pair<usize, elf::SectionHeader>> relocations;
    for (usize i = 1; i < file->section_count(); ++i) {
        const elf::SectionHeader header = *file->section(i);
        if (header.type == elf::sht_rel || header.type == elf::sht_rela)
            relocations.emplace_back(i, header);
    }
    for (const auto& [index, header] : relocations) {
        const std::span<const u8> plain(object.data() + header.offset, header.size);
        const std::vector<u8> data = elf::testing::compressed_section_data(
            kind, header.size, 4, elf::testing::compress_stream(kind, plain));
        object.resize((object.size() + 3) / 4 * 4, 0);
        const auto offset = static_cast<u32>(object.size());
        object.insert(object.end(), data.begin(), data.end());
        const usize at = shoff + index * 40;
        store_le32(object, at + 8, header.flags | elf::shf_compressed);
        store_le32(object, at + 16, offset);
        store_le32(object, at + 20, static_cast<u32>(object.size() - offset));
    }
    return object;
}

}  // namespace

int main(int argc, char** argv) try {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s SDK_ROOT WORK_DIR CORPUS_DIR [SOURCE.S...]\n", argv[0]);
        return 2;
    }
    const elf::Toolchain toolchain = elf::Toolchain::from_sdk(argv[1]);
    const fs::path work = argv[2];
    const fs::path corpus = argv[3];
    fs::create_directories(work);

    auto source = [&](const char* name, std::string_view text) {
        const fs::path path = work / (std::string(name) + ".S");
        std::ofstream(path, std::ios::binary) << text;
        return path;
    };
    const fs::path runtime_path = source("static_runtime", runtime_source);
    // Runtimes go first in a link, every other object is linked with each.
    std::vector<Compiled> runtimes;
    std::vector<Compiled> objects;
    runtimes.push_back({"runtime", compile(toolchain, runtime_path, work, "runtime", {})});
    runtimes.push_back({"runtime-unsampled", compile(toolchain, runtime_path, work,
                                                     "runtime-unsampled", {"-DNO_SAMPLE_BASES"})});
    objects.push_back(
        {"kernels", compile(toolchain, source("kernels", kernel_source), work, "kernels", {})});
    objects.push_back({"features", compile(toolchain, source("features", features_source), work,
                                           "features", {})});
    // Sources named on the command line get the definitions the GEMM kernel
    // requires; one that does not compile is left out.
    const std::vector<std::string> device_flags{"-DGEMM_INNER_BLOCK_DIMENSION=64",
                                                "-DGEMM_SMALL_ROWS=16", "-DGEMM_LARGE_ROWS=17"};
    for (int i = 4; i < argc; ++i) {
        const fs::path path = argv[i];
        const std::string name = "device-" + path.stem().string();
        try {
            Compiled c{name, compile(toolchain, path, work, name, device_flags)};
            (path.stem() == "static_runtime" ? runtimes : objects).push_back(std::move(c));
        } catch (const std::runtime_error& e) {
            std::fprintf(stderr, "skipping %s\n", e.what());
        }
    }

    // Compressed relocation sections, in the objects that have relocations.
    for (auto* list : {&runtimes, &objects}) {
        const usize plain = list->size();
        for (usize i = 0; i < plain; ++i) {
            for (const auto& [kind, suffix] :
                 {std::pair{elf::elfcompress_zlib, "-zlib"}, {elf::elfcompress_zstd, "-zstd"}}) {
                list->push_back(
                    {(*list)[i].name + suffix, compress_relocations((*list)[i].object, kind)});
            }
        }
    }

    for (const char* target : {"elf-object", "elf-inspect"}) {
        const fs::path dir = corpus / target;
        fs::create_directories(dir);
        for (const auto* list : {&runtimes, &objects}) {
            for (const Compiled& c : *list)
                write_file(dir / (c.name + ".o"), c.object);
        }
        write_file(dir / "tile_bootloader.elf",
                   read_file(fs::path(argv[1]) / "bin" / "vuq" / "tile_bootloader_vuq2.elf"));
    }

    const fs::path links = corpus / "elf-link";
    fs::create_directories(links);
    for (const Compiled& runtime : runtimes) {
        elf::fuzz::LinkInput alone;
        alone.options.image_base = 0x4c010;
        alone.options.entry_symbol = "vuq_stack_static_start";
        alone.objects = {runtime.object};
        write_file(links / (runtime.name + ".link"), elf::fuzz::encode_link_input(alone));
        for (const Compiled& c : objects) {
            elf::fuzz::LinkInput input = alone;
            input.objects.push_back(c.object);
            if (auto summary = elf::inspect_object(c.object)) {
                const std::set<std::string> defined(summary->defined_symbols.begin(),
                                                    summary->defined_symbols.end());
                for (const std::string& name : defined) {
                    if (name.size() < 256 && input.options.retained_symbols.size() < 255)
                        input.options.retained_symbols.push_back(name);
                }
            }
            input.options.externals = {{"vuq_stack_host_buffer", 0x80000}};
            write_file(links / (runtime.name + "+" + c.name + ".link"),
                       elf::fuzz::encode_link_input(input));
        }
    }
    return 0;
} catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
}
