// Feeds arbitrary bytes to the bootloader reader: it must take the one
// bootloader segment or answer with a DriverError, never crash, hang or
// allocate by a size it read.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "null_port.hpp"
#include "vuq/driver/loader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto loader =
        vuq::driver::Loader::create(vuq::driver::fuzz::null_device(), std::span(data, size));
    if (loader) {
        const std::size_t image = loader->bootloader().size();
        if (image == 0 || image > 4096 || image % 1024 != 0)
            std::abort();
    }
    return 0;
}
