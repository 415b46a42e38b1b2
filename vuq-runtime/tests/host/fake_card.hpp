/*
 * Stands in for the card behind driver::DevicePort: the driver's open, map, ioctl, register loads
 * and stores, clock reads and sleeps all arrive at FakeCard, which keeps its state in maps and
 * per-tile records. A register offset that falls in a known tile's debug window is sent to that
 * tile's debug registers, doorbell writes are logged and cleared at once, and nonzero acknowledge
 * writes are consumed unless a test has made them stick. fake_card() builds the single instance
 * and registers it once; tests call reset before each use and then set tile states, memory and
 * failure flags.
 */
#pragma once

// A small fake card behind the driver's port, registered under "hostrun-test:",
// for the host run and completion tests: it answers every host mark at once
// (counting the acknowledgements so a test can act at the k-th), keeps host
// buffer attachments, and gives each tile 7 contexts, a program counter and
// status per context and a sparse memory that the debug read sequences reach.
// Its clock is virtual: every port call costs 1 microsecond, sleeps cost what
// they ask, and nothing waits for real.

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "vuq/driver/config_replay.hpp"
#include "vuq/driver/device.hpp"
#include "vuq/driver/port.hpp"
#include "vuq/driver/tile_debug.hpp"
#include "vuq/support/types.hpp"

namespace vuq::runtime::testing {

inline constexpr const char* fake_card_prefix = "hostrun-test:";
inline constexpr const char* fake_card_path = "hostrun-test:card";

struct FakeTile {
    // One state per context, packed two bits apiece into the context_state register, so values
    // above 3 lose their high bits when read.
    std::array<u32, 7> states{};
    std::array<u32, 7> program_counters{};
    std::array<u32, 7> worker_status{};
    std::map<u32, u32> memory;  // unwritten words read 0
    u32 run_break = 0;
    // Marks the contexts stopped by a break-mask write, since resume only restarts those.
    std::array<bool, 7> stopped_by_break{};
    bool tdi_busy = false;  // every instruction stays busy
    u32 tdi_failure = 0;    // failure code of every instruction
    // When set, break-mask writes leave running contexts running.
    bool contexts_never_stop = false;
    // TDI registers.
    u32 data = 0;
    // Selects the context whose program counter or worker status the next instruction reads; a
    // value of 7 or more makes those reads throw out of range.
    u32 instruction_context = 0;
    // Result of the last executed instruction; put_data moves it into data where the host can load
    // it.
    u32 loaded = 0;
    std::vector<u32> instruction_contexts;  // context of every executed instruction
};

class FakeCard : public driver::DevicePort {
  public:
    // Called at every consumed acknowledgement (0x3030), counting from 0.
    using AcknowledgementHook = std::function<void(FakeCard&, u64 consumption)>;

    // Resets all card and tile state but not clock_, so virtual time keeps advancing across tests
    // and tests must compare two readings.
    void reset(usize tiles) {
        tiles_.assign(tiles, FakeTile{});
        registers_.clear();
        attachments_.clear();
        ioctls_.clear();
        register_writes_.clear();
        doorbell_marks_.clear();
        acknowledgements_ = 0;
        stuck_acknowledgement_.reset();
        hook_ = nullptr;
        open_descriptors_ = 0;
        mapped_ = false;
        opens_ = 0;
        debug_accesses_ = 0;
    }

    // Throws std::out_of_range for a tile beyond the reset count.
    FakeTile& tile(usize physical_tile) { return tiles_.at(physical_tile); }
    void on_acknowledgement(AcknowledgementHook hook) { hook_ = std::move(hook); }
    // The acknowledgement with this count is never consumed: 0x3030 keeps it.
    void stick_acknowledgement(u64 consumption) { stuck_acknowledgement_ = consumption; }
    // Sets a plain register (not a mark or debug register).
    void set_register(u32 offset, u32 value) { registers_[offset] = value; }

    // Bytes of an attached host buffer, as the card would reach them.
    std::span<u8> attachment(u32 index) {
        // The attached address is used directly as a host pointer, so the span is only usable
        // while the buffer the driver attached stays alive.
        const auto& [address, size] = attachments_.at(index);
        return {reinterpret_cast<u8*>(address), static_cast<usize>(size)};
    }

    const std::map<u32, std::pair<u64, u64>>& attachments() const { return attachments_; }
    const std::vector<unsigned long>& ioctls() const { return ioctls_; }
    const std::vector<std::pair<u32, u32>>& register_writes() const { return register_writes_; }
    const std::vector<u32>& doorbell_marks() const { return doorbell_marks_; }
    u64 acknowledgements() const { return acknowledgements_; }
    int open_descriptors() const { return open_descriptors_; }
    bool mapped() const { return mapped_; }
    int opens() const { return opens_; }
    u64 debug_accesses() const { return debug_accesses_; }
    std::chrono::nanoseconds clock() const { return clock_; }

