// Feeds arbitrary bytes to configuration replay: it must replay them or
// answer with a DriverError, never crash, hang or allocate by a count it read.

#include <cstddef>
#include <cstdint>
#include <span>

#include "null_port.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const vuq::driver::Device& device = vuq::driver::fuzz::null_device();
    (void)device.replay_configuration(std::span(data, size));
    return 0;
}
