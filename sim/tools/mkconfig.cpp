// vuq-sim-mkconfig TABLE IMAGE: writes the simulated card's configuration image
// from its text table. The image is written whole or not at all: a failed run
// leaves an existing image as it was.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <span>
#include <string_view>

#include "vuq/sim/config_image.hpp"
#include "vuq/support/output_file.hpp"
#include "vuq/support/read_all.hpp"
#include "vuq/support/standard_descriptors.hpp"
#include "vuq/support/unique_fd.hpp"

namespace {

// The table has a few dozen lines; 1 MiB is far more than any table needs and
// still stops a source that never ends.
constexpr vuq::u64 kTableLimit = vuq::u64{1} << 20;

int cannot(const char* what, const char* path, int error) {
    std::fprintf(stderr, "vuq-sim-mkconfig: cannot %s %s: %s\n", what, path, std::strerror(error));
    return 1;
}

// Every byte of `bytes` to `fd`: 0, or the errno of the write that failed.
int write_all(int fd, std::span<const vuq::u8> bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        bytes = bytes.subspan(static_cast<vuq::usize>(n));
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Before the image is opened where a closed standard error would have
    // been, and got the messages.
    if (const auto held = vuq::hold_closed_standard_descriptors(); !held)
        return cannot("fill", "a closed standard descriptor", held.error());
    if (argc != 3) {
        std::fprintf(stderr, "usage: vuq-sim-mkconfig TABLE IMAGE\n");
        return 2;
    }
    const vuq::UniqueFd in(::open(argv[1], O_RDONLY | O_CLOEXEC));
    if (!in)
        return cannot("read", argv[1], errno);
    const auto bytes = vuq::read_all(in.get(), kTableLimit);
    if (!bytes)
        return cannot("read", argv[1], bytes.error());
    const std::string_view text{reinterpret_cast<const char*>(bytes->data()), bytes->size()};
    const auto records = vuq::sim::parse_config_table(text);
    if (!records) {
        std::fprintf(stderr, "vuq-sim-mkconfig: %s:%zu: %s\n", argv[1], records.error().line,
                     records.error().message.c_str());
        return 1;
    }
    const auto image = vuq::sim::config_image(*records);
    auto out = vuq::OutputFile::create(argv[2]);
    if (!out)
        return cannot("write", argv[2], out.error());
    if (const int error = write_all(out->fd(), image); error != 0)
        return cannot("write", argv[2], error);
    if (auto committed = out->commit(); !committed)
        return cannot("write", argv[2], committed.error());
    return 0;
}
