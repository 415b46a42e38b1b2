#include "vuq/runtime/program/gemm_program.hpp"

#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "program/file_error.hpp"
#include "vuq/runtime/program/environment.hpp"
#include "vuq/support/file_identity.hpp"

namespace vuq::runtime {

namespace {

// A path setting and the file it names, when it names one.
struct NamedFile {
    std::string_view setting;
    std::filesystem::path path;
    FileIdentity file;
};

std::optional<NamedFile> named_file(const char* setting, FileUse use) {
    const std::optional<std::filesystem::path> path = environment_path(setting);
    if (!path)
        return std::nullopt;
    std::optional<FileIdentity> file = file_identity(*path, use);
    if (!file)
        return std::nullopt;
    return NamedFile{setting, *path, *std::move(file)};
}

RuntimeError same_file(const NamedFile& first, const NamedFile& second) {
    return RuntimeError::message(fmt::format("{} ({}) and {} ({}) name the same file",
                                             first.setting, shown_path(first.path), second.setting,
                                             shown_path(second.path)));
}

}  // namespace

Result<void> refuse_one_file_named_twice() {
    std::vector<NamedFile> outputs;
    for (const char* setting :
         {"VUQ_GEMM_PACKAGE", "VUQ_PROFILE_OUTPUT", "VUQ_MEMORY_PROFILE_OUTPUT"}) {
        if (std::optional<NamedFile> output = named_file(setting, FileUse::Written))
            outputs.push_back(*std::move(output));
    }
    for (std::size_t i = 0; i < outputs.size(); ++i) {
        for (std::size_t j = i + 1; j < outputs.size(); ++j) {
            if (outputs[i].file == outputs[j].file)
                return std::unexpected(same_file(outputs[i], outputs[j]));
        }
    }
    const std::optional<NamedFile> loaded = named_file("VUQ_GEMM_LOAD_PACKAGE", FileUse::Read);
    if (!loaded)
        return {};
    for (const NamedFile& output : outputs) {
        // Saved over itself, the loaded package is written back unchanged.
        if (output.setting != "VUQ_GEMM_PACKAGE" && output.file == loaded->file)
            return std::unexpected(same_file(*loaded, output));
    }
    return {};
}

}  // namespace vuq::runtime
