// Device access: opening and attaching the card, the reset sequence, checked
// register access, ioctls, host buffer attachment and the autoloader wait.
// Every call about the card goes through the device's port. An `Io` error is
// built right after its failing call, before any clean-up call can change
// errno.

#include "vuq/driver/device.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "fatal.hpp"
#include "vuq/support/checked.hpp"
#include "vuq/support/le.hpp"
#include "vuq/support/log.hpp"
#include "vuq/support/try.hpp"

namespace vuq::driver {

namespace {

// Opens the card's device node, maps its configuration window, and keeps both in an OpenState that
// the Device owns and frees in release. open attaches the card with two ioctls. initialize stops
// monitoring, resets the ICU through the mailbox ioctl, checks the reply and then re-arms
// monitoring and error reporting. Configuration reads and writes check each offset before going
// through the port. The file also holds the buffer attach and detach ioctls, the autoloader poll,
// exchange-buffer register arithmetic, a signal mask helper and a bounds-checked little-endian
// reader.
constexpr const char* target = "vuq_driver";

}  // namespace

// A NUL inside the path would cut the C string handed to open short, so it is rejected before any
// call. After that the order is: open the node, map the window, hand both to the Device, then
// issue the attach and ID ioctls.
Result<Device> Device::open(std::string_view path) {
    VUQ_INFO(target, "opening VUQ device", log::Field("path", path));
    if (path.find('\0') != std::string_view::npos)
        return std::unexpected(DriverError::invalid("NUL in path"));
    const std::string c_path(path);
    DevicePort& port = device_port_for(path);
    // Allocated before the node is opened, so that nothing between the open
    // and the device taking it over can fail but the port's calls.
    auto state = std::make_unique<OpenState>(OpenState{.port = &port, .fd = -1, .config = nullptr});

    const int fd = port.open(c_path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return std::unexpected(io_error("open VUQ device"));
    // Maps config_window_size bytes from offset 0 of the node, shared and writable, so stores
    // through the port reach the card.
    void* window = port.map(config_window_size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (window == MAP_FAILED) {
        DriverError error = io_error("map configuration BAR");
        port.close(fd);
        return std::unexpected(std::move(error));
    }
    state->fd = fd;
    state->config = static_cast<std::byte*>(window);
    // From here on the device releases itself on every failure.
    Device device(std::move(state));
    VUQ_TRY(device.ioctl_value(request::attach_vuq, 0, "attach VUQ"));
    VUQ_TRY(device.ioctl_value(request::set_vuq_id, 0, "set VUQ ID"));
    VUQ_INFO(target, "VUQ device attached", log::display_path("path", c_path.c_str()));
    return device;
}

// The source is left with a null owned_ and a null state_, so its destructor releases nothing.
Device::Device(Device&& other) noexcept
    : owned_(std::move(other.owned_)), state_(std::exchange(other.state_, nullptr)) {}

// The self check keeps a device from releasing its own node before taking it over again.
Device& Device::operator=(Device&& other) noexcept {
    if (this != &other) {
        release();
        owned_ = std::move(other.owned_);
        state_ = std::exchange(other.state_, nullptr);
    }
    return *this;
}

Device::~Device() {
    release();
}

// Unmaps before closing, and skips each step whose field still holds its empty value (a null
// config, fd -1). state_ is cleared even when nothing was owned.
void Device::release() {
    if (owned_ != nullptr) {
        if (owned_->config != nullptr)
            owned_->port->unmap(owned_->config, config_window_size);
        if (owned_->fd >= 0)
            owned_->port->close(owned_->fd);
        owned_.reset();
    }
    state_ = nullptr;
}

// Each step ends the sequence on failure, so a failed reset leaves monitoring stopped. The reply
// passes when its bits under icu_reset_reply_mask equal the request's bits under the same mask;
// every other reply bit is ignored.
Result<void> Device::initialize() const {
    VUQ_INFO(target, "initializing VUQ device");
    VUQ_TRY(ioctl_value(request::stop_monitoring, 0, "stop monitoring"));
    MailboxMessage reset;
    reset.words[0] = icu_reset_request;
    VUQ_TRY_ASSIGN(const MailboxMessage reply, mailbox(reset));
    if ((reply.words[0] & icu_reset_reply_mask) != (icu_reset_request & icu_reset_reply_mask))
        return std::unexpected(DriverError::invalid("unexpected ICU reset response"));
    VUQ_TRY(ioctl_value(request::start_monitoring, 0, "start monitoring"));
    VUQ_TRY(ioctl_value(request::accumulate_errors, 0, "accumulate errors"));
    VUQ_TRY(ioctl_value(request::notify_reset, 0, "notify reset"));
    // The request's size field says 8 bytes; the ID is a u32 0. Eight zero
    // bytes keep a kernel driver that copies the encoded size inside the value.
    alignas(8) u8 secondary_id[8] = {};
    VUQ_TRY(ioctl_pointer(request::set_secondary_vuq_id, secondary_id, "set secondary VUQ ID"));
    VUQ_INFO(target, "VUQ device initialized");
    return {};
}

// Accepts only word-aligned offsets up to last_config_offset: 0x10 passes, 0x12 fails on
// alignment. It reads no device state.
Result<void> Device::check_offset(u32 offset) {
    if (offset % 4 != 0 || offset > last_config_offset)
        return std::unexpected(
            DriverError::invalid(fmt::format("configuration offset 0x{:x}", offset)));
    return {};
}

// Needs an open device: state_ is dereferenced without a check once the offset passes.
Result<u32> Device::read_config(u32 offset) const {
    VUQ_TRY(check_offset(offset));
    return state_->port->load32(state_->config, offset);
}

Result<void> Device::write_config(u32 offset, u32 value) const {
    VUQ_TRY(check_offset(offset));
    state_->port->store32(state_->config, offset, value);
    return {};
}

// Any nonzero return counts as a failure, and io_error takes errno right after the call.
Result<void> Device::ioctl_value(u64 request, u64 value, std::string_view operation) const {
    if (state_->port->ioctl(state_->fd, static_cast<unsigned long>(request), value) != 0)
        return std::unexpected(io_error(operation));
    return {};
}

// The pointer goes to the kernel as the ioctl's integer argument.
Result<void> Device::ioctl_pointer(u64 request, void* value, std::string_view operation) const {
    return ioctl_value(request, reinterpret_cast<std::uintptr_t>(value), operation);
}

// The request is copied into a local, so the addresses in the argument point at this frame; the
// reply arrives in received and is returned by value.
Result<MailboxMessage> Device::mailbox(const MailboxMessage& request) const {
    MailboxMessage sent = request;
    MailboxMessage received;
    MailboxArgument argument{
        .sent = reinterpret_cast<std::uintptr_t>(&sent),
        .received = reinterpret_cast<std::uintptr_t>(&received),
    };
    VUQ_TRY(ioctl_pointer(request::mailbox, &argument, "ICU mailbox transaction"));
    return received;
}

// The record holds the size in 32 bits, so 2^32 - 1 bytes passes and 2^32 is rejected; zero is
// rejected too. Layout: index at byte 0, size at byte 4, address at byte 8.
Result<void> Device::attach_buffer(u32 index, u8* address, u64 size) const {
    if (size > std::numeric_limits<u32>::max())
        return std::unexpected(DriverError::invalid("host buffer too large"));
    if (size == 0)
        return std::unexpected(DriverError::invalid("empty host buffer"));
    // The kernel driver reads the record as little-endian bytes.
    alignas(8) u8 record[sizeof(AttachBufferData)];
    store_le32(record, 0, index);
    store_le32(record, 4, static_cast<u32>(size));
    store_le64(record, 8, reinterpret_cast<std::uintptr_t>(address));
    return ioctl_pointer(request::attach_buffer, record, "attach host buffer");
}

// The ioctl's result is dropped, so no failure is reported. The destructors in host_buffer.cpp and
// host_session.cpp call this.
void Device::detach_buffer(u32 index) const {
    (void)state_->port->ioctl(state_->fd, request::detach_buffer, index);
}

Result<void> Device::detach_all_buffers() const {
    return ioctl_value(request::detach_all_buffers, 0, "detach all host buffers");
}

// The register is read before the deadline is checked, so a zero timeout still gets one read. The
// poll ends as soon as autoloader_busy_bit reads clear.
Result<void> Device::wait_autoloader(std::chrono::nanoseconds timeout) const {
    const auto deadline = deadline_after(now(), timeout);
    for (;;) {
        VUQ_TRY_ASSIGN(const u32 control, read_config(autoloader_control_register));
        if ((control & autoloader_busy_bit) == 0)
            return {};
        if (now() >= deadline)
            return std::unexpected(DriverError::timeout("hardware autoloader"));
        sleep_for(device_poll_interval);
    }
}

namespace xb {

// Instances 0..7 start at 0x5404 and the rest at 0x19804, both with a 0x400 stride and the full
// instance number: 2 gives 0x5C04 and 8 gives 0x1B804. The sum is taken in u128, and any result
// above u32 aborts.
u32 address(u64 instance) {
    const u128 offset =
        instance < 8 ? 0x5404 + 0x400 * u128{instance} : 0x19804 + 0x400 * u128{instance};
    fatal_unless(offset <= std::numeric_limits<u32>::max(),
                 "exchange-buffer register address overflow");
    return static_cast<u32>(offset);
}

// The low six bits of the id are repeated into four fields, at bits 3, 9, 15 and 21, with bit 1
// set: id 1 gives 0x20820A, and id 0x41 gives the same value because bit 6 is masked off.
u32 control(u32 request_id) {
    const u32 r = request_id & 0x3F;
    return 2 | r << 3 | r << 9 | r << 15 | r << 21;
}

}  // namespace xb

// Blocks every blockable signal for the calling thread only, so signals aimed at it stay pending.
Result<void> block_device_interrupt_signals() {
    sigset_t all;
    if (sigfillset(&all) != 0)
        return std::unexpected(io_error("block device interrupt signals"));
    // pthread_sigmask returns its error instead of setting errno.
    if (const int error = pthread_sigmask(SIG_BLOCK, &all, nullptr); error != 0) {
        return std::unexpected(DriverError::io("block device interrupt signals",
                                               std::error_code(error, std::system_category())));
    }
    return {};
}

// An offset so large that adding 4 wraps aborts the process; a read that runs past the span is an
// error. With 8 bytes, offset 4 reads bytes 4..7 and offset 5 fails as truncated.
Result<u32> read_u32(std::span<const u8> bytes, u64 offset) {
    const auto end = checked_add<u64>(offset, 4);
    fatal_unless(end.has_value(), "read_u32 offset overflow");
    if (*end > bytes.size())
        return std::unexpected(DriverError::invalid("truncated data"));
    return load_le32(bytes, static_cast<usize>(offset));
}

}  // namespace vuq::driver
