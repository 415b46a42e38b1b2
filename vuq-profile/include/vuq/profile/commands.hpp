#pragma once

// The program's commands, each from its files to its output. The
// input is read and checked whole before a byte is written; an output file
// goes through `OutputFile` (replaced whole or not at all where it can be)
// and is left as it was when anything fails. Without one, the output goes to
// standard output. Before the input is read, every output, standard output
// where the command writes there included, is refused when it would write
// over the input: by its name, a link to it, or a descriptor open on it.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vuq/profile/timeline.hpp"

namespace vuq::profile {

// What ended a command: the file it concerns, as a message shows it, and
// what is wrong with it. The program shows "vuq-profile: {file}: {what}".
struct Failure {
    std::string file;
    std::string what;

    bool operator==(const Failure&) const = default;
};

using Outcome = std::expected<void, Failure>;

// `text` to standard output, all of it, or the failure of "standard output".
Outcome print(std::string_view text);

// The timeline of a cycle profile, to `output` or standard output.
Outcome run_trace(const std::filesystem::path& profile,
                  const std::optional<std::filesystem::path>& output);

// The table of a cycle profile, to standard output.
Outcome run_summary(const std::filesystem::path& profile);

// The table of a memory profile to standard output, and with `svg` the
// picture to that file, kept only when the table was written too.
Outcome run_memory(const std::filesystem::path& profile,
                   const std::optional<std::filesystem::path>& svg);

// The picture of every tile's steps over time, to `svg` or standard output.
Outcome run_timeline(const std::filesystem::path& profile,
                     const std::optional<std::filesystem::path>& svg,
                     const TimelineOptions& options);

}  // namespace vuq::profile