    // --- The port ---------------------------------------------------------

    int open(const char* path, int) override {
        tick();
        ++opens_;
        if (std::string(path) != fake_card_path) {
            errno = ENOENT;
            return -1;
        }
        ++open_descriptors_;
        return descriptor;
    }
    int close(int fd) override {
        tick();
        // A close without an open descriptor fails with EBADF; a successful close drops all buffer
        // attachments.
        if (fd != descriptor || open_descriptors_ == 0) {
            errno = EBADF;
            return -1;
        }
        --open_descriptors_;
        attachments_.clear();
        return 0;
    }
    void* map(std::size_t, int, int, int, off_t) override {
        tick();
        mapped_ = true;
        // Returns the 16-byte window; loads and stores ignore the pointer and work only from the
        // offset.
        return window_.data();
    }
    int unmap(void*, std::size_t) override {
        tick();
        mapped_ = false;
        return 0;
    }
    int ioctl(int, unsigned long request, std::uint64_t argument) override {
        tick();
        ioctls_.push_back(request);
        if (request == driver::request::mailbox) {
            const auto* mailbox = reinterpret_cast<const driver::MailboxArgument*>(argument);
            auto* reply = reinterpret_cast<driver::MailboxMessage*>(mailbox->received);
            // Every mailbox request is answered with icu_reset_request in the reply's first word.
            reply->words[0] = driver::icu_reset_request;
        } else if (request == driver::request::attach_buffer) {
            driver::AttachBufferData data;
            std::memcpy(&data, reinterpret_cast<const void*>(argument), sizeof data);
            attachments_[data.index] = {data.address, data.size};
        } else if (request == driver::request::detach_buffer) {
            attachments_.erase(static_cast<u32>(argument));
        } else if (request == driver::request::detach_all_buffers) {
            attachments_.clear();
        }
        return 0;
    }
    u32 load32(std::byte*, u32 offset) override {
        tick();
        if (const auto debug = debug_register(offset))
            return load_debug(tiles_[debug->first], debug->second);
        const auto found = registers_.find(offset);
        const u32 value = found == registers_.end() ? 0 : found->second;
        // The autoloader finishes every command at once.
        return offset == driver::autoloader_control_register ? value & ~driver::autoloader_busy_bit
                                                             : value;
    }
    void store32(std::byte*, u32 offset, u32 value) override {
        tick();
        // Every store is logged before any routing, so zero writes and debug writes appear in
        // register_writes too.
        register_writes_.emplace_back(offset, value);
        if (const auto debug = debug_register(offset)) {
            store_debug(tiles_[debug->first], debug->second, value);
            return;
        }
        if (offset == driver::hsp_doorbell_register && value != 0) {
            doorbell_marks_.push_back(value);
            // The doorbell reads 0 right after a mark, which the host takes as the mark answered
            // at once.
            registers_[offset] = 0;
            return;
        }
        if (offset == driver::hsp_acknowledge_register && value != 0) {
            acknowledge(value);
            return;
        }
        registers_[offset] = value;
    }
    // Only port calls and sleeps advance this clock.
    std::chrono::nanoseconds now() override { return clock_; }
    void sleep_for(std::chrono::nanoseconds duration) override { clock_ += duration; }

  private:
    static constexpr int descriptor = 4242;

    void tick() { clock_ += std::chrono::microseconds(1); }

    void acknowledge(u32 mark) {
        // The count before this write is the consumption number given to the hook and the stuck
        // check; for example, with stick_acknowledgement(1) the first write is consumed as 0, the
        // second finds 1 <= 1 and stays, and since the count no longer grows, every later write
        // stays as well.
        const u64 consumption = acknowledgements_;
        if (stuck_acknowledgement_ && *stuck_acknowledgement_ <= consumption) {
            // Leaving the mark in the register is what the host sees as an acknowledgement that
            // was never consumed.
            registers_[driver::hsp_acknowledge_register] = mark;
            return;
        }
        ++acknowledgements_;
        registers_[driver::hsp_acknowledge_register] = 0;
        if (hook_)
            hook_(*this, consumption);
    }

