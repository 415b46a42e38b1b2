#pragma once

// Tile SRAM made on first write, in 4 KiB pages. Each tile reserves its 624 KiB
// as one anonymous mapping at its first write, and a page is filled when it is
// first written; unwritten memory reads as the fill word, so 1472 tiles cost
// only the pages their programs touch.

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <new>

#include <sys/mman.h>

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
    Sram() = default;
    ~Sram() { release(); }
    Sram(const Sram&) = delete;
    Sram& operator=(const Sram&) = delete;
    Sram(Sram&&) = delete;
    Sram& operator=(Sram&&) = delete;

    void reset(u32 fill) {
        release();
        fill_ = fill;
    }

    u32 fill() const { return fill_; }

    // `address` is aligned and inside SRAM.
    u32 load(u32 address) const {
        const u32 offset = address - kSramBegin;
        return present_[offset / kPageBytes] ? base_[offset / 4] : fill_;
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
            if (present_[offset / kPageBytes]) {
                std::memcpy(out, base_ + offset / 4, n * 4);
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
            if (present_[offset / kPageBytes]) {
                std::memcpy(out, reinterpret_cast<const u8*>(base_) + offset, n);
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
        return static_cast<usize>(std::count(present_.begin(), present_.end(), true));
    }

  private:
    static constexpr usize kBytes = kSramEnd - kSramBegin;

    u32* page(u32 index) {
        if (base_ == nullptr) {
            void* p = ::mmap(nullptr, kBytes, PROT_READ | PROT_WRITE,
                             MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
            if (p == MAP_FAILED)
                throw std::bad_alloc();
            base_ = static_cast<u32*>(p);
        }
        u32* words = base_ + usize{index} * kPageWords;
        if (!present_[index] && !populated_[index / kGranulePages]) {
            // Fault in the page's whole granule with one call: first touches
            // one page at a time cost far more.
            populated_[index / kGranulePages] = true;
            const usize first = index / kGranulePages * kGranulePages;
            const usize pages = std::min<usize>(kGranulePages, kPageCount - first);
#ifdef MADV_POPULATE_WRITE
            ::madvise(base_ + first * kPageWords, pages * kPageBytes, MADV_POPULATE_WRITE);
#endif
        }
        if (!present_[index]) {
            // A fresh mapping reads as zero.
            if (fill_ != 0)
                std::fill_n(words, kPageWords, fill_);
            present_[index] = true;
        }
        return words;
    }

    void release() {
        if (base_ != nullptr)
            ::munmap(base_, kBytes);
        base_ = nullptr;
        present_ = {};
        populated_ = {};
    }

    static constexpr u32 kGranulePages = 16;

    u32 fill_ = kPoisonFill;
    u32* base_ = nullptr;
    std::array<bool, kPageCount> present_{};
    std::array<bool, (kPageCount + kGranulePages - 1) / kGranulePages> populated_{};
};

}  // namespace vuq::sim::detail
