#pragma once

// One open card: the device node of its kernel driver and the card's 512 KiB
// configuration window (the register BAR), reached only through a
// `DevicePort`. Every operation takes the device as a const reference, also
// those that write registers: the writes go through the mapping, not through
// the object.
//
// The methods are grouped by what they serve: device access and the reset
// sequence (device.cpp), configuration replay and the host synchronisation
// marks (config_replay.cpp), and tile debug access (tile_debug.cpp).
//
// The open node and its window live in one heap object that the device owns
// and that moving the device leaves where it is. Objects that work with the
// device for a while (the loader, a host session, an attachment, the
// exchange-buffer guard) keep a view of it from `borrow`, not its address: the
// owning device may be moved while they live, but it must stay open (neither
// destroyed nor assigned over) until the last of them is gone.

#include <chrono>
#include <concepts>
#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "vuq/driver/error.hpp"
#include "vuq/driver/port.hpp"
#include "vuq/support/types.hpp"

namespace vuq::driver {

// The node opened when no other is named.
inline constexpr std::string_view default_device_path = "/dev/vuq0";

// The configuration window: 32-bit registers at offsets that are multiples of
// 4 up to `last_config_offset`.
inline constexpr u32 config_window_size = 0x80000;
inline constexpr u32 last_config_offset = 0x7FFFC;

inline constexpr u32 autoloader_control_register = 0x2068;
inline constexpr u32 autoloader_busy_bit = 0x100;

// Every wait that the card answers slowly reads again after this long.
inline constexpr std::chrono::microseconds device_poll_interval{100};

// The kernel driver's ioctl requests (type 0xED). Their direction and size
// fields are the kernel driver's and are passed unchanged, even where they do
// not describe the argument (attach host buffer: a 16-byte record under size 8).
namespace request {
inline constexpr unsigned long attach_vuq = 0xC008ED0A;
inline constexpr unsigned long set_vuq_id = 0xC008ED0E;
inline constexpr unsigned long stop_monitoring = 0xED22;
inline constexpr unsigned long mailbox = 0xC008ED1F;
inline constexpr unsigned long start_monitoring = 0xED23;
inline constexpr unsigned long accumulate_errors = 0xED24;
inline constexpr unsigned long notify_reset = 0x4004ED2D;
inline constexpr unsigned long set_secondary_vuq_id = 0x4008ED2F;
inline constexpr unsigned long attach_buffer = 0xC008ED0B;
inline constexpr unsigned long detach_buffer = 0xC008ED0C;
inline constexpr unsigned long detach_all_buffers = 0xED12;
}  // namespace request

// One ICU mailbox message.
struct MailboxMessage {
    u32 words[5] = {0, 0, 0, 0, 0};
    bool operator==(const MailboxMessage&) const = default;
};

// The mailbox ioctl's argument: the kernel driver reads the request through
// `sent` and writes the response through `received`.
struct MailboxArgument {
    u64 sent;      // pointer to the request
    u64 received;  // pointer to the response
};
static_assert(sizeof(MailboxArgument) == 16);

// The "attach host buffer" argument, 16 bytes little-endian.
struct AttachBufferData {
    u32 index;    // attachment slot
    u32 size;     // bytes, non-zero
    u64 address;  // host virtual address of the buffer's first byte
};
static_assert(sizeof(AttachBufferData) == 16);

// The reset request to the ICU and the part of the reply that accepts it.
inline constexpr u32 icu_reset_request = 0x4078020E;
inline constexpr u32 icu_reset_reply_mask = 0xFFFF0000;

class Device;

// Where an operation holds a tile context stopped: what `with_tile_context`
// has to undo afterwards.
struct TileContextHold {
    u16 physical_tile;
    u32 context;
    u32 old_run_break;
    bool stopped_here;  // false: the context was already stopped (or quiescent)
};

class Device {
  public:
    // Opens the node (or a port's device behind a registered prefix), maps its
    // window and attaches the card.
    static Result<Device> open(std::string_view path);

    // Moving hands the open state over as it is: views of it stay valid. A
    // moved-from device is not open; only `fd` (-1), `config` (null),
    // `is_open` and `borrow` may be called on it.
    Device(Device&& other) noexcept;
    Device& operator=(Device&& other) noexcept;
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;
    // The owner unmaps the window, then closes the descriptor; both results
    // ignored. A view releases nothing.
    ~Device();

    // A view of this open device: every method works on it as on the owner,
    // but it never unmaps or closes anything, and it stays valid when the
    // owner is moved. It must not outlive the open device. A view of a
    // moved-from device is not open either.
    Device borrow() const { return Device(state_); }
    // False once moved from (owner or view).
    bool is_open() const { return state_ != nullptr; }

    int fd() const { return state_ != nullptr ? state_->fd : -1; }
    std::byte* config() const { return state_ != nullptr ? state_->config : nullptr; }
    DevicePort& port() const { return *state_->port; }

    // --- Device access ---------------------------------------------------

    // The reset sequence through the kernel driver; once, right after `open`.
    Result<void> initialize() const;

    static Result<void> check_offset(u32 offset);
    Result<u32> read_config(u32 offset) const;
    Result<void> write_config(u32 offset, u32 value) const;

    // An ioctl on the node; any result but 0 is `Io` with `operation`.
    Result<void> ioctl_value(u64 request, u64 value, std::string_view operation) const;
    Result<void> ioctl_pointer(u64 request, void* value, std::string_view operation) const;

    Result<MailboxMessage> mailbox(const MailboxMessage& request) const;

