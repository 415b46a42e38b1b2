// The driver's DevicePort for the simulated card, registered for every device
// path that starts with "sim:". This is the only place where the simulated
// card meets the driver's own headers.

#include "vuq/driver/port.hpp"
#include "vuq/sim/card.hpp"

namespace {

class SimDevicePort final : public vuq::driver::DevicePort {
  public:
    int open(const char* path, int flags) override { return port().open(path, flags); }
    int close(int fd) override { return port().close(fd); }
    void* map(std::size_t length, int prot, int flags, int fd, off_t offset) override {
        return port().map(length, prot, flags, fd, offset);
    }
    int unmap(void* address, std::size_t length) override { return port().unmap(address, length); }
    int ioctl(int fd, unsigned long request, std::uint64_t argument) override {
        return port().ioctl(fd, request, argument);
    }
    std::uint32_t load32(std::byte* window, std::uint32_t offset) override {
        return port().load32(window, offset);
    }
    void store32(std::byte* window, std::uint32_t offset, std::uint32_t value) override {
        port().store32(window, offset, value);
    }
    std::chrono::nanoseconds now() override { return port().now(); }
    void sleep_for(std::chrono::nanoseconds duration) override { port().sleep_for(duration); }

  private:
    static vuq::sim::CardPort& port() { return vuq::sim::CardPort::instance(); }
};

const bool registered = [] {
    // The port's own state is made with the program, so that no call of the
    // program's has to make it.
    (void)vuq::sim::CardPort::instance();
    static SimDevicePort port;
    vuq::driver::register_device_port("sim:", port);
    return true;
}();

}  // namespace
