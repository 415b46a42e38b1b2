#pragma once

// The host side of the static host exchange protocol. The session lays the
// protocol's host pages out in one pinned buffer (the page arena, each page on
// a system page boundary), attaches each page to the card under its page
// index, and paces the device through the two mark registers: one startup
// mark on 0x302c, then acknowledgements on 0x3030, one handshake per phase of
// a call. An optional write jitter delays every host mark write by a random
// number of microseconds.
//
// Order of use: create, optionally set_write_jitter, start, invoke_deferred,
// collect. Releasing the session detaches its pages, newest first, and then
// unmaps the arena.
//
// The session works through a view of the device (`Device::borrow`): the
// device may be moved while the session lives, but must stay open until the
// session is gone.

#include <chrono>
#include <optional>
#include <random>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vuq/driver/device.hpp"
#include "vuq/driver/error.hpp"
#include "vuq/driver/loader.hpp"
#include "vuq/package/application.hpp"
#include "vuq/support/types.hpp"

namespace vuq::driver {

inline constexpr u8 output_poison_byte = 0xA5;

// The largest delay of a host mark write, in whole microseconds.
using HostWriteDelay = std::chrono::duration<u64, std::micro>;

struct HostPageRange {
    u64 offset = 0;  // in the arena
    u64 size = 0;
};

// The session's live jitter state.
struct HostWriteJitter {
    std::mt19937_64 rng;
    HostWriteDelay max_delay{0};
};

class HostSession {
  public:
    static Result<HostSession> create(const Device& device, package::HostExchange protocol);

    HostSession(HostSession&&) noexcept = default;
    HostSession& operator=(HostSession&&) = delete;
    HostSession(const HostSession&) = delete;
    HostSession& operator=(const HostSession&) = delete;
    ~HostSession();

    // A zero maximum turns the jitter off; anything else restarts it from `seed`.
    void set_write_jitter(u64 seed, HostWriteDelay max_delay);

    // The startup rendezvous, with the page attach in its middle.
    Result<void> start();
    // Copies the input in, poisons the outputs, writes the command word and
    // drives the call's handshakes. Returns the call record for `collect`.
    Result<package::HostCall> invoke_deferred(std::string_view name, std::span<const u8> input);
    // The call's output bytes as the arena holds them.
    Result<std::vector<u8>> collect(const package::HostCall& call) const;

    const package::HostExchange& protocol() const { return protocol_; }
    const std::vector<u32>& attached_pages() const { return attached_pages_; }
    // The page arena, for inspection.
    std::span<const u8> arena() const {
        return {storage_.data(), static_cast<usize>(storage_.size())};
    }
    const std::unordered_map<u32, HostPageRange>& pages() const { return pages_; }

  private:
    HostSession(const Device& device, package::HostExchange protocol, HostBuffer storage,
                std::unordered_map<u32, HostPageRange> pages)
        : device_(device.borrow()),
          protocol_(std::move(protocol)),
          storage_(std::move(storage)),
          pages_(std::move(pages)) {}

    Result<void> attach();
    Result<void> acknowledge_device();
    void delay_host_write();
    Result<package::HostCall> prepare(std::string_view name, std::span<const u8> input);
    Result<void> drive_handshake(const package::HostCall& call);
    void detach_attached();

    Device device_;  // a view; not open once moved from
    package::HostExchange protocol_;
    HostBuffer storage_;
    std::unordered_map<u32, HostPageRange> pages_;
    std::vector<u32> attached_pages_;
    std::optional<HostWriteJitter> write_jitter_;
};

}  // namespace vuq::driver
