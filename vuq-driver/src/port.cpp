// The Linux port makes exactly the system calls the driver needs on the
// device node; other ports are chosen by a path prefix from a small registry.

#include "vuq/driver/port.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

namespace vuq::driver {

namespace {

class LinuxDevicePort final : public DevicePort {
  public:
    int open(const char* path, int flags) override { return ::open(path, flags); }
    int close(int fd) override { return ::close(fd); }
    void* map(std::size_t length, int prot, int flags, int fd, off_t offset) override {
        return ::mmap(nullptr, length, prot, flags, fd, offset);
    }
    int unmap(void* address, std::size_t length) override { return ::munmap(address, length); }
    int ioctl(int fd, unsigned long request, std::uint64_t argument) override {
        return ::ioctl(fd, request, static_cast<unsigned long>(argument));
    }
    // Registers are read and written one volatile access at a time: never
    // cached, merged or elided.
    std::uint32_t load32(std::byte* window, std::uint32_t offset) override {
        return *reinterpret_cast<volatile std::uint32_t*>(window + offset);
    }
    void store32(std::byte* window, std::uint32_t offset, std::uint32_t value) override {
        *reinterpret_cast<volatile std::uint32_t*>(window + offset) = value;
    }
    std::chrono::nanoseconds now() override {
        timespec ts{};
        ::clock_gettime(CLOCK_MONOTONIC, &ts);
        return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
    }
    void sleep_for(std::chrono::nanoseconds duration) override {
        if (duration <= std::chrono::nanoseconds::zero())
            return;
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(duration);
        timespec request{static_cast<time_t>(seconds.count()),
                         static_cast<long>((duration - seconds).count())};
        timespec remaining{};
        // Signals are blocked during a run; should one still interrupt the
        // sleep, it goes on for the time left.
        const int saved = errno;
        while (::nanosleep(&request, &remaining) != 0 && errno == EINTR)
            request = remaining;
        errno = saved;
    }
};

std::vector<std::pair<std::string, DevicePort*>>& registry() {
    static std::vector<std::pair<std::string, DevicePort*>> ports;
    return ports;
}

}  // namespace

DevicePort& linux_device_port() {
    static LinuxDevicePort port;
    return port;
}

void register_device_port(std::string_view prefix, DevicePort& port) {
    registry().emplace_back(std::string(prefix), &port);
}

DevicePort& device_port_for(std::string_view path) {
    for (const auto& [prefix, port] : registry()) {
        if (path.starts_with(prefix))
            return *port;
    }
    return linux_device_port();
}

}  // namespace vuq::driver
