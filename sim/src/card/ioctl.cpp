// The kernel driver's ioctls as the card serves them. The request numbers
// follow the Linux numbering (type 0xED), but their size and direction fields
// do not describe the arguments: each argument is taken exactly as the driver
// passes it (a value, or a pointer to a record of its own size).

#include <fmt/format.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <limits>
#include <new>

#include "card_state.hpp"

namespace vuq::sim {
namespace {

constexpr unsigned long kAttachVuq = 0xC008ED0A;
constexpr unsigned long kSetVuqId = 0xC008ED0E;
constexpr unsigned long kStopMonitoring = 0xED22;
constexpr unsigned long kMailbox = 0xC008ED1F;
constexpr unsigned long kStartMonitoring = 0xED23;
constexpr unsigned long kAccumulateErrors = 0xED24;
constexpr unsigned long kNotifyReset = 0x4004ED2D;
constexpr unsigned long kSecondaryId = 0x4008ED2F;
constexpr unsigned long kAttachBuffer = 0xC008ED0B;
constexpr unsigned long kDetachBuffer = 0xC008ED0C;
constexpr unsigned long kDetachAll = 0xED12;

constexpr u32 kIcuResetRequest = 0x4078020E;
constexpr u32 kIcuResetReply = 0x40780000;
constexpr usize kMaxAttachments = 65536;

// The order in which a driver opens and resets the card.
constexpr std::array<unsigned long, 8> kResetSequence{
    kAttachVuq,       kSetVuqId,         kStopMonitoring, kMailbox,
    kStartMonitoring, kAccumulateErrors, kNotifyReset,    kSecondaryId,
};

template <typename T>
T read_user(u64 address) {
    T value;
    std::memcpy(&value, reinterpret_cast<const void*>(address), sizeof value);
    return value;
}

// Whether every page of [address, address + size) is mapped, as pinning it
// would need.
bool mapped(u64 address, u64 size) {
    const u64 page = static_cast<u64>(::sysconf(_SC_PAGESIZE));
    const u64 first = address & ~(page - 1);
    const u64 length = address + size - first;
    std::vector<unsigned char> residency((length + page - 1) / page);
    return ::mincore(reinterpret_cast<void*>(first), length, residency.data()) == 0;
}

}  // namespace

void Card::State::check_ioctl_order(unsigned long request) {
    const auto at = std::find(kResetSequence.begin(), kResetSequence.end(), request);
    if (at == kResetSequence.end())
        return;
    if (ioctl_step < kResetSequence.size() && kResetSequence[ioctl_step] == request) {
        ioctl_step += 1;
        return;
    }
    if (strict())
        record(JournalCode::J1, fmt::format("ioctl 0x{:x} out of order", request));
}

// A call either takes effect whole, its count and place in the reset sequence
// included, or, when memory runs out in it, not at all: it then fails with
// ENOMEM as a kernel driver's would. Only the mailbox and the attach need
// memory; every other call, the detaches among them, needs none, so a detach
// always takes effect.
IoctlResult Card::State::ioctl(unsigned long request, u64 argument) {
    const u64 count = ioctl_counts.of(request) + 1;
    if (auto fault = fire(FaultKind::Ioctl,
                          [&](const Fault& f) { return f.request == request && f.nth == count; })) {
        ioctl_counts.set(request, count);
        return {fault->result, fault->error};
    }
    const u32 step = ioctl_step;
    const usize journalled = journal_size();
    try {
        const IoctlResult result = serve(request, argument);
        ioctl_counts.set(request, count);
        return result;
    } catch (const std::bad_alloc&) {
        ioctl_step = step;
        truncate_journal(journalled);
        return {-1, ENOMEM};
    }
}

IoctlResult Card::State::serve(unsigned long request, u64 argument) {
    if (request != kAttachVuq && !vuq_attached)
        return {-1, ENODEV};
    check_ioctl_order(request);
    switch (request) {
        case kAttachVuq:
        case kSetVuqId:
            if (argument != 0)
                return {-1, EINVAL};
            vuq_attached = true;
            return {};
        case kStopMonitoring:
            monitoring = false;
            return {};
        case kStartMonitoring:
            monitoring = true;
            return {};
        case kAccumulateErrors:
        case kNotifyReset:
            return {};
        case kSecondaryId:
            if (argument == 0)
                return {-1, EFAULT};
            (void)read_user<u32>(argument);
            return {};
        case kMailbox: {
            if (argument == 0)
                return {-1, EFAULT};
            const auto sent = read_user<u64>(argument);
            const auto received = read_user<u64>(argument + 8);
            if (sent == 0 || received == 0)
                return {-1, EFAULT};
            const auto request_words = read_user<std::array<u32, 5>>(sent);
            std::array<u32, 5> reply{};
            if (request_words[0] == kIcuResetRequest) {
                if (monitoring && strict())
                    record(JournalCode::J1, "ICU reset while monitoring is on");
                icu_reset();
                reply[0] = kIcuResetReply;
                if (auto fault = fire(FaultKind::MailboxReply))
                    reply[0] = fault->value;
            } else {
                record(JournalCode::J1,
                       fmt::format("unknown mailbox request 0x{:x}", request_words[0]));
            }
            std::memcpy(reinterpret_cast<void*>(received), reply.data(), sizeof reply);
            return {};
        }
        case kAttachBuffer: {
            const int error = attach_buffer(argument);
            return {error == 0 ? 0 : -1, error};
        }
        case kDetachBuffer: {
            if (argument > std::numeric_limits<u32>::max() ||
                attachments.erase(static_cast<u32>(argument)) == 0)
                return {-1, EINVAL};
            attachment_generation += 1;
            return {};
        }
        case kDetachAll:
            attachments.clear();
            attachment_generation += 1;
            first_attached_after_detach_all.reset();
            detach_all_seen = true;
            return {};
        default:
            return {-1, ENOTTY};
    }
}

int Card::State::attach_buffer(u64 argument) {
    if (argument == 0)
        return EFAULT;
    const auto index = read_user<u32>(argument);
    const auto size = read_user<u32>(argument + 4);
    const auto address = read_user<u64>(argument + 8);
    if (address == 0)
        return EFAULT;
    if (size == 0 || address + size < address)
        return EINVAL;
    if (attachments.contains(index))
        return EBUSY;
    if (attachments.size() >= kMaxAttachments)
        return ENOSPC;
    if (!mapped(address, size))
        return EFAULT;
    if (strict() && registers[kHostAttachControl / 4] != 0x800)
        record(JournalCode::J8, fmt::format("host attach control 0x{:x} at the attach of {}",
                                            registers[kHostAttachControl / 4], index));
    attachments.emplace(index, Attachment{index, address, size});
    attachment_generation += 1;
    if (detach_all_seen && !first_attached_after_detach_all)
        first_attached_after_detach_all = index;
    return 0;
}

}  // namespace vuq::sim
