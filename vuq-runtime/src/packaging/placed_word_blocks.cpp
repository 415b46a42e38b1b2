#include "vuq/runtime/packaging/placed_word_blocks.hpp"

#include <algorithm>

namespace vuq::runtime {

// Two words at a time through one 64 x 64 -> 128-bit multiply, whose halves
// are folded together; the table mixes the result once more.
u64 PlacedWordBlocks::hash(std::span<const u32> words) {
    const auto mix = [](u64 h, u64 value) {
        const u128 product = u128{h ^ value ^ 0xA076'1D64'78BD'642F} * 0x9E37'79B9'7F4A'7C15;
        return static_cast<u64>(product) ^ static_cast<u64>(product >> 64);
    };
    u64 h = words.size();
    usize i = 0;
    for (; i + 1 < words.size(); i += 2)
        h = mix(h, u64{words[i]} | u64{words[i + 1]} << 32);
    if (i < words.size())
        h = mix(h, words[i]);
    return h;
}

std::optional<u32> PlacedWordBlocks::find(std::span<const u32> words, u64 words_hash) const {
    const auto found = by_hash_.find(words_hash);
    if (found == by_hash_.end())
        return std::nullopt;
    for (u32 entry = found->second; entry != 0; entry = blocks_[entry - 1].same_hash) {
        const Block& block = blocks_[entry - 1];
        if (std::ranges::equal(words, std::span(words_).subspan(block.first, block.count)))
            return block.address;
    }
    return std::nullopt;
}

// In this order an allocation that fails leaves only what no lookup sees: a
// hash without blocks, or words after the last block.
Result<void> PlacedWordBlocks::add(std::span<const u32> words, u64 words_hash, u32 address) {
    VUQ_TRY_ASSIGN(const u32 link, narrow<u32>(blocks_.size() + 1));
    u32& last = by_hash_[words_hash];
    const usize first = words_.size();
    words_.insert(words_.end(), words.begin(), words.end());
    blocks_.push_back({first, words.size(), address, last});
    last = link;
    return {};
}

void PlacedWordBlocks::clear() {
    words_.clear();
    blocks_.clear();
    by_hash_.clear();
}

}  // namespace vuq::runtime
