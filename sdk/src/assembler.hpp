#pragma once

// The device assembly language (described in README.md): a preprocessor for
// defines and conditionals, then one pass over statements. Instruction words
// have a fixed size, so every label's offset is known when it is defined;
// label references are never resolved here but become relocations, because
// only the linker knows where each section lands.

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace qub {

using Defines = std::map<std::string, std::string>;

enum class SectionKind : std::uint8_t { Text, Data, Rodata, Bss };

struct Fixup {
    std::uint32_t offset;
    std::uint32_t type;
    std::string symbol;
    std::int64_t addend;
};

struct Section {
    std::string name;
    SectionKind kind;
    std::uint32_t align = 4;
    std::vector<std::uint8_t> data;  // empty for Bss
    std::uint32_t size = 0;
    std::vector<Fixup> fixups;
};

enum class SymbolType : std::uint8_t { Default, Function, Object, NoType };
enum class Binding : std::uint8_t { Local, Global, Weak };

struct Label {
    std::string name;
    std::size_t section;
    std::uint32_t offset;
};

struct Module {
    std::vector<Section> sections;
    std::vector<Label> labels;  // in definition order
    std::map<std::string, Binding> bindings;
    std::map<std::string, SymbolType> types;
    // Names declared global or referenced but never defined, in first-use order.
    std::vector<std::string> external_order;

    const Label* find_label(std::string_view name) const;
    Binding binding(std::string_view name) const;
};

// "line N: message"
using Diagnostic = std::string;

// Applies defines and conditionals; directive lines become empty lines so
// that line numbers stay those of the source.
std::expected<std::string, Diagnostic> preprocess(std::string_view source, Defines defines);

std::expected<Module, Diagnostic> assemble(std::string_view source, const Defines& defines);

}  // namespace qub
