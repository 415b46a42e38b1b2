#include "vuq/runtime/packaging/placed_word_blocks.hpp"

#include <algorithm>

#include <absl/hash/hash.h>
#include <absl/types/span.h>

namespace vuq::runtime {

u64 PlacedWordBlocks::hash(std::span<const u32> words) {
    return absl::Hash<absl::Span<const u32>>{}(absl::MakeConstSpan(words.data(), words.size()));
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

void PlacedWordBlocks::add(std::span<const u32> words, u64 words_hash, u32 address) {
    u32& last = by_hash_[words_hash];
    blocks_.push_back({words_.size(), words.size(), address, last});
    last = static_cast<u32>(blocks_.size());
    words_.insert(words_.end(), words.begin(), words.end());
}

void PlacedWordBlocks::clear() {
    words_.clear();
    blocks_.clear();
    by_hash_.clear();
}

}  // namespace vuq::runtime
