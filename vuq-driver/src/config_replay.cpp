// Configuration replay and the host synchronisation marks. The image is walked
// in place: its length is checked against the record count before any record
// is read, so no count in a file decides how much is allocated or read.

#include <algorithm>

#include <fmt/format.h>

#include "fatal.hpp"
#include "vuq/driver/config_replay.hpp"
#include "vuq/driver/device.hpp"
#include "vuq/support/log.hpp"
#include "vuq/support/try.hpp"

namespace vuq::driver {

namespace {

// Replays a captured configuration image into the card's registers and drives the host
// synchronisation (HSP) doorbell and acknowledge registers. replay_configuration checks the magic
// and the exact image size, then writes each record's offset and value through write_config,
// dropping records aimed at the two HSP registers. It then zeroes both of those registers through
// clear_host_sync_marks. write_sync_mark checks the mark's range and the register before it writes
// and reads back, and set_mark aims it at the doorbell. wait_mark polls a register until its
// masked bits equal the expected mark or its deadline passes.
constexpr const char* target = "vuq_driver";

// True only for the doorbell and acknowledge registers: replay skips exactly these, and
// write_sync_mark refuses every other offset.
bool is_sync_mark_register(u32 offset) {
    return offset == hsp_doorbell_register || offset == hsp_acknowledge_register;
}

}  // namespace

Result<void> Device::replay_configuration(std::span<const u8> bytes) const {
    if (bytes.size() < configuration_header_size ||
        !std::equal(configuration_magic.begin(), configuration_magic.end(), bytes.begin())) {
        return std::unexpected(DriverError::invalid("bad configuration image"));
    }
    // The record count sits right after the magic, inside the header that the first check already
    // proved present.
    VUQ_TRY_ASSIGN(const u32 count, read_u32(bytes, configuration_magic.size()));
    VUQ_INFO(target, "replaying device configuration", log::Field("register_writes", u64{count}));
    // The check is an exact equality, so trailing bytes are rejected too. It is computed in u64,
    // so even a count near 2^32 times the record size cannot wrap; with a count of 2 the image
    // must be the header plus exactly two records.
    if (bytes.size() != configuration_header_size + configuration_record_size * u64{count})
        return std::unexpected(DriverError::invalid("bad configuration image size"));

    u64 skipped = 0;
    for (u64 i = 0; i < count; ++i) {
        // Record i starts right after the header at i record sizes; its offset word comes first
        // and its value word four bytes later.
        const u64 at = configuration_header_size + configuration_record_size * i;
        VUQ_TRY_ASSIGN(const u32 offset, read_u32(bytes, at));
        VUQ_TRY_ASSIGN(const u32 value, read_u32(bytes, at + 4));
        // A record for an HSP register is counted and dropped instead of replayed; both registers
        // are zeroed once the loop ends.
        if (is_sync_mark_register(offset)) {
            ++skipped;
            continue;
        }
        VUQ_TRY(write_config(offset, value));
    }
    // Runs only after every record has been written, so a register that fails to clear fails the
    // whole replay even though all records were applied.
    VUQ_TRY(clear_host_sync_marks());
    VUQ_DEBUG(target, "discarded captured HSP protocol writes",
              log::Field("skipped_host_sync_writes", skipped));
    return {};
}

// Clears the doorbell first, then the acknowledge register, reading each back. It stops at the
// first register whose bits under hsp_mark_mask are still set, so a doorbell that stays set leaves
// the acknowledge register unwritten; bits outside the mask are ignored.
Result<void> Device::clear_host_sync_marks() const {
    for (const u32 offset : {hsp_doorbell_register, hsp_acknowledge_register}) {
        VUQ_TRY(write_config(offset, 0));
        VUQ_TRY_ASSIGN(const u32 observed, read_config(offset));
        if ((observed & hsp_mark_mask) != 0) {
            return std::unexpected(
                DriverError::invalid(fmt::format("HSP register 0x{:x} did not clear: observed {}",
                                                 offset, observed & hsp_mark_mask)));
        }
    }
    return {};
}

// The mark's range is checked before the register, and neither check touches the card, so a
// rejected call writes nothing.
Result<void> Device::write_sync_mark(u32 register_offset, u32 mark) const {
    if (mark > hsp_mark_mask)
        return std::unexpected(DriverError::invalid("HSP mark out of range"));
    if (!is_sync_mark_register(register_offset)) {
        return std::unexpected(DriverError::invalid(
            fmt::format("0x{:x} is not an HSP synchronization control register", register_offset)));
    }
    VUQ_TRY(write_config(register_offset, mark));
    // Read back once so that the write has reached the card; the value read
    // is not the device's answer yet.
    VUQ_TRY(read_config(register_offset));
    return {};
}

// Raises a mark on the doorbell; the device's answer is awaited separately with wait_mark on the
// acknowledge register.
Result<void> Device::set_mark(u32 mark) const {
    return write_sync_mark(hsp_doorbell_register, mark);
}

// Only the bits under hsp_mark_mask are compared, so an expected value with bits outside the mask
// can never match and always ends in a timeout. A negative timeout is logged as 0.
Result<void> Device::wait_mark(u32 register_offset, u32 expected,
                               std::chrono::nanoseconds timeout) const {
    const auto timeout_ms = std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count();
    VUQ_TRACE(target, "waiting for HSP mark",
              log::Field("register", fmt::format("0x{:x}", register_offset)),
              log::Field("expected", expected),
              log::Field("timeout_ms", u128(timeout_ms < 0 ? 0 : timeout_ms)));
    const auto deadline = deadline_after(now(), timeout);
    // The register is read before the deadline is checked, so even a zero timeout gets one read
    // that can succeed.
    for (;;) {
        VUQ_TRY_ASSIGN(const u32 value, read_config(register_offset));
        const u32 observed = value & hsp_mark_mask;
        if (observed == expected) {
            VUQ_TRACE(target, "observed HSP mark",
                      log::Field("register", fmt::format("0x{:x}", register_offset)),
                      log::Field("observed", observed));
            return {};
        }
        // The timeout error reports the last masked value seen, which shows what the register held
        // instead of the expected mark.
        if (now() >= deadline) {
            return std::unexpected(
                DriverError::timeout(fmt::format("HSP register 0x{:x}: expected {}, observed {}",
                                                 register_offset, expected, observed)));
        }
        sleep_for(device_poll_interval);
    }
}

}  // namespace vuq::driver
