#pragma once

// The vendor SDK's tools, driven from the command line: the compiler driver
// `qubc` turns a device assembly source into an SDK container, the object
// dumper `qub-objdump` extracts the relocatable tile object and its metadata.
// The extracted object is checked before anyone links it.

#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "vuq/elf/error.hpp"
#include "vuq/support/types.hpp"

namespace vuq::elf {

// ELF machine number of tile objects.
inline constexpr u16 kestrine_machine = 0xF8;

// The largest tile object file read: a generous limit of the program's own,
// far above any real object, so that a huge or endless file fails at once.
// An object's symbols, relocations and debug sections are not bounded by the
// tile memory its code and data go to.
inline constexpr u64 max_object_file_bytes = 64 * 1024 * 1024;

// What the object check learned about an accepted object.
struct ObjectSummary {
    std::string architecture;  // always "Kestrine"
    // Section names in header order, null section and unreadable names left out.
    std::vector<std::string> sections;
    // Sorted by bytes, duplicates kept.
    std::vector<std::string> defined_symbols;
    std::vector<std::string> undefined_symbols;
    // Every relocation type used, ascending, each once.
    std::vector<u32> relocation_types;

    bool operator==(const ObjectSummary&) const = default;
};

// Checks bytes as a Kestrine tile object.
Result<ObjectSummary> inspect_object(std::span<const u8> bytes);

// The three files of one compiled source.
struct KernelArtifact {
    std::filesystem::path gp;        // the SDK container, "{name}.gp"
    std::filesystem::path object;    // the ELF object, "{name}.o"
    std::filesystem::path metadata;  // the dumper's JSON, "{name}.json"

    // Reads the object file and checks it. Every read failure is an `Io`; a
    // file longer than `max_object_file_bytes` is one that names the file and
    // the limit.
    Result<ObjectSummary> inspect() const;
    // Likewise, reading the object by its name in the directory open as
    // `directory`, itself and never what a symbolic link there leads to.
    Result<ObjectSummary> inspect_in(int directory) const;

    bool operator==(const KernelArtifact&) const = default;
};

struct Toolchain {
    std::filesystem::path qubc;
    std::filesystem::path qub_objdump;
    std::string target;

    // The tools under an SDK root; looks at nothing on disk.
    static Toolchain from_sdk(std::filesystem::path sdk);

    // Compiles `source` into `output_dir` as "{name}.gp", "{name}.o" and
    // "{name}.json"; `flags` go to the compiler driver ("-O2" is added unless
    // one of them starts with "-O"). Creates `output_dir` with its missing
    // parents, then compiles in it as `compile_in` does.
    Result<KernelArtifact> compile(const std::filesystem::path& source,
                                   const std::filesystem::path& output_dir, const std::string& name,
                                   const std::vector<std::string>& flags) const;

    // Compiles `source` into the directory open as `directory`, which
    // `output_dir` names in messages, in the log and in the artifact's
    // paths. Everything goes through the descriptor, whatever the name leads
    // to meanwhile: the tools run in that directory (their working directory)
    // and are given their files' names relative to it, the source and the
    // tools by absolute paths; the object and the metadata are each created
    // anew there, exclusively and never through a symbolic link, after what
    // an earlier compile of the name left there is removed; the object is
    // read back by its name there, never through a link. The container is
    // written by the compiler driver itself.
    Result<KernelArtifact> compile_in(int directory, const std::filesystem::path& output_dir,
                                      const std::filesystem::path& source, const std::string& name,
                                      const std::vector<std::string>& flags) const;
};

}  // namespace vuq::elf