    // (tile, register) of a tile debug register.
    std::optional<std::pair<usize, u32>> debug_register(u32 offset) {
        // An offset below the debug base, or in the window of a tile beyond the reset count, is
        // treated as a plain register.
        if (offset < driver::tile_debug_base)
            return std::nullopt;
        const usize tile = (offset - driver::tile_debug_base) / driver::tile_debug_stride;
        if (tile >= tiles_.size())
            return std::nullopt;
        ++debug_accesses_;
        // Each tile has one stride of debug space with 4-byte registers; for example, base + 2 *
        // stride + 8 gives tile 2, register 2.
        return std::pair{tile, (offset - driver::tile_debug_base) % driver::tile_debug_stride / 4};
    }

    static u32 load_debug(FakeTile& tile, u32 reg) {
        switch (reg) {
            case driver::tile_debug::context_state: {
                // For example, states {1, 3, 0, ...} pack to 1 | 3 << 2 = 0xd.
                u32 value = 0;
                for (usize c = 0; c < tile.states.size(); ++c)
                    value |= (tile.states[c] & 3) << (2 * c);
                return value;
            }
            case driver::tile_debug::run_break_mask:
                return tile.run_break;
            case driver::tile_debug::data:
                return tile.data;
            case driver::tile_debug::status:
                // Busy takes precedence over the failure code; a result of 0 means the last
                // instruction finished without failure.
                return tile.tdi_busy ? driver::tile_debug::status_busy : tile.tdi_failure;
            default:
                return 0;
        }
    }

    static void store_debug(FakeTile& tile, u32 reg, u32 value) {
        switch (reg) {
            case driver::tile_debug::run_break_mask:
                tile.run_break = value;
                for (usize c = 0; c < tile.states.size(); ++c) {
                    // Only running contexts (state 1) whose mask bit is set stop, becoming state
                    // 2.
                    if ((value >> c & 1) && tile.states[c] == 1 && !tile.contexts_never_stop) {
                        tile.states[c] = 2;
                        tile.stopped_by_break[c] = true;
                    }
                }
                break;
            case driver::tile_debug::resume:
                for (usize c = 0; c < tile.states.size(); ++c) {
                    // Contexts that were already stopped, or that stopped some other way, stay as
                    // they are.
                    if ((value >> c & 1) && tile.stopped_by_break[c]) {
                        tile.states[c] = 1;
                        tile.stopped_by_break[c] = false;
                    }
                }
                break;
            case driver::tile_debug::instruction_context:
                tile.instruction_context = value;
                break;
            case driver::tile_debug::data:
                tile.data = value;
                break;
            case driver::tile_debug::instruction:
                execute(tile, value);
                break;
            default:
                break;
        }
    }

    static void execute(FakeTile& tile, u32 instruction) {
        // A busy or failing interface runs nothing and records no context, so the tile's registers
        // keep their old values.
        if (tile.tdi_busy || tile.tdi_failure != 0)
            return;
        const u32 context = tile.instruction_context;
        tile.instruction_contexts.push_back(context);
        switch (instruction) {
            case driver::tile_debug::read_memory_load: {
                const auto word = tile.memory.find(tile.data);
                // The address comes from data; a word never written reads 0.
                tile.loaded = word == tile.memory.end() ? 0 : word->second;
                break;
            }
            case driver::tile_debug::get_program_counter:
                // Throws if the selected context is 7 or higher.
                tile.loaded = tile.program_counters.at(context);
                break;
            case driver::tile_debug::get_worker_status:
                tile.loaded = tile.worker_status.at(context);
                break;
            case driver::tile_debug::put_data:
                tile.data = tile.loaded;
                break;
            default:
                break;
        }
    }

    std::vector<FakeTile> tiles_;
    std::map<u32, u32> registers_;
    std::map<u32, std::pair<u64, u64>> attachments_;  // index -> (address, size)
    std::vector<unsigned long> ioctls_;
    std::vector<std::pair<u32, u32>> register_writes_;
    std::vector<u32> doorbell_marks_;
    u64 acknowledgements_ = 0;
    std::optional<u64> stuck_acknowledgement_;
    AcknowledgementHook hook_;
    int open_descriptors_ = 0;
    bool mapped_ = false;
    int opens_ = 0;
    u64 debug_accesses_ = 0;
    std::chrono::nanoseconds clock_{0};
    std::array<std::byte, 16> window_{};
};

// The process's one fake card, registered with the driver on first use.
inline FakeCard& fake_card() {
    // Built once on first call and never deleted, so the registered port stays valid for the whole
    // process.
    static FakeCard* card = [] {
        auto* created = new FakeCard;
        driver::register_device_port(fake_card_prefix, *created);
        return created;
    }();
    return *card;
}

}  // namespace vuq::runtime::testing
