#pragma once

// Distinct word sequences of one tile, each with the address it was placed
// at: exchange plan rows, host phase programs, packet word blocks. Equal
// sequences are placed once; clear() keeps the storage for the next tile.

#include <optional>
#include <span>
#include <vector>

#include "vuq/runtime/error.hpp"
#include "vuq/support/flat_hash.hpp"
#include "vuq/support/try.hpp"
#include "vuq/support/types.hpp"

namespace vuq::runtime {

class PlacedWordBlocks {
  public:
    // The address of the equal sequence added before, if there is one.
    std::optional<u32> find(std::span<const u32> words) const { return find(words, hash(words)); }
    // The address of the equal sequence added before; else `place()`
    // (a Result<u32>) gives one and the sequence is added with it. A failure
    // of `place` or of the adding is returned.
    template <typename Place>
    auto find_or_add(std::span<const u32> words, Place&& place) -> decltype(place()) {
        const u64 words_hash = hash(words);
        if (const std::optional<u32> found = find(words, words_hash))
            return *found;
        auto address = place();
        if (address)
            VUQ_TRY(add(words, words_hash, *address));
        return address;
    }
    void clear();
    usize size() const { return blocks_.size(); }

  private:
    struct Block {
        usize first = 0;
        usize count = 0;
        u32 address = 0;
        // The block added before it with the same hash: index + 1, or 0.
        u32 same_hash = 0;
    };

    static u64 hash(std::span<const u32> words);
    std::optional<u32> find(std::span<const u32> words, u64 words_hash) const;
    // Fails when the blocks outgrow their 32-bit links.
    Result<void> add(std::span<const u32> words, u64 words_hash, u32 address);

    // The blocks' words, end to end.
    std::vector<u32> words_;
    std::vector<Block> blocks_;
    // The last block added with each hash: index + 1. Only looked up.
    FlatHashMap<u64, u32> by_hash_;
};

}  // namespace vuq::runtime
