#pragma once

// Paths resolved as the system resolves them, never by their text: a ".."
// after a linked directory goes up from where the link leads. The last
// component is read as a link, never followed, so /proc's links to open
// files are never opened.

#include <filesystem>
#include <optional>

namespace vuq {

// `path` made absolute, with the directory that holds its last component
// replaced by that directory's real path. Nothing when that directory does
// not resolve, or when the last component is empty, "." or "..": then the
// path names a directory itself.
std::optional<std::filesystem::path> with_real_directory(const std::filesystem::path& path);

// The descriptor that `destination` names, itself or at the end of its chain
// of symbolic links: a name in the process's own descriptor directory
// (/proc/self/fd or /proc/thread-self/fd, however reached: /dev/stdout and
// /dev/fd/N are links there). -1, which no descriptor has, for a number too
// large for one.
std::optional<int> named_descriptor(const std::filesystem::path& destination);

}  // namespace vuq
