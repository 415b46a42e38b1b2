// The host exchange session. Every page of the protocol lives in one pinned
// arena; slices tie arena bytes to the caller's input and the collected
// output. Extents of slices are summed in 128 bits so that no offset in a
// package can wrap into a short range.

#include "vuq/driver/host_session.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <limits>
#include <random>
#include <system_error>

#include <fmt/format.h>

#include "vuq/driver/config_replay.hpp"
#include "vuq/support/checked.hpp"
#include "vuq/support/le.hpp"
#include "vuq/support/log.hpp"
#include "vuq/support/try.hpp"
#include "vuq/support/zeroed_bytes.hpp"

namespace vuq::driver {

namespace {

// Runs the host exchange protocol against the card from one pinned arena that holds every protocol
// page, each placed at a system-page-aligned offset. start writes the attach control register,
// raises the startup mark, attaches every page in attach_order and completes one acknowledge
// round. A call first goes through prepare, which fills input slices, poisons output slices and
// writes the command word; drive_handshake then runs its phases, and collect copies the output.
// attached_pages_ records what the card holds; it is detached in reverse on a failed attach and on
// destruction. Optional jitter delays each host synchronisation write.
constexpr const char* target = "vuq_driver";

// Both marks are 1 but go to different registers: the startup mark to the doorbell, the
// acknowledge mark to the acknowledge register.
constexpr u32 startup_mark = 1;
constexpr u32 acknowledge_mark = 1;

using PageMap = std::unordered_map<u32, HostPageRange>;

// Reports a failed allocation as an Io error carrying ENOMEM, so callers see the same kind as
// other system failures.
DriverError out_of_memory(std::string operation) {
    return DriverError::io(std::move(operation), std::error_code(ENOMEM, std::system_category()));
}

// Orders the plain arena accesses against the register accesses around them.
void full_fence() {
    std::atomic_thread_fence(std::memory_order_seq_cst);
}

// The largest file_offset + size over the slices, 0 without slices.
u128 slice_extent(const std::vector<package::HostSlice>& slices) {
    // The sum is taken in u128, so no file_offset plus size can wrap. Slices (offset 0, size 4)
    // and (offset 8, size 2) give 10.
    u128 extent = 0;
    for (const package::HostSlice& slice : slices)
        extent = std::max(extent, u128{slice.file_offset} + slice.size);
    return extent;
}

// The arena bytes of a slice. The package validation keeps every slice inside
// its page; a slice that still reaches past the arena is a bug.
std::span<u8> slice_bytes(std::span<u8> arena, const HostPageRange& page,
                          const package::HostSlice& slice) {
    // The second test subtracts instead of adding, so it cannot wrap. With a 4096-byte arena, a
    // page at 4096 and a 1-byte slice at page offset 0, start 4096 passes but 1 > 0 aborts.
    const u128 start = u128{page.offset} + slice.page_offset;
    if (start > arena.size() || slice.size > arena.size() - start) {
        std::fprintf(stderr, "vuq_driver: host slice outside the page arena\n");
        std::abort();
    }
    return arena.subspan(static_cast<usize>(start), static_cast<usize>(slice.size));
}

Result<void> copy_input(std::span<u8> arena, const PageMap& pages, const package::HostCall& call,
                        std::span<const u8> input) {
    // The input must be exactly the extent long; gaps between slices are allowed and those input
    // bytes are ignored. Slices (0,4) and (8,2) need 10 bytes, and bytes 4..7 go nowhere. Every
    // copy stays inside the input because each slice ends at or before the extent.
    const u128 expected = slice_extent(call.inputs);
    if (input.size() != expected) {
        return std::unexpected(
            DriverError::invalid(fmt::format("{} expects {} bytes", call.name, expected)));
    }
    for (const package::HostSlice& slice : call.inputs) {
        const auto page = pages.find(slice.page);
        if (page == pages.end())
            return std::unexpected(DriverError::invalid("missing input page"));
        const std::span<u8> to = slice_bytes(arena, page->second, slice);
        std::copy_n(input.begin() + static_cast<std::ptrdiff_t>(slice.file_offset), to.size(),
                    to.begin());
    }
    return {};
}

// Bytes the device never writes therefore read back as output_poison_byte instead of an earlier
// call's contents.
Result<void> poison_output(std::span<u8> arena, const PageMap& pages,
                           const package::HostCall& call) {
    for (const package::HostSlice& slice : call.outputs) {
        const auto page = pages.find(slice.page);
        if (page == pages.end())
            return std::unexpected(DriverError::invalid("missing output page"));
        std::ranges::fill(slice_bytes(arena, page->second, slice), output_poison_byte);
    }
    return {};
}

// The fence comes before any arena read. The result starts zeroed, so gaps between output slices
// stay zero, and where slices overlap in file offsets the later slice wins.
Result<std::vector<u8>> copy_output(std::span<u8> arena, const PageMap& pages,
                                    const package::HostCall& call) {
    full_fence();
    const u128 size = slice_extent(call.outputs);
    if (size > std::numeric_limits<usize>::max()) {
        return std::unexpected(
            DriverError::invalid(fmt::format("{} output range overflows", call.name)));
    }
    // The size comes from the package; a validated one keeps it small, but
    // memory may still run short.
    std::optional<std::vector<u8>> result = zeroed_bytes(static_cast<u64>(size));
    if (!result)
        return std::unexpected(out_of_memory("allocate host output"));
    for (const package::HostSlice& slice : call.outputs) {
        const auto page = pages.find(slice.page);
        if (page == pages.end())
            return std::unexpected(DriverError::invalid("missing output page"));
        const std::span<u8> from = slice_bytes(arena, page->second, slice);
        std::copy(from.begin(), from.end(),
                  result->begin() + static_cast<std::ptrdiff_t>(slice.file_offset));
    }
    return *std::move(result);
}

}  // namespace

// The page size must be a power of two for the alignment. With 4096-byte pages and page sizes 100
// and 5000, the first page sits at 0..100 and the second at 4096..9096, giving a 9096-byte arena.
// A protocol with no pages still maps one byte.
Result<HostSession> HostSession::create(const Device& device, package::HostExchange protocol) {
    const long system_page = ::sysconf(_SC_PAGESIZE);
    if (system_page < 0 || !std::has_single_bit(static_cast<unsigned long>(system_page)))
        return std::unexpected(DriverError::invalid("invalid host page size"));

    PageMap pages;
    u64 end = 0;
    for (const package::HostPage& page : protocol.pages) {
        const auto offset = checked_align_up<u64>(end, static_cast<u64>(system_page));
        const auto page_end =
            offset.and_then([&](u64 o) { return checked_add<u64>(o, page.size); });
        if (!page_end)
            return std::unexpected(DriverError::invalid("host page arena is too large"));
        // A repeated index finds the later page.
        pages.insert_or_assign(page.index, HostPageRange{*offset, page.size});
        end = *page_end;
    }
    // Validation holds the pages to what the card can reach counted in its
    // 4 KiB pages; system pages larger than that may still spread them wider.
    if (end > package::max_host_pages_bytes)
        return std::unexpected(DriverError::invalid("host page arena is too large"));
    VUQ_TRY_ASSIGN(HostBuffer storage, HostBuffer::create(std::max<u64>(end, 1)));
    return HostSession(device, std::move(protocol), std::move(storage), std::move(pages));
}

// Skipped once the device is closed, so then no detach ioctl is issued.
HostSession::~HostSession() {
    if (device_.is_open())
        detach_attached();
    // The arena is unmapped after this, when `storage_` goes.
}

// Detaches in reverse attach order and clears the list, so a second call issues nothing.
void HostSession::detach_attached() {
    for (auto index = attached_pages_.rbegin(); index != attached_pages_.rend(); ++index)
        device_.detach_buffer(*index);
    attached_pages_.clear();
}

// A zero max_delay turns jitter off; otherwise the same seed yields the same sequence of delays.
void HostSession::set_write_jitter(u64 seed, HostWriteDelay max_delay) {
    if (max_delay == HostWriteDelay::zero()) {
        write_jitter_.reset();
        return;
    }
    write_jitter_ = HostWriteJitter{std::mt19937_64(seed), max_delay};
}

// The delay is drawn uniformly from 0 to max_delay inclusive, counted in microseconds: a 500 µs
// limit gives 0..500.
void HostSession::delay_host_write() {
    if (!write_jitter_)
        return;
    const u64 max_micros = write_jitter_->max_delay.count();
    std::uniform_int_distribution<u64> draw(0, max_micros);
    const u64 delay = draw(write_jitter_->rng);
    VUQ_TRACE(target, "delaying host synchronization write", log::Field("delay_micros", delay));
    // Nanoseconds hold about 292 years; a longer delay sleeps that long.
    constexpr u64 max_sleep_micros =
        static_cast<u64>(std::numeric_limits<std::chrono::nanoseconds::rep>::max() / 1000);
    device_.sleep_for(std::chrono::microseconds(std::min(delay, max_sleep_micros)));
}

// Every acknowledge write passes through the jitter first.
Result<void> HostSession::acknowledge_device() {
    delay_host_write();
    return device_.write_sync_mark(hsp_acknowledge_register, acknowledge_mark);
}

// Order: attach control, startup mark, wait for the acknowledge register to read 0, attach every
// page, acknowledge, then wait for 0 again. Any failed step ends the start.
Result<void> HostSession::start() {
    const Device& device = device_;
    VUQ_INFO(target, "starting host exchange session",
             log::Field("startup_mark", protocol_.startup_mark));
    VUQ_TRY(device.write_config(host_attach_control_register, host_attach_control_value));
    delay_host_write();
    VUQ_TRY(device.set_mark(startup_mark));
    VUQ_TRY(device.wait_mark(hsp_acknowledge_register, 0, hsp_wait_limit));
    VUQ_TRY(attach());
    VUQ_TRY(acknowledge_device());
    VUQ_TRY(device.wait_mark(hsp_acknowledge_register, 0, hsp_wait_limit));
    VUQ_INFO(target, "host exchange session started");
    return {};
}

// Every attachment on the card is dropped before the pages go on in attach_order, and the control
// register is written before each page. A failed attach detaches, in reverse, the pages this
// session attached. An index repeated in attach_order is attached and recorded twice.
Result<void> HostSession::attach() {
    const Device& device = device_;
    VUQ_INFO(target, "attaching host exchange pages",
             log::Field("pages", u64{protocol_.attach_order.size()}));
    // Room for every record before the first attach: a page the card holds
    // must be recorded without an allocation that could fail, or the
    // session would never detach it and its memory would be unmapped under
    // the card.
    attached_pages_.reserve(attached_pages_.size() + protocol_.attach_order.size());
    VUQ_TRY(device.detach_all_buffers());
    for (const u32 index : protocol_.attach_order) {
        const auto page = pages_.find(index);
        if (page == pages_.end())
            return std::unexpected(
                DriverError::invalid(fmt::format("missing host page {}", index)));
        VUQ_TRY(device.write_config(host_attach_control_register, host_attach_control_value));
        auto attached =
            device.attach_buffer(index, storage_.data() + page->second.offset, page->second.size);
        if (!attached) {
            detach_attached();
            return std::unexpected(std::move(attached).error());
        }
        attached_pages_.push_back(index);
    }
    return {};
}

// The counts match only after a complete attach, because a failed attach clears the list.
Result<package::HostCall> HostSession::invoke_deferred(std::string_view name,
                                                       std::span<const u8> input) {
    if (attached_pages_.size() != protocol_.attach_order.size())
        return std::unexpected(DriverError::invalid("host session not attached"));
    VUQ_TRY_ASSIGN(package::HostCall call, prepare(name, input));
    VUQ_TRY(drive_handshake(call));
    return call;
}

// Returns a copy of the named call. Input, poison and the 4-byte little-endian command word at
// command_offset are all written before the fence, so they are ordered ahead of the handshake's
// register accesses.
Result<package::HostCall> HostSession::prepare(std::string_view name, std::span<const u8> input) {
    const auto found = std::ranges::find(protocol_.calls, name, &package::HostCall::name);
    if (found == protocol_.calls.end())
        return std::unexpected(DriverError::invalid(fmt::format("unknown host call {}", name)));
    package::HostCall call = *found;
    const std::span<u8> arena = storage_.bytes_mut();
    VUQ_TRY(copy_input(arena, pages_, call, input));
    VUQ_TRY(poison_output(arena, pages_, call));
    const auto command_page = pages_.find(protocol_.command_page);
    if (command_page == pages_.end())
        return std::unexpected(DriverError::invalid("missing command page"));
    const package::HostSlice command_word{.page = protocol_.command_page,
                                          .page_offset = protocol_.command_offset,
                                          .file_offset = 0,
                                          .size = 4};
    store_le32(slice_bytes(arena, command_page->second, command_word), 0, call.command);
    full_fence();
    return call;
}

// Each phase waits for the acknowledge register to read 0, acknowledges, then waits for 0 again.
// The second wait's failure is rewrapped as a Timeout naming the call and phase, such as "host
// call f phase 0/2: ...". A call with zero phases does no handshake.
Result<void> HostSession::drive_handshake(const package::HostCall& call) {
    const Device& device = device_;
    VUQ_INFO(target, "invoking host exchange call", log::Field("call", call.name),
             log::Field("command", call.command), log::Field("phases", call.phases));
    for (u32 phase = 0; phase < call.phases; ++phase) {
        VUQ_TRY(device.wait_mark(hsp_acknowledge_register, 0, hsp_wait_limit));
        VUQ_TRY(acknowledge_device());
        if (auto answered = device.wait_mark(hsp_acknowledge_register, 0, hsp_wait_limit);
            !answered) {
            return std::unexpected(
                DriverError::timeout(fmt::format("host call {} phase {}/{}: {}", call.name, phase,
                                                 call.phases, answered.error().display())));
        }
    }
    return {};
}

// Reads the shared arena, so call must be the one returned by invoke_deferred for its output
// slices to match what the device wrote.
Result<std::vector<u8>> HostSession::collect(const package::HostCall& call) const {
    return copy_output(std::span<u8>(storage_.data(), static_cast<usize>(storage_.size())), pages_,
                       call);
}

}  // namespace vuq::driver
