#pragma once

// A card that accepts everything and reads 0 everywhere, registered under
// "fuzz:", so that a fuzzer can drive `Device` operations without a device.

#include <sys/mman.h>

#include <cstdlib>

#include "quiet_log.hpp"
#include "vuq/driver/device.hpp"
#include "vuq/driver/port.hpp"

namespace vuq::driver::fuzz {

class NullPort final : public DevicePort {
  public:
    int open(const char*, int) override { return 3; }
    int close(int) override { return 0; }
    void* map(std::size_t, int, int, int, off_t) override { return window_; }
    int unmap(void*, std::size_t) override { return 0; }
    int ioctl(int, unsigned long, std::uint64_t) override { return 0; }
    std::uint32_t load32(std::byte*, std::uint32_t) override { return 0; }
    void store32(std::byte*, std::uint32_t, std::uint32_t) override {}
    std::chrono::nanoseconds now() override { return clock_ += std::chrono::microseconds(1); }
    void sleep_for(std::chrono::nanoseconds duration) override { clock_ += duration; }

  private:
    alignas(8) std::byte window_[8] = {};
    std::chrono::nanoseconds clock_{0};
};

// A device on the null card, with the log going to /dev/null.
inline const Device& null_device() {
    static const Device device = [] {
        static NullPort port;
        register_device_port("fuzz:", port);
        vuq::fuzz::log_to_null();
        auto opened = Device::open("fuzz:card");
        if (!opened)
            std::abort();
        return std::move(*opened);
    }();
    return device;
}

}  // namespace vuq::driver::fuzz
