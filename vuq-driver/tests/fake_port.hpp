#pragma once

// A fake card behind the port, registered under "test:": it records every
// call, answers register loads from a map, keeps the host buffer attachments
// the way a kernel driver would, runs on a virtual clock (every call costs a
// microsecond, a sleep advances the clock) and fails a chosen call with a
// chosen errno. Hooks let a test play the device: answer a mark, stop a
// context, execute a debug instruction.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "vuq/driver/port.hpp"
#include "vuq/support/types.hpp"

namespace vuq::driver::testing {

inline constexpr const char* fake_prefix = "test:";

struct PortCall {
    enum class Kind { Open, Close, Map, Unmap, Ioctl, Load, Store, Sleep };
    Kind kind;
    u64 a = 0;  // flags, fd, length, request, offset, duration (ns)
    u64 b = 0;  // argument, value, prot
    u64 c = 0;  // map flags
    std::string path;

    bool operator==(const PortCall&) const = default;
};

struct Attachment {
    u8* address;
    u32 size;
};

class FakePort final : public DevicePort {
  public:
    // The process's one fake; `reset` before each test.
    static FakePort& instance();
    void reset();

    // --- What the test arranges ------------------------------------------
    std::map<u32, u32> registers;
    // After a store has set the register.
    std::function<void(u32 offset, u32 value)> on_store;
    // Before a load reads the register.
    std::function<void(u32 offset)> on_load;
    // The ICU reset reply's first word.
    u32 mailbox_reply = 0x40780000;

    struct Failure {
        PortCall::Kind kind;
        unsigned long request = 0;  // ioctl only
        int nth = 1;                // counted among calls of this kind (and request)
        int error = 0;
        int result = -1;
    };
    void fail(Failure failure) { failures_.push_back(failure); }

    // --- What the test observes --------------------------------------------
    std::vector<PortCall> calls;
    std::map<u32, Attachment> attachments;
    int mapped_windows = 0;
    int stray_accesses = 0;                 // loads and stores outside the mapped window
    std::vector<u8> secondary_id_argument;  // the bytes "set secondary VUQ ID" pointed at
    std::vector<u32> mailbox_request;       // the words the mailbox ioctl sent
    std::chrono::nanoseconds clock{0};

    int open_descriptors() const { return static_cast<int>(open_fds_.size()); }
    std::vector<PortCall> calls_of(PortCall::Kind kind) const;
    // The stores, as (offset, value), in order.
    std::vector<std::pair<u32, u32>> stores() const;
    std::vector<unsigned long> ioctl_requests() const;
    u32 reg(u32 offset) const;

    // --- DevicePort ----------------------------------------------------------
    int open(const char* path, int flags) override;
    int close(int fd) override;
    void* map(std::size_t length, int prot, int flags, int fd, off_t offset) override;
    int unmap(void* address, std::size_t length) override;
    int ioctl(int fd, unsigned long request, std::uint64_t argument) override;
    std::uint32_t load32(std::byte* window, std::uint32_t offset) override;
    void store32(std::byte* window, std::uint32_t offset, std::uint32_t value) override;
    std::chrono::nanoseconds now() override;
    void sleep_for(std::chrono::nanoseconds duration) override;

  private:
    // The failure armed for this call, if any (errno is set).
    std::optional<int> injected(PortCall::Kind kind, unsigned long request = 0);
    void tick() { clock += std::chrono::microseconds(1); }

    std::vector<Failure> failures_;
    std::map<std::pair<int, unsigned long>, int> counts_;
    int opens_ = 0;
    std::set<int> open_fds_;
};

inline FakePort& fake() {
    return FakePort::instance();
}

}  // namespace vuq::driver::testing
