// Host memory as the tile engine's host exchange reaches it: a host offset
// names attachment offset >> 12 at byte offset & 0xFFF. The card touches only
// live attachments, inside their bounds and inside one page; anything else is
// refused (the packet is dropped and journalled), so no stray access into
// process memory can come from the card.

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "card_state.hpp"
#include "vuq/support/le.hpp"

namespace vuq::sim {
namespace {

constexpr u64 kPageBytes = 4096;

class AttachmentMemory final : public HostMemory {
  public:
    explicit AttachmentMemory(Card::State& state) : state_(state) {}

    bool read(u64 offset, std::span<u8> bytes) override {
        u8* source = reach(offset, bytes.size(), "read");
        if (source == nullptr)
            return false;
        if (state_.strict() && !state_.serving_host)
            state_.record(JournalCode::J6,
                          fmt::format("host offset 0x{:x} read before the first call", offset));
        std::memcpy(bytes.data(), source, bytes.size());
        state_.fire_each(
            [&](const Fault& fault) {
                return fault.kind == FaultKind::H2dFlip && fault.address >= offset &&
                       fault.address + 4 <= offset + bytes.size();
            },
            [&](const Fault& fault) {
                const usize at = fault.address - offset;
                store_le32(bytes, at, load_le32(bytes, at) ^ fault.mask);
            });
        return true;
    }

    bool write(u64 offset, u32 word, u32 tile, u32 source_address) override {
        if (!state_.faults.empty()) {
            // Every payload word of the tile is lost, not only the first.
            if (state_.armed(FaultKind::D2hDrop, [&](const Fault& f) { return f.tile == tile; }))
                return true;
            if (auto fault = state_.fire(FaultKind::D2hFlip, [&](const Fault& f) {
                    return f.tile == tile && f.address == source_address;
                }))
                word ^= fault->mask;
        }
        // Payload words come in runs into one page: the page of the last
        // write is kept until the attachment table changes.
        const u64 index = offset / kPageBytes;
        const u64 in_page = offset % kPageBytes;
        u8* target = nullptr;
        if (last_write_.base != nullptr && last_write_.generation == state_.attachment_generation &&
            last_write_.index == index && in_page + 4 <= last_write_.size) {
            target = last_write_.base + in_page;
        } else {
            target = reach(offset, 4, "write");
            if (target == nullptr)
                return false;
            const Attachment& attachment = state_.attachments.at(static_cast<u32>(index));
            last_write_ = {state_.attachment_generation, index,
                           reinterpret_cast<u8*>(attachment.address),
                           std::min<u64>(attachment.size, kPageBytes)};
        }
        std::array<u8, 4> bytes{};
        store_le32(bytes, 0, word);
        std::memcpy(target, bytes.data(), bytes.size());
        return true;
    }

  private:
    u8* reach(u64 offset, u64 length, std::string_view what) {
        const u64 in_page = offset % kPageBytes;
        if (in_page + length > kPageBytes) {
            state_.record(
                JournalCode::J6,
                fmt::format("host {} of {} bytes at 0x{:x} crosses a page", what, length, offset));
            return nullptr;
        }
        const u64 index = offset / kPageBytes;
        u8* bytes = index <= std::numeric_limits<u32>::max()
                        ? state_.host_bytes(static_cast<u32>(index), in_page, length)
                        : nullptr;
        if (bytes == nullptr)
            state_.record(JournalCode::J6,
                          fmt::format("host {} of {} bytes at 0x{:x} outside an attachment", what,
                                      length, offset));
        return bytes;
    }

    struct Page {
        u64 generation = 0;
        u64 index = 0;
        u8* base = nullptr;
        u64 size = 0;
    };

    Card::State& state_;
    Page last_write_;
};

}  // namespace

u8* Card::State::host_bytes(u32 index, u64 offset, u64 length) {
    const auto found = attachments.find(index);
    if (found == attachments.end() || offset > found->second.size ||
        length > found->second.size - offset)
        return nullptr;
    return reinterpret_cast<u8*>(found->second.address) + offset;
}

std::unique_ptr<HostMemory> make_host_memory(Card::State& state) {
    return std::make_unique<AttachmentMemory>(state);
}

}  // namespace vuq::sim
