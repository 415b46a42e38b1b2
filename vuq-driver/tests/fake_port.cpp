/*
 * Implements `DevicePort` as a recording fake. Each call appends a `PortCall`, and every call
 * except `now` and `sleep_for` advances the virtual clock by 1 µs. Register loads and stores go
 * through the `registers` map, and the mapped "window" is always one static buffer. Failures are
 * looked up per call kind and ioctl request by counting calls, so a test can fail the nth one with
 * a chosen errno and return value. Ioctls that carry pointers are decoded into `attachments`,
 * `mailbox_request` and `secondary_id_argument`, the way a kernel driver would read them.
 */
#include "fake_port.hpp"

#include <sys/mman.h>

#include <cerrno>
#include <cstring>

#include "vuq/driver/device.hpp"
#include "vuq/support/le.hpp"

namespace vuq::driver::testing {

namespace {

// Each open gets a descriptor of its own, counting up from here.
constexpr int first_fake_fd = 1000;
// This buffer stands as the mapped window: `map` always returns it, and `unmap`, `load32` and
// `store32` compare addresses against it.
alignas(4096) std::byte window_bytes[config_window_size];

// Constructing this static object registers the fake under "test:" during static initialisation,
// before any test runs.
struct Registration {
    Registration() { register_device_port(fake_prefix, FakePort::instance()); }
} registration;

}  // namespace

FakePort& FakePort::instance() {
    // A function-local static, so the registered reference and every later `fake()` call name the
    // same object.
    static FakePort port;
    return port;
}

void FakePort::reset() {
    *this = FakePort();
}

std::vector<PortCall> FakePort::calls_of(PortCall::Kind kind) const {
    std::vector<PortCall> out;
    for (const PortCall& call : calls) {
        if (call.kind == kind)
            out.push_back(call);
    }
    return out;
}

std::vector<std::pair<u32, u32>> FakePort::stores() const {
    std::vector<std::pair<u32, u32>> out;
    // Store records keep the offset in `a` and the value in `b`, and both are narrowed back to 32
    // bits.
    for (const PortCall& call : calls_of(PortCall::Kind::Store))
        out.emplace_back(static_cast<u32>(call.a), static_cast<u32>(call.b));
    return out;
}

std::vector<unsigned long> FakePort::ioctl_requests() const {
    std::vector<unsigned long> out;
    for (const PortCall& call : calls_of(PortCall::Kind::Ioctl))
        out.push_back(call.a);
    return out;
}

u32 FakePort::reg(u32 offset) const {
    const auto found = registers.find(offset);
    // An unset register reads as 0.
    return found == registers.end() ? 0 : found->second;
}

std::optional<int> FakePort::injected(PortCall::Kind kind, unsigned long request) {
    // Every call of the kind and request is counted, whether it fails or not. That count is why
    // `nth` refers to the position of the call among all calls of that kind. Other kinds always
    // pass a request of 0.
    const int count = ++counts_[{static_cast<int>(kind), request}];
    // When several armed failures match the same call, the first one armed wins.
    for (const Failure& failure : failures_) {
        if (failure.kind == kind && failure.request == request && failure.nth == count) {
            errno = failure.error;
            return failure.result;
        }
    }
    return std::nullopt;
}

int FakePort::open(const char* path, int flags) {
    tick();
    // The call is recorded before the failure check, so failed calls appear in `calls` too.
    calls.push_back({PortCall::Kind::Open, static_cast<u64>(flags), 0, 0, path});
    if (const auto result = injected(PortCall::Kind::Open))
        return *result;
    // A failed open does not use up a number, so the next successful open still gets the next
    // descriptor in sequence.
    const int fd = first_fake_fd + opens_++;
    open_fds_.insert(fd);
    return fd;
}

int FakePort::close(int fd) {
    tick();
    calls.push_back({PortCall::Kind::Close, static_cast<u64>(fd)});
    if (const auto result = injected(PortCall::Kind::Close))
        return *result;
    // Closing a descriptor that is not open fails with EBADF, the same way the real system call
    // does.
    if (open_fds_.erase(fd) == 0) {
        errno = EBADF;
        return -1;
    }
    return 0;
}

void* FakePort::map(std::size_t length, int prot, int flags, int fd, off_t offset) {
    tick();
    calls.push_back({PortCall::Kind::Map, length, static_cast<u64>(prot), static_cast<u64>(flags),
                     std::to_string(fd) + "@" + std::to_string(offset)});
    if (injected(PortCall::Kind::Map))
        return MAP_FAILED;
    ++mapped_windows;
    // The requested length is recorded but not used: the fixed buffer is returned on every
    // successful map.
    return window_bytes;
}

int FakePort::unmap(void* address, std::size_t length) {
    tick();
    calls.push_back({PortCall::Kind::Unmap, length, address == window_bytes ? 1u : 0u});
    if (const auto result = injected(PortCall::Kind::Unmap))
        return *result;
    // Each successful unmap lowers the count, whatever the length or address.
    --mapped_windows;
    return 0;
}

int FakePort::ioctl(int fd, unsigned long request, std::uint64_t argument) {
    tick();
    calls.push_back({PortCall::Kind::Ioctl, request, argument, static_cast<u64>(fd)});
    if (const auto result = injected(PortCall::Kind::Ioctl, request))
        return *result;
    // The argument is read as a pointer only in the cases below. Detach passes a plain index in
    // the argument itself.
    auto* pointer = reinterpret_cast<u8*>(static_cast<std::uintptr_t>(argument));
    switch (request) {
        case request::mailbox: {
            u64 sent, received;
            // The mailbox argument points at 16 bytes: an 8-byte pointer to the five request
            // words, then an 8-byte pointer to the five-word reply.
            std::memcpy(&sent, pointer, 8);
            std::memcpy(&received, pointer + 8, 8);
            mailbox_request.assign(5, 0);
            std::memcpy(mailbox_request.data(), reinterpret_cast<void*>(sent), 20);
            const u32 reply[5] = {mailbox_reply, 0, 0, 0, 0};
            std::memcpy(reinterpret_cast<void*>(received), reply, sizeof reply);
            break;
        }
        case request::set_secondary_vuq_id:
            secondary_id_argument.assign(pointer, pointer + 8);
            break;
        case request::attach_buffer: {
            // The attach record is 16 bytes long: the index at byte 0, the size at byte 4 and the
            // buffer address at byte 8, all little-endian.
            const std::span<const u8> record(pointer, 16);
            const u32 index = load_le32(record, 0);
            // A second attach under an index that is already attached fails with EBUSY.
            if (attachments.contains(index)) {
                errno = EBUSY;
                return -1;
            }
            attachments[index] =
                Attachment{reinterpret_cast<u8*>(static_cast<std::uintptr_t>(load_le64(record, 8))),
                           load_le32(record, 4)};
            break;
        }
        case request::detach_buffer:
            // Detaching an index that was never attached fails with EINVAL.
            if (attachments.erase(static_cast<u32>(argument)) == 0) {
                errno = EINVAL;
                return -1;
            }
            break;
        case request::detach_all_buffers:
            attachments.clear();
            break;
        default:
            break;
    }
    return 0;
}

std::uint32_t FakePort::load32(std::byte* window, std::uint32_t offset) {
    tick();
    if (window != window_bytes)
        ++stray_accesses;
    calls.push_back({PortCall::Kind::Load, offset});
    // The hook runs before the register is read, so it can change the value this load returns.
    if (on_load)
        on_load(offset);
    return reg(offset);
}

void FakePort::store32(std::byte* window, std::uint32_t offset, std::uint32_t value) {
    tick();
    if (window != window_bytes)
        ++stray_accesses;
    calls.push_back({PortCall::Kind::Store, offset, value});
    // The register is written before `on_store` runs, so a hook can overwrite or clear it.
    registers[offset] = value;
    if (on_store)
        on_store(offset, value);
}

std::chrono::nanoseconds FakePort::now() {
    return clock;
}

void FakePort::sleep_for(std::chrono::nanoseconds duration) {
    // Sleeping adds no extra tick, so the clock moves by exactly the duration slept.
    calls.push_back({PortCall::Kind::Sleep, static_cast<u64>(duration.count())});
    clock += duration;
}

}  // namespace vuq::driver::testing
