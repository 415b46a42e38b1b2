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
    // one of them starts with "-O").
    Result<KernelArtifact> compile(const std::filesystem::path& source,
                                   const std::filesystem::path& output_dir, const std::string& name,
                                   const std::vector<std::string>& flags) const;
};

}  // namespace vuq::elf
