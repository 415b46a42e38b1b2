/*
 * Builds the metadata JSON for an assembled module. The keys stay in insertion order, so the
 * layout is fixed: format tag, target, source, defines, each section with its fixup count, the
 * labels that are not local, then the names in external_order.
 */
#include "metadata.hpp"

#include <nlohmann/json.hpp>

namespace qub {

namespace {

// The empty string is reached only for a value outside the four listed kinds.
const char* kind_name(SectionKind kind) {
    switch (kind) {
        case SectionKind::Text:
            return "text";
        case SectionKind::Data:
            return "data";
        case SectionKind::Rodata:
            return "rodata";
        case SectionKind::Bss:
            return "bss";
    }
    return "";
}

}  // namespace

std::string metadata_json(const Module& module, const std::string& target,
                          const std::string& source, const Defines& defines) {
    nlohmann::ordered_json j;
    j["format"] = "qub-metadata-1";
    j["target"] = target;
    j["source"] = source;
    j["defines"] = nlohmann::ordered_json::object();
    for (const auto& [name, value] : defines)
        j["defines"][name] = value;
    j["sections"] = nlohmann::ordered_json::array();
    for (const Section& s : module.sections) {
        j["sections"].push_back({{"name", s.name},
                                 {"kind", kind_name(s.kind)},
                                 {"size", s.size},
                                 {"align", s.align},
                                 {"relocations", s.fixups.size()}});
    }
    j["symbols"] = nlohmann::ordered_json::array();
    for (const Label& l : module.labels) {
        // Local labels are left out; every other binding is printed as weak or global.
        const Binding b = module.binding(l.name);
        if (b == Binding::Local)
            continue;
        j["symbols"].push_back({{"name", l.name},
                                {"section", module.sections[l.section].name},
                                {"offset", l.offset},
                                {"binding", b == Binding::Weak ? "weak" : "global"}});
    }
    j["undefined"] = module.external_order;
    // Indented by two spaces and ended with a newline.
    return j.dump(2) + "\n";
}

}  // namespace qub
