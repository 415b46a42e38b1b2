#include "descriptor_name.hpp"

#include <limits.h>

#include <algorithm>
#include <string_view>
#include <system_error>

#include "vuq/support/parse_number.hpp"

namespace vuq {

namespace {

namespace fs = std::filesystem;

// Symbolic links read, at most, on the way to a descriptor's name.
constexpr int link_hops = 40;

std::optional<fs::path> real_path(const fs::path& path) {
    std::error_code error;
    fs::path real = fs::canonical(path, error);
    if (error)
        return std::nullopt;
    return real;
}

// The descriptor numbered by `digits` as the kernel names descriptors
// (decimal, no sign, no leading zero); -1, which no descriptor has, for a
// number too large for one; nothing for any other text.
std::optional<int> descriptor_number(std::string_view digits) {
    if (digits.empty() || (digits.size() > 1 && digits.front() == '0') ||
        !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    const auto number = parse_unsigned(digits, 10, INT_MAX);
    return number ? static_cast<int>(*number) : -1;
}

// The process's own descriptor directories, as /proc names them to this
// thread: whatever process number /proc gives it, in whatever namespace.
struct OwnDescriptorDirectories {
    std::optional<fs::path> process = real_path("/proc/self/fd");
    std::optional<fs::path> thread = real_path("/proc/thread-self/fd");

    bool holds(const fs::path& resolved) const {
        const fs::path directory = resolved.parent_path();
        return directory == process || directory == thread;
    }
};

}  // namespace

std::optional<fs::path> with_real_directory(const fs::path& path) {
    std::error_code error;
    const fs::path absolute = fs::absolute(path, error);
    const fs::path last = absolute.filename();
    if (error || last.empty() || last == "." || last == "..")
        return std::nullopt;
    const auto directory = real_path(absolute.parent_path());
    if (!directory)
        return std::nullopt;
    return *directory / last;
}

std::optional<int> named_descriptor(const fs::path& destination) {
    const OwnDescriptorDirectories own;
    std::optional<fs::path> name = with_real_directory(destination);
    for (int hop = 0; name && hop <= link_hops; ++hop) {
        if (own.holds(*name))
            return descriptor_number(name->filename().native());
        std::error_code error;
        const fs::path target = fs::read_symlink(*name, error);
        if (error)
            return std::nullopt;
        // A relative target starts from the link's own, real, directory.
        name = with_real_directory(name->parent_path() / target);
    }
    return std::nullopt;
}

}  // namespace vuq
