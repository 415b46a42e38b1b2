#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "symbols.hpp"
#include "vuq/elf/toolchain.hpp"
#include "vuq/support/le.hpp"
#include "vuq/support/quote.hpp"
#include "vuq/support/read_all.hpp"
#include "vuq/support/unique_fd.hpp"

namespace vuq::elf {

Result<ObjectSummary> inspect_object(std::span<const u8> bytes) {
    if (bytes.size() < 20 || bytes[0] != 0x7f || bytes[1] != 'E' || bytes[2] != 'L' ||
        bytes[3] != 'F' || bytes[4] != 1 || bytes[5] != 1) {
        return std::unexpected(ElfError::link("kernel object is not little-endian ELF32"));
    }
    if (const u16 machine = load_le16(bytes, 18); machine != kestrine_machine) {
        return std::unexpected(
            ElfError::link(fmt::format("ELF machine 0x{:x} is not Kestrine", machine)));
    }
    auto file = ObjectFile::parse(bytes);
    if (!file)
        return std::unexpected(ElfError::object(file.error()));

    ObjectSummary summary;
    summary.architecture = "Kestrine";
    for (usize i = 1; i < file->section_count(); ++i) {
        if (auto name = file->section_name(i))
            summary.sections.emplace_back(*name);
    }
    // Symbols and relocations that cannot be read are left out: the check
    // only refuses what the linker could not even parse.
    for (usize i = 1; i < file->symbol_count(); ++i) {
        auto sym = file->symbol(i);
        if (!sym)
            continue;
        auto name = file->symbol_name(*sym);
        const std::string_view text = name ? *name : std::string_view{};
        if (text.empty() || sym->type == stt_file)
            continue;
        if (is_undefined(*sym)) {
            summary.undefined_symbols.emplace_back(text);
        } else if (is_definition(*sym, name)) {
            summary.defined_symbols.emplace_back(text);
        }
    }
    std::ranges::sort(summary.defined_symbols);
    std::ranges::sort(summary.undefined_symbols);
    // Types as they are decoded, not a list of every entry: compressed
    // relocation sections can hold millions of entries each. Relocations
    // that cannot be read add nothing.
    std::array<bool, 256> used{};
    for (usize i = 1; i < file->section_count(); ++i) {
        (void)file->for_each_relocation(i, [&](const Relocation& rel) {
            used[rel.type] = true;
            return true;
        });
    }
    for (usize type = 0; type < used.size(); ++type) {
        if (used[type])
            summary.relocation_types.push_back(static_cast<u32>(type));
    }
    return summary;
}

namespace {

// Reads the object open as `fd` (named `object` in messages) and checks it.
Result<ObjectSummary> inspect_open(const UniqueFd& fd, const std::filesystem::path& object) {
    if (!fd)
        return std::unexpected(ElfError::io_errno(errno));
    const auto bytes = read_all(fd.get(), max_object_file_bytes);
    if (!bytes && bytes.error() == EFBIG) {
        return std::unexpected(
            ElfError::io_message(std::error_code(EFBIG, std::system_category()),
                                 fmt::format("{}: more than the {} bytes allowed for a tile object",
                                             shown_path(object), max_object_file_bytes)));
    }
    if (!bytes)
        return std::unexpected(ElfError::io_errno(bytes.error()));
    return inspect_object(*bytes);
}

}  // namespace

Result<ObjectSummary> KernelArtifact::inspect() const {
    // Plain reads rather than a file stream: a stream throws when the path
    // names a directory, and every failure here must come back as `Io`.
    return inspect_open(UniqueFd(::open(object.c_str(), O_RDONLY | O_CLOEXEC)), object);
}

Result<ObjectSummary> KernelArtifact::inspect_in(int directory) const {
    return inspect_open(
        UniqueFd(::openat(directory, object.filename().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)),
        object);
}

}  // namespace vuq::elf
