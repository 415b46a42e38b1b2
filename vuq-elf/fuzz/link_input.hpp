#pragma once

// The input of the linker fuzzer: the link options and one or two objects in
// one byte string, so that mutations reach the options as well as the files.
//
//   u32 image base
//   u8 length, entry symbol
//   u8 count, then per retained symbol: u8 length, name
//   u8 count, then per external: u8 length, name, u32 address
//   u32 length of the first object; the first object, then the second object
//   (a first length that reaches the end leaves one object)
//
// Numbers are little-endian. Input that ends early leaves the rest empty.

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "vuq/elf/link.hpp"
#include "vuq/support/le.hpp"

namespace vuq::elf::fuzz {

struct LinkInput {
    LinkOptions options;
    std::vector<std::vector<u8>> objects;
};

class InputReader {
  public:
    explicit InputReader(std::span<const u8> bytes) : bytes_(bytes) {}

    u8 byte() { return at_ < bytes_.size() ? bytes_[at_++] : 0; }
    u32 word() {
        if (bytes_.size() - at_ < 4) {
            at_ = bytes_.size();
            return 0;
        }
        const u32 value = load_le32(bytes_, at_);
        at_ += 4;
        return value;
    }
    std::span<const u8> take(usize length) {
        const usize n = std::min(length, bytes_.size() - at_);
        const auto out = bytes_.subspan(at_, n);
        at_ += n;
        return out;
    }
    std::string text() {
        const auto b = take(byte());
        return std::string(b.begin(), b.end());
    }
    std::span<const u8> rest() { return take(bytes_.size() - at_); }

  private:
    std::span<const u8> bytes_;
    usize at_ = 0;
};

inline LinkInput decode_link_input(std::span<const u8> bytes) {
    InputReader in(bytes);
    LinkInput input;
    input.options.image_base = in.word();
    input.options.entry_symbol = in.text();
    for (u8 n = in.byte(); n > 0; --n)
        input.options.retained_symbols.push_back(in.text());
    for (u8 n = in.byte(); n > 0; --n) {
        std::string name = in.text();
        input.options.externals.insert_or_assign(std::move(name), in.word());
    }
    const u32 first = in.word();
    const auto a = in.take(first);
    input.objects.emplace_back(a.begin(), a.end());
    const auto b = in.rest();
    if (!b.empty())
        input.objects.emplace_back(b.begin(), b.end());
    return input;
}

// The inverse of `decode_link_input` for names of at most 255 bytes and
// counts of at most 255, as the seed writer needs it.
inline std::vector<u8> encode_link_input(const LinkInput& input) {
    std::vector<u8> out;
    auto word = [&](u32 v) {
        for (int i = 0; i < 4; ++i)
            out.push_back(static_cast<u8>(v >> (8 * i)));
    };
    auto text = [&](const std::string& s) {
        out.push_back(static_cast<u8>(s.size()));
        out.insert(out.end(), s.begin(), s.end());
    };
    word(input.options.image_base);
    text(input.options.entry_symbol);
    out.push_back(static_cast<u8>(input.options.retained_symbols.size()));
    for (const std::string& s : input.options.retained_symbols)
        text(s);
    out.push_back(static_cast<u8>(input.options.externals.size()));
    for (const auto& [name, address] : input.options.externals) {
        text(name);
        word(address);
    }
    word(static_cast<u32>(input.objects.at(0).size()));
    for (const auto& object : input.objects)
        out.insert(out.end(), object.begin(), object.end());
    return out;
}

}  // namespace vuq::elf::fuzz