    // Attaches `size` bytes at `address` under `index`. The caller keeps them
    // mapped and in place until they are detached.
    Result<void> attach_buffer(u32 index, u8* address, u64 size) const;
    // Detaches `index`; whatever the kernel driver answers is ignored.
    void detach_buffer(u32 index) const;
    Result<void> detach_all_buffers() const;

    Result<void> wait_autoloader(std::chrono::nanoseconds timeout) const;

    // The clock and the sleep behind every device wait (the port's).
    std::chrono::nanoseconds now() const { return port().now(); }
    void sleep_for(std::chrono::nanoseconds duration) const { port().sleep_for(duration); }

    // --- Configuration replay and host synchronisation marks -------------

    // Replays a configuration image ("VUQCFG1", count, offset/value records),
    // leaving out the two mark registers, then clears both marks.
    Result<void> replay_configuration(std::span<const u8> bytes) const;
    Result<void> clear_host_sync_marks() const;
    Result<void> write_sync_mark(u32 register_offset, u32 mark) const;
    // `write_sync_mark` on the host-to-device doorbell 0x302c.
    Result<void> set_mark(u32 mark) const;
    // Polls until the low 16 bits of the register equal `expected`.
    Result<void> wait_mark(u32 register_offset, u32 expected,
                           std::chrono::nanoseconds timeout) const;

    // --- Tile debug access -----------------------------------------------

    Result<u32> read_tile_debug(u16 physical_tile, u32 debug_register) const;
    Result<void> write_tile_debug(u16 physical_tile, u32 debug_register, u32 value) const;
    // The 2-bit state of a context (0 inactive, 1 running, 2 and 3 stopped).
    Result<u32> tile_context_state(u16 physical_tile, u32 context) const;
    Result<void> execute_tile_instruction(u16 physical_tile, u32 context, u32 instruction) const;

    // Runs `operation` (called once; it returns a `Result`) with the context
    // held stopped through the tile's run-break mask, and lets it go on
    // afterwards as it was found. With `inactive_is_quiescent` an inactive
    // context counts as stopped.
    template <std::invocable Operation>
    std::invoke_result_t<Operation&> with_tile_context(u16 physical_tile, u32 context,
                                                       bool inactive_is_quiescent,
                                                       Operation&& operation) const;
    template <std::invocable Operation>
    std::invoke_result_t<Operation&> with_stopped_tile_context(u16 physical_tile, u32 context,
                                                               Operation&& operation) const {
        return with_tile_context(physical_tile, context, false, std::forward<Operation>(operation));
    }
    // The two halves of `with_tile_context`.
    Result<TileContextHold> hold_tile_context(u16 physical_tile, u32 context,
                                              bool inactive_is_quiescent) const;
    Result<void> release_tile_context(const TileContextHold& hold) const;

    // The memory-read sequence alone, in a context already held stopped.
    Result<u32> read_tile_word_in_context(u16 physical_tile, u32 context, u32 address) const;
    Result<u32> read_tile_word_from_context(u16 physical_tile, u32 context, u32 address,
                                            bool inactive_is_quiescent) const;
    // Through the supervisor context 0.
    Result<u32> read_tile_word(u16 physical_tile, u32 address) const;
    // Through a worker context; an inactive one counts as stopped.
    Result<u32> read_tile_word_from_inactive_context(u16 physical_tile, u32 context,
                                                     u32 address) const;
    // `words` words from `address` on, inside one stop-and-resume window.
    Result<std::vector<u32>> read_tile_words_from_inactive_context(u16 physical_tile, u32 context,
                                                                   u32 address, u32 words) const;
    Result<u32> read_tile_program_counter(u16 physical_tile, u32 context) const;
    Result<u32> read_tile_worker_status(u16 physical_tile, u32 context) const;

  private:
    // The open node and its window, at an address no move changes.
    struct OpenState {
        DevicePort* port;
        int fd;
        std::byte* config;
    };

    explicit Device(std::unique_ptr<OpenState> owned)
        : owned_(std::move(owned)), state_(owned_.get()) {}
    explicit Device(OpenState* view) : state_(view) {}
    void release();

    std::unique_ptr<OpenState> owned_;  // null in a view
    OpenState* state_;                  // null once moved from
};

// Offsets of the exchange-buffer control registers and their control words.
namespace xb {
// Instances 0..7 at 0x5404 + 0x400 * instance, 8 and up at 0x1B804 + 0x400 * (instance - 8).
u32 address(u64 instance);
// 2 | r << 3 | r << 9 | r << 15 | r << 21 with r the low 6 bits of `request_id`.
u32 control(u32 request_id);
}  // namespace xb

// Blocks every signal for the calling thread; nothing restores the mask.
Result<void> block_device_interrupt_signals();

// The little-endian u32 at `offset`; "truncated data" unless all four bytes
// lie inside `bytes`.
Result<u32> read_u32(std::span<const u8> bytes, u64 offset);

template <std::invocable Operation>
std::invoke_result_t<Operation&> Device::with_tile_context(u16 physical_tile, u32 context,
                                                           bool inactive_is_quiescent,
                                                           Operation&& operation) const {
    auto hold = hold_tile_context(physical_tile, context, inactive_is_quiescent);
    if (!hold)
        return std::unexpected(std::move(hold).error());
    std::invoke_result_t<Operation&> result = std::invoke(operation);
    if (auto released = release_tile_context(*hold); !released)
        return std::unexpected(std::move(released).error());
    return result;
}

}  // namespace vuq::driver
