#pragma once

// Tile SRAM made on first write, in 4 KiB pages. Unwritten memory reads as the
// fill word, so 1472 tiles of 624 KiB cost only what their programs touch.

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#include "vuq/sim/engine.hpp"

namespace vuq::sim::detail {

inline constexpr u32 kPageBytes = 4096;
inline constexpr u32 kPageWords = kPageBytes / 4;
inline constexpr u32 kPageCount = (kSramEnd - kSramBegin) / kPageBytes;

// Whether [address, address + bytes) lies inside SRAM.
constexpr bool in_sram(u64 address, u64 bytes) {
    return address >= kSramBegin && address + bytes <= kSramEnd && address + bytes >= address;
}

class Sram {
  public:
    void reset(u32 fill) {
        fill_ = fill;
        for (auto& page : pages_)
            page.reset();
    }

    u32 fill() const { return fill_; }

    // `address` is aligned and inside SRAM.
    u32 load(u32 address) const {
        const u32 offset = address - kSramBegin;
        const u32* page = pages_[offset / kPageBytes].get();
        return page != nullptr ? page[(offset % kPageBytes) / 4] : fill_;
    }

    void store(u32 address, u32 value) {
        const u32 offset = address - kSramBegin;
        page(offset / kPageBytes)[(offset % kPageBytes) / 4] = value;
    }

    // Word ranges; `address` aligned, the whole range inside SRAM.
    void read_words(u32 address, u32* out, u32 count) const {
        while (count > 0) {
            const u32 offset = address - kSramBegin;
            const u32 index = (offset % kPageBytes) / 4;
            const u32 n = std::min(count, kPageWords - index);
            const u32* page = pages_[offset / kPageBytes].get();
            if (page != nullptr) {
                std::memcpy(out, page + index, n * 4);
            } else {
                std::fill_n(out, n, fill_);
            }
            out += n;
            address += n * 4;
            count -= n;
        }
    }

    void write_words(u32 address, const u32* in, u32 count) {
        while (count > 0) {
            const u32 offset = address - kSramBegin;
            const u32 index = (offset % kPageBytes) / 4;
            const u32 n = std::min(count, kPageWords - index);
            std::memcpy(page(offset / kPageBytes) + index, in, n * 4);
            in += n;
            address += n * 4;
            count -= n;
        }
    }

    // Byte ranges inside SRAM, any alignment.
    void read_bytes(u32 address, u8* out, u32 count) const {
        while (count > 0) {
            const u32 offset = address - kSramBegin;
            const u32 within = offset % kPageBytes;
            const u32 n = std::min(count, kPageBytes - within);
            const u32* page = pages_[offset / kPageBytes].get();
            if (page != nullptr) {
                std::memcpy(out, reinterpret_cast<const u8*>(page) + within, n);
            } else if (within % 4 == 0 && n % 4 == 0) {
                for (u32 i = 0; i < n; i += 4)
                    std::memcpy(out + i, &fill_, 4);
            } else {
                for (u32 i = 0; i < n; ++i)
                    out[i] = static_cast<u8>(fill_ >> (8 * ((within + i) % 4)));
            }
            out += n;
            address += n;
            count -= n;
        }
    }

    void write_bytes(u32 address, const u8* in, u32 count) {
        while (count > 0) {
            const u32 offset = address - kSramBegin;
            const u32 within = offset % kPageBytes;
            const u32 n = std::min(count, kPageBytes - within);
            std::memcpy(reinterpret_cast<u8*>(page(offset / kPageBytes)) + within, in, n);
            in += n;
            address += n;
            count -= n;
        }
    }

    usize pages_in_use() const {
        return static_cast<usize>(std::count_if(pages_.begin(), pages_.end(),
                                                [](const auto& p) { return p != nullptr; }));
    }

  private:
    u32* page(u32 index) {
        auto& slot = pages_[index];
        if (slot == nullptr) {
            slot = std::make_unique_for_overwrite<u32[]>(kPageWords);
            std::fill_n(slot.get(), kPageWords, fill_);
        }
        return slot.get();
    }

    u32 fill_ = kPoisonFill;
    std::array<std::unique_ptr<u32[]>, kPageCount> pages_;
};

}  // namespace vuq::sim::detail
