#pragma once

// The card is reached only through a port: the system calls the driver makes on
// the device node and its register window, and the clock that every device wait
// uses. The Linux port makes exactly those calls on the real node; another port
// can be registered under a reserved path prefix (a simulated card, a test fake).
//
// Calls follow the Linux conventions: a failure returns -1 (MAP_FAILED for `map`)
// and sets errno; a success leaves errno alone.

#include <sys/types.h>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vuq::driver {

class DevicePort {
  public:
    virtual ~DevicePort() = default;

    // open(2), no mode argument.
    virtual int open(const char* path, int flags) = 0;
    // close(2).
    virtual int close(int fd) = 0;
    // mmap(2) with a null address hint.
    virtual void* map(std::size_t length, int prot, int flags, int fd, off_t offset) = 0;
    // munmap(2).
    virtual int unmap(void* address, std::size_t length) = 0;
    // ioctl(2). The argument is the machine word the driver passes: a plain value,
    // or a pointer converted with reinterpret_cast<std::uintptr_t>. Only exactly 0
    // is success.
    virtual int ioctl(int fd, unsigned long request, std::uint64_t argument) = 0;
    // One 32-bit register load or store at window + offset; the offset is already
    // checked by the caller.
    virtual std::uint32_t load32(std::byte* window, std::uint32_t offset) = 0;
    virtual void store32(std::byte* window, std::uint32_t offset, std::uint32_t value) = 0;
    // The monotonic clock and the sleep behind every device wait.
    virtual std::chrono::nanoseconds now() = 0;
    virtual void sleep_for(std::chrono::nanoseconds duration) = 0;
};

// The port of the real card: exactly the system calls on the device node.
DevicePort& linux_device_port();

// Registers `port` for every device path that starts with `prefix`. The port
// must live for the rest of the process. The first registered prefix that a
// path starts with wins; any other path goes to the Linux port.
void register_device_port(std::string_view prefix, DevicePort& port);

// The port that serves `path`.
DevicePort& device_port_for(std::string_view path);

}  // namespace vuq::driver
