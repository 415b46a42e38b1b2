// Relocations of tile objects. Each type is either a whole little-endian field
// (byte, halfword, word, doubleword) or a bit field inside an existing 32-bit
// instruction word whose other bits stay as the object had them. Branch and
// call targets are word addresses (value >> 2); the base-relative halfwords
// count from the image's first byte. Every check precedes the single store.

#include "vuq/elf/relocation.hpp"

#include <fmt/format.h>

#include <array>

#include "vuq/support/le.hpp"
#include "vuq/support/try.hpp"

namespace vuq::elf {

namespace {

ElfError unrepresentable(u32 type, u64 quantity) {
    return ElfError::link(
        fmt::format("unrepresentable relocation type {} value 0x{:x}", type, quantity));
}

ElfError outside() {
    return ElfError::link("relocation outside section");
}

bool fits(std::span<u8> section, u64 offset, u64 length) {
    return offset <= section.size() && length <= section.size() - offset;
}

Result<void> write(std::span<u8> section, u64 offset, std::span<const u8> bytes) {
    if (!fits(section, offset, bytes.size()))
        return std::unexpected(outside());
    std::copy(bytes.begin(), bytes.end(), section.begin() + static_cast<std::ptrdiff_t>(offset));
    return {};
}

Result<u32> read_u32(std::span<u8> section, u64 offset) {
    if (!fits(section, offset, 4))
        return std::unexpected(outside());
    return load_le32(section, offset);
}

Result<void> write_u16(std::span<u8> section, u64 offset, u64 v) {
    std::array<u8, 2> b{};
    store_le16(b, 0, static_cast<u16>(v));
    return write(section, offset, b);
}

Result<void> write_u32(std::span<u8> section, u64 offset, u64 v) {
    std::array<u8, 4> b{};
    store_le32(b, 0, static_cast<u32>(v));
    return write(section, offset, b);
}

Result<void> write_u64(std::span<u8> section, u64 offset, u64 v) {
    std::array<u8, 8> b{};
    store_le64(b, 0, v);
    return write(section, offset, b);
}

// Replaces the bits of `mask` in the word at `offset` with `field`.
Result<void> merge_u32(std::span<u8> section, u64 offset, u32 mask, u32 field) {
    VUQ_TRY_ASSIGN(const u32 word, read_u32(section, offset));
    return write_u32(section, offset, (word & ~mask) | (field & mask));
}

constexpr u32 low_bits(u32 n) {
    return (u32{1} << n) - 1;
}

// Types 3 and 17: the value itself in the low n bits.
Result<void> direct_field(std::span<u8> section, u64 offset, u32 type, u64 v, u32 n) {
    if (v >= (u64{1} << n))
        return std::unexpected(unrepresentable(type, v));
    return merge_u32(section, offset, low_bits(n), static_cast<u32>(v));
}

// Types 7 and 8: a word address (value >> 2) in the low n bits.
Result<void> word_address_field(std::span<u8> section, u64 offset, u32 type, u64 v, u32 n) {
    if (v % 4 != 0)
        return std::unexpected(unrepresentable(type, v));
    if ((v >> 2) >= (u64{1} << n))
        return std::unexpected(unrepresentable(type, v >> 2));
    return merge_u32(section, offset, low_bits(n), static_cast<u32>(v >> 2));
}

// Types 14 to 16: the value in units of 2^shift bytes as a halfword.
Result<void> scaled_halfword(std::span<u8> section, u64 offset, u32 type, u64 v, u32 shift) {
    if (v % (u64{1} << shift) != 0)
        return std::unexpected(unrepresentable(type, v));
    if ((v >> shift) > 0xFFFF)
        return std::unexpected(unrepresentable(type, v >> shift));
    return write_u16(section, offset, v >> shift);
}

// Type 6: the word distance from the image base as a halfword.
Result<void> base_relative_halfword(std::span<u8> section, u64 offset, u64 v, u32 base) {
    if (v < base)
        return std::unexpected(unrepresentable(6, v));
    const u64 distance = v - base;
    if (distance % 4 != 0)
        return std::unexpected(unrepresentable(6, distance));
    if ((distance >> 2) > 0xFFFF)
        return std::unexpected(unrepresentable(6, distance >> 2));
    return write_u16(section, offset, distance >> 2);
}

// Type 9: the 16-bit word distance from the image base, split into word bits
// 0..11 and 16..19.
Result<void> split_base_relative(std::span<u8> section, u64 offset, u64 v, u32 base) {
    if (v % 4 != 0 || v < base)
        return std::unexpected(unrepresentable(9, v));
    const u64 w = (v - base) >> 2;
    if (w > 0xFFFF)
        return std::unexpected(unrepresentable(9, w));
    const u32 field = static_cast<u32>((w & 0xF000) << 4 | (w & 0xFFF));
    return merge_u32(section, offset, 0b1111'0000'1111'1111'1111, field);
}

}  // namespace

Result<void> apply_relocation(std::span<u8> section, u64 offset, u32 relocation, u64 value,
                              u32 image_base) {
    const u64 v = value;
    switch (relocation) {
        case 0:
            return {};
        case 1: {
            if (v > 0xFF || offset >= section.size()) {
                return std::unexpected(unrepresentable(relocation, v));
            }
            section[offset] = static_cast<u8>(v);
            return {};
        }
        case 2:
            if (v > 0xFFFF)
                return std::unexpected(unrepresentable(relocation, v));
            return write_u16(section, offset, v);
        case 3:
            return direct_field(section, offset, relocation, v, 20);
        case 4:
            if (v > 0xFFFF'FFFF)
                return std::unexpected(unrepresentable(relocation, v));
            return write_u32(section, offset, v);
        case 5:
            return write_u64(section, offset, v);
        case 6:
            return base_relative_halfword(section, offset, v, image_base);
        case 7:
            return word_address_field(section, offset, relocation, v, 18);
        case 8:
            return word_address_field(section, offset, relocation, v, 19);
        case 9:
            return split_base_relative(section, offset, v, image_base);
        case 14:
            return scaled_halfword(section, offset, relocation, v, 3);
        case 15:
            return scaled_halfword(section, offset, relocation, v, 4);
        case 16:
            return scaled_halfword(section, offset, relocation, v, 5);
        case 17:
            return direct_field(section, offset, relocation, v, 21);
        default:
            break;
    }
    return std::unexpected(
        ElfError::link(fmt::format("unknown Kestrine relocation {}", relocation)));
}

}  // namespace vuq::elf
