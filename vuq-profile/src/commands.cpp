#include "vuq/profile/commands.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "vuq/package/memory_profile.hpp"
#include "vuq/package/profile.hpp"
#include "vuq/profile/memory_map.hpp"
#include "vuq/profile/summary.hpp"
#include "vuq/profile/text_sink.hpp"
#include "vuq/profile/timeline.hpp"
#include "vuq/profile/trace.hpp"
#include "vuq/support/file_identity.hpp"
#include "vuq/support/output_file.hpp"
#include "vuq/support/quote.hpp"
#include "vuq/support/system_error.hpp"
#include "vuq/support/try.hpp"
#include "vuq/support/unique_fd.hpp"

namespace vuq::profile {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view standard_output_name = "standard output";

// A file's name as a message shows it: its bytes may be any, and the name
// must not be mistaken for another.
std::string file_word(const fs::path& path) {
    return shown_word(path.native());
}

// A file's name as a table's heading or a picture's title shows it.
std::string file_title(const fs::path& path) {
    return shown_name(path.native());
}

std::string system_text(int error) {
    return system_error_text(std::error_code(error, std::generic_category()));
}

// What a reader found wrong with `path`, a file of the given kind: a file
// that cannot be read, one that holds no profile at all (its framing or its
// first record), or one whose records break the file's rules. Memory that ran
// out in the reader is told as the program tells it elsewhere.
Failure input_failure(const fs::path& path, std::string_view kind,
                      const package::PackageError& error) {
    using Kind = package::PackageError::Kind;
    if (error == package::PackageError::io(std::strerror(ENOMEM)))
        return {file_word(path), "out of memory"};
    if (const std::optional<int> read_error = error.os_error())
        return {file_word(path), "cannot read: " + system_text(*read_error)};
    if (error.kind() == Kind::Capnp)
        return {file_word(path), fmt::format("not a {}: {}", kind, error.text())};
    if (error.kind() == Kind::Invalid)
        return {file_word(path), fmt::format("invalid {}: {}", kind, error.text())};
    return {file_word(path), error.display()};
}

Failure write_failure(std::string file, int error) {
    return {std::move(file), "cannot write: " + system_text(error)};
}

// The input, opened for reading, and the regular file it is, if it is one.
struct Input {
    fs::path path;
    UniqueFd fd;
    std::optional<FileIdentity> file;
};

std::expected<Input, Failure> open_input(const fs::path& path) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd)
        return std::unexpected(Failure{file_word(path), system_text(errno)});
    // A directory opens like a file and fails only when read.
    struct stat status {};
    if (::fstat(fd.get(), &status) == 0 && S_ISDIR(status.st_mode))
        return std::unexpected(Failure{file_word(path), "is a directory"});
    std::optional<FileIdentity> file = open_file_identity(fd.get());
    return Input{path, std::move(fd), std::move(file)};
}

template <typename File>
std::expected<File, Failure> read_profile(Input& input, std::string_view kind) {
    auto file = File::read(std::move(input.fd));
    if (!file)
        return std::unexpected(input_failure(input.path, kind, file.error()));
    return *std::move(file);
}

// An output written over the input would destroy what it is made from,
// whichever way it reaches it: by the input's name; by a symbolic link (or a
// chain of them) to the input, refused as `cp` refuses it, since the link
// alone would be replaced but whoever names it means the input; or through a
// descriptor open on the input, a name of one (/dev/stdout, /dev/fd/N) or
// standard output itself (`output` none), which would be written over it.
Outcome refuse_output_over_input(const Input& input, const std::optional<fs::path>& output) {
    if (!input.file)
        return {};
    const auto open_on_input = [&](std::string output_word) {
        return std::unexpected(
            Failure{std::move(output_word), "is open on the input file " + file_word(input.path)});
    };
    if (!output) {
        if (open_file_identity(STDOUT_FILENO) == input.file)
            return open_on_input(std::string(standard_output_name));
        return {};
    }
    switch (output_reaches(*output, *input.file)) {
        case OutputReach::Apart:
            return {};
        case OutputReach::ByName:
            return std::unexpected(Failure{file_word(*output), "the output names the input file"});
        case OutputReach::Descriptor:
            return open_on_input(file_word(*output));
    }
    return {};
}

std::expected<OutputFile, Failure> create_output(const fs::path& path) {
    auto output = OutputFile::create(path);
    if (!output)
        return std::unexpected(
            Failure{file_word(path), "cannot create: " + system_text(output.error())});
    return *std::move(output);
}

