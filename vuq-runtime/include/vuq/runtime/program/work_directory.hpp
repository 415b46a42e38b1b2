#pragma once

// The GEMM program's work directory, where the SDK tools leave their outputs:
// "vuq-stack-gemm-{pid}" in the temporary directory. The name is predictable
// and the temporary directory usually world-writable, so the directory is
// created private (mode 0700) before the tools run, and one that already
// exists is used only when it is a real directory of this user that nobody
// else can enter; otherwise another user could have the tools write, and the
// final removal delete, files of their choosing.

#include <filesystem>
#include <system_error>

#include "vuq/runtime/error.hpp"

namespace vuq::runtime {

// TMPDIR when set (even empty: the name alone, relative), else "/tmp", joined
// with "vuq-stack-gemm-" and the process id.
std::filesystem::path work_directory_path();

// Creates `path` with mode 0700 (its missing parents as usual), or accepts an
// existing private directory of this user.
Result<void> prepare_work_directory(const std::filesystem::path& path);

// Removes `path` and everything in it, never following a symbolic link. It
// needs no memory, so a run whose memory ran out still cleans up; the first
// error, if any, says why some of it is left. A missing `path` is no error.
std::error_code remove_work_directory(const std::filesystem::path& path) noexcept;

}  // namespace vuq::runtime
