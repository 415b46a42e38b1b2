// Feeds arbitrary bytes to the package reader as a file: it must answer with a
// package or a PackageError, never crash, hang or allocate without bound.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "vuq/package/application.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    vuq::UniqueFd file(memfd_create("package", MFD_CLOEXEC));
    if (!file)
        std::abort();
    for (std::size_t done = 0; done < size;) {
        const ssize_t n = ::write(file.get(), data + done, size - done);
        if (n <= 0)
            std::abort();
        done += static_cast<std::size_t>(n);
    }
    if (::lseek(file.get(), 0, SEEK_SET) != 0)
        std::abort();
    auto app = vuq::package::Application::read(std::move(file));
    if (app) {
        // Whatever the reader accepts must be usable by the loader.
        for (const auto& tile : app->tiles)
            (void)app->tile_image(tile.physical_tile);
    }
    return 0;
}
