// Feeds arbitrary bytes to the bootloader reader: it must take the one
// bootloader segment or answer with a DriverError, never crash, hang or
// allocate by a size it read.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "quiet_log.hpp"
#include "vuq/driver/loader.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    vuq::fuzz::log_to_null();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto image = vuq::driver::read_bootloader_image(std::span(data, size));
    if (image && (image->empty() || image->size() > 4096 || image->size() % 1024 != 0))
        std::abort();
    return 0;
}
