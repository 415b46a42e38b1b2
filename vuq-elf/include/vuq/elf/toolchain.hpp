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
    // parents, opens it and compiles there as `compile_in` does.
    Result<KernelArtifact> compile(const std::filesystem::path& source,
                                   const std::filesystem::path& output_dir, const std::string& name,
                                   const std::vector<std::string>& flags) const;

    // Compiles `source` as `compile` does, with the object and the metadata
    // made in the directory open as `directory`, which `output_dir` names.
    //
    // The tools are started as the SDK expects, in this process's working
    // directory and environment, with the paths as given:
    //   qubc --target vuq21 [-O2] FLAGS... SOURCE -o OUTPUT_DIR/NAME.gp
    //   qub-objdump extract vuq21 OUTPUT_DIR/NAME.gp    > NAME.o
    //   qub-objdump metadata vuq21 OUTPUT_DIR/NAME.gp   > NAME.json
    // The container is the compiler driver's to write, and both tools reach
    // it by its path: they go wherever `output_dir` leads when they run. The
    // object and the metadata are this library's to make: each is made anew
    // in `directory`, exclusively and never through a symbolic link, after
    // what an earlier compile of the name left there is removed, and the
    // object is read back there by its name, never through a link. So while
    // `output_dir` leads to `directory` everything is in one place; a caller
    // that cannot be sure of that checks the name after the compile.
    Result<KernelArtifact> compile_in(int directory, const std::filesystem::path& output_dir,
                                      const std::filesystem::path& source, const std::string& name,
                                      const std::vector<std::string>& flags) const;
};

}  // namespace vuq::elf