Outcome commit_output(OutputFile& output, const fs::path& path) {
    if (auto committed = output.commit(); !committed)
        return std::unexpected(write_failure(file_word(path), committed.error()));
    return {};
}

// Writes what `fill` (a package::Result<void>(TextSink&)) gives to `fd`: a
// failure of reading is told against the input, one of writing against
// `output_name`.
template <typename Fill>
Outcome fill_output(int fd, std::string_view output_name, const fs::path& input,
                    std::string_view kind, Fill&& fill) {
    TextSink sink(fd);
    if (auto filled = fill(sink); !filled)
        return std::unexpected(input_failure(input, kind, filled.error()));
    if (auto flushed = sink.flush(); !flushed)
        return std::unexpected(write_failure(std::string(output_name), flushed.error()));
    return {};
}

constexpr std::string_view cycle_kind = "cycle profile";
constexpr std::string_view memory_kind = "memory profile";

}  // namespace

Outcome print(std::string_view text) {
    TextSink sink(STDOUT_FILENO);
    sink.append(text);
    if (auto flushed = sink.flush(); !flushed)
        return std::unexpected(write_failure(std::string(standard_output_name), flushed.error()));
    return {};
}

Outcome run_trace(const fs::path& path, const std::optional<fs::path>& output) {
    VUQ_TRY_ASSIGN(Input input, open_input(path));
    VUQ_TRY(refuse_output_over_input(input, output));
    VUQ_TRY_ASSIGN(const package::CycleProfileFile profile,
                   read_profile<package::CycleProfileFile>(input, cycle_kind));
    const auto trace = [&](TextSink& sink) { return write_trace(profile, sink); };
    if (!output)
        return fill_output(STDOUT_FILENO, standard_output_name, path, cycle_kind, trace);
    VUQ_TRY_ASSIGN(OutputFile file, create_output(*output));
    VUQ_TRY(fill_output(file.fd(), file_word(*output), path, cycle_kind, trace));
    return commit_output(file, *output);
}

Outcome run_summary(const fs::path& path) {
    VUQ_TRY_ASSIGN(Input input, open_input(path));
    VUQ_TRY(refuse_output_over_input(input, std::nullopt));
    VUQ_TRY_ASSIGN(const package::CycleProfileFile profile,
                   read_profile<package::CycleProfileFile>(input, cycle_kind));
    const auto summary = summarize(profile);
    if (!summary)
        return std::unexpected(input_failure(path, cycle_kind, summary.error()));
    return print(summary_text(*summary, file_title(path)));
}

Outcome run_memory(const fs::path& path, const std::optional<fs::path>& svg) {
    VUQ_TRY_ASSIGN(Input input, open_input(path));
    if (svg)
        VUQ_TRY(refuse_output_over_input(input, svg));
    // The table goes to standard output.
    VUQ_TRY(refuse_output_over_input(input, std::nullopt));
    VUQ_TRY_ASSIGN(const package::MemoryProfileFile profile,
                   read_profile<package::MemoryProfileFile>(input, memory_kind));
    const auto report = memory_report(profile);
    if (!report)
        return std::unexpected(input_failure(path, memory_kind, report.error()));
    const std::string table = memory_table(*report, file_title(path));
    if (!svg)
        return print(table);
    VUQ_TRY_ASSIGN(OutputFile file, create_output(*svg));
    VUQ_TRY(fill_output(file.fd(), file_word(*svg), path, memory_kind, [&](TextSink& sink) {
        return write_memory_svg(profile, *report, file_title(path), sink);
    }));
    // The picture stays only with its table.
    VUQ_TRY(print(table));
    return commit_output(file, *svg);
}

Outcome run_timeline(const fs::path& path, const std::optional<fs::path>& svg,
                     const TimelineOptions& options) {
    VUQ_TRY_ASSIGN(Input input, open_input(path));
    VUQ_TRY(refuse_output_over_input(input, svg));
    VUQ_TRY_ASSIGN(const package::CycleProfileFile profile,
                   read_profile<package::CycleProfileFile>(input, cycle_kind));
    const auto picture = [&](TextSink& sink) {
        return write_timeline_svg(profile, file_title(path), options, sink);
    };
    if (!svg)
        return fill_output(STDOUT_FILENO, standard_output_name, path, cycle_kind, picture);
    VUQ_TRY_ASSIGN(OutputFile file, create_output(*svg));
    VUQ_TRY(fill_output(file.fd(), file_word(*svg), path, cycle_kind, picture));
    return commit_output(file, *svg);
}

}  // namespace vuq::profile
