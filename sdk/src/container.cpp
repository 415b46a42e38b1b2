/*
 * Serializes a Container into the .gp byte layout and parses it back. write_container always emits
 * a count of 3 and the records TRGT, OBJ\0 and META in that order after the magic. read_container
 * walks as many records as the count says, keeps the last record of each known tag and skips
 * unknown tags. It fails unless both TRGT and OBJ\0 were seen.
 */
#include "container.hpp"

#include <array>
#include <cstring>

#include "util.hpp"

namespace qub {

namespace {

constexpr std::array<std::uint8_t, 8> magic{'Q', 'U', 'B', 'G', 'P', 0, 1, 0};

// The tag parameter has 5 characters because the literal carries a terminator; only the first 4
// are written, so "OBJ\0" writes O, B, J and a 0 byte.
void put_record(std::vector<std::uint8_t>& out, const char (&tag)[5], const std::uint8_t* data,
                std::size_t size) {
    out.insert(out.end(), tag, tag + 4);
    put32(out, static_cast<std::uint32_t>(size));
    out.insert(out.end(), data, data + size);
}

}  // namespace

std::vector<std::uint8_t> write_container(const Container& c) {
    std::vector<std::uint8_t> out(magic.begin(), magic.end());
    put32(out, 3);
    put_record(out, "TRGT", reinterpret_cast<const std::uint8_t*>(c.target.data()),
               c.target.size());
    put_record(out, "OBJ\0", c.object.data(), c.object.size());
    put_record(out, "META", reinterpret_cast<const std::uint8_t*>(c.metadata.data()),
               c.metadata.size());
    return out;
}

std::expected<Container, std::string> read_container(const std::vector<std::uint8_t>& bytes) {
    // Twelve bytes cover the 8-byte magic plus the 32-bit record count.
    if (bytes.size() < 12 || !std::equal(magic.begin(), magic.end(), bytes.begin())) {
        return std::unexpected("not a .gp container");
    }
    const std::uint32_t count = get32(bytes, 8);
    Container c;
    bool has_target = false, has_object = false;
    std::size_t at = 12;
    for (std::uint32_t i = 0; i < count; ++i) {
        // at never exceeds bytes.size(), so the difference is the bytes remaining; each record
        // needs 8 for its tag and length.
        if (bytes.size() - at < 8)
            return std::unexpected("truncated .gp container");
        const std::string tag(reinterpret_cast<const char*>(&bytes[at]), 4);
        const std::uint32_t size = get32(bytes, at + 4);
        at += 8;
        if (bytes.size() - at < size)
            return std::unexpected("truncated .gp container");
        const auto begin = bytes.begin() + static_cast<std::ptrdiff_t>(at);
        const auto end = begin + size;
        if (tag == "TRGT") {
            c.target.assign(begin, end);
            has_target = true;
        } else if (tag == std::string("OBJ\0", 4)) {
            c.object.assign(begin, end);
            has_object = true;
        } else if (tag == "META") {
            // META is optional; without it metadata stays empty.
            c.metadata.assign(begin, end);
        }
        // Unknown tags are stepped over by their length as well.
        at += size;
    }
    if (!has_target || !has_object)
        return std::unexpected("incomplete .gp container");
    return c;
}

}  // namespace qub
