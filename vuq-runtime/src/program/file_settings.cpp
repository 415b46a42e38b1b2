#include "vuq/runtime/program/gemm_program.hpp"

#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "program/file_error.hpp"
#include "vuq/runtime/program/environment.hpp"
#include "vuq/support/file_identity.hpp"
#include "vuq/support/log.hpp"
#include "vuq/support/try.hpp"

namespace vuq::runtime {

namespace {

constexpr const char* package_setting = "VUQ_GEMM_PACKAGE";
constexpr const char* load_package_setting = "VUQ_GEMM_LOAD_PACKAGE";
constexpr const char* output_settings[] = {"VUQ_GEMM_PACKAGE", "VUQ_PROFILE_OUTPUT",
                                           "VUQ_MEMORY_PROFILE_OUTPUT"};

// A path setting, or a file the program reads, as a message names it.
struct NamedPath {
    std::string_view setting;
    std::filesystem::path path;

    std::string described() const { return fmt::format("{} ({})", setting, shown_path(path)); }
};

// The output settings that are set, in their order.
std::vector<NamedPath> set_outputs() {
    std::vector<NamedPath> outputs;
    for (const char* setting : output_settings) {
        if (std::optional<std::filesystem::path> path = environment_path(setting))
            outputs.push_back({setting, *std::move(path)});
    }
    return outputs;
}

// A path setting and the file it names, when it names one.
struct NamedFile {
    NamedPath named;
    FileIdentity file;
};

std::optional<NamedFile> named_file(const NamedPath& named, FileUse use) {
    std::optional<FileIdentity> file = file_identity(named.path, use);
    if (!file)
        return std::nullopt;
    return NamedFile{named, *std::move(file)};
}

RuntimeError same_file(std::string_view first, std::string_view second) {
    return RuntimeError::message(fmt::format("{} and {} name the same file", first, second));
}

// Every file the program reads, as read by name: each an input that no
// output may reach.
std::vector<NamedPath> inputs(const GemmSettings& settings) {
    std::vector<NamedPath> read{{"VUQ_CONFIG", settings.configuration_path},
                                {"VUQ_BOOTLOADER", settings.bootloader_path},
                                {"the static runtime source", static_runtime_source()},
                                {"the GEMM kernel source", gemm_kernel_source()}};
    if (std::optional<std::filesystem::path> loaded = environment_path(load_package_setting))
        read.insert(read.begin(), {load_package_setting, *std::move(loaded)});
    return read;
}

// Refuses an output that would write over the existing `input`, whichever way
// it reaches it, and the log's stream when that is open on it.
Result<void> refuse_outputs_over(const NamedPath& input, const FileIdentity& file,
                                 const std::vector<NamedPath>& outputs) {
    for (const NamedPath& output : outputs) {
        const OutputReach reach = output_reaches(output.path, file);
        if (reach == OutputReach::Apart)
            continue;
        // Saved by name over itself, the loaded package is replaced by the
        // same bytes; a descriptor would be written from where it stands.
        if (input.setting == load_package_setting && output.setting == package_setting &&
            reach == OutputReach::ByName)
            continue;
        return std::unexpected(same_file(input.described(), output.described()));
    }
    if (const std::optional<int> log = log::output_descriptor();
        log && open_file_identity(*log) == file)
        return std::unexpected(same_file(input.described(), "the log's standard output"));
    return {};
}

}  // namespace

Result<void> refuse_one_file_named_twice(const GemmSettings& settings) {
    const std::vector<NamedPath> outputs = set_outputs();
    std::vector<NamedFile> written;
    for (const NamedPath& output : outputs) {
        if (std::optional<NamedFile> file = named_file(output, FileUse::Written))
            written.push_back(*std::move(file));
    }
    for (std::size_t i = 0; i < written.size(); ++i) {
        for (std::size_t j = i + 1; j < written.size(); ++j) {
            if (written[i].file == written[j].file)
                return std::unexpected(
                    same_file(written[i].named.described(), written[j].named.described()));
        }
    }
    // A package to load that does not exist yet is still one file with an
    // output of the same path.
    if (const std::optional<std::filesystem::path> path = environment_path(load_package_setting)) {
        if (const std::optional<NamedFile> loaded =
                named_file({load_package_setting, *path}, FileUse::Read)) {
            for (const NamedFile& output : written) {
                if (output.named.setting != package_setting && output.file == loaded->file)
                    return std::unexpected(
                        same_file(loaded->named.described(), output.named.described()));
            }
        }
    }
    for (const NamedPath& input : inputs(settings)) {
        if (const std::optional<FileIdentity> file = read_file_identity(input.path))
            VUQ_TRY(refuse_outputs_over(input, *file, outputs));
    }
    return {};
}

Result<void> refuse_outputs_in_work_directory(const WorkDirectory& work_directory) {
    for (const NamedPath& output : set_outputs()) {
        if (work_directory.holds(output.path))
            return std::unexpected(RuntimeError::message(fmt::format(
                "{} lies in the work directory {}, which is removed at the end of the run",
                output.described(), shown_path(work_directory.path()))));
    }
    return {};
}

}  // namespace vuq::runtime
