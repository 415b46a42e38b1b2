#pragma once

// The symbol notions shared by the object check and the linker.

#include <string_view>

#include "vuq/elf/object.hpp"

namespace vuq::elf {

// Section index 0.
inline bool is_undefined(const Symbol& s) {
    return s.shndx == shn_undef;
}

// SHN_ABS and not a file symbol.
inline bool is_absolute(const Symbol& s) {
    return s.shndx == shn_abs && s.type != stt_file;
}

inline bool is_global(const Symbol& s) {
    return s.binding != stb_local;
}

// Whether the symbol defines something in a section. Local no-type labels
// starting with "$" are assembler-internal and never definitions; an
// unreadable name (`name` empty-optional) does not start with "$".
inline bool is_definition(const Symbol& s, const ObjectResult<std::string_view>& name) {
    if (s.shndx == shn_undef)
        return false;
    if (s.shndx >= shn_loreserve && s.shndx != shn_xindex)
        return false;
    if (s.type == stt_func || s.type == stt_object)
        return true;
    if (s.type != stt_notype)
        return false;
    if (s.binding != stb_local)
        return true;
    return !(name && name->starts_with('$'));
}

}  // namespace vuq::elf
