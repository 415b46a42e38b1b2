// The entries of planner metadata come from one table per kind of launch,
// sorted by key, which serves lookup, order and iteration alike. An entry is
// written out when read, into a store kept for the life of the process, so a
// text once handed out never moves or dies.

#include <algorithm>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>

#include <fmt/compile.h>
#include <fmt/format.h>

#include "vuq/compiler/schedule.hpp"
#include "vuq/support/flat_hash.hpp"

namespace vuq::compiler {

// A schedule at the largest sizes holds millions of these, twice over.
static_assert(sizeof(KernelMetadata) <= 40);

using Buffer = fmt::memory_buffer;
using Numbers = KernelMetadata::GemmNumbers;

struct KernelMetadata::Row {
    std::string_view key;
    void (*write)(Buffer& value, const Numbers& numbers);
};

namespace {

using Entry = KernelMetadata::value_type;

// The value of an entry that is one of the numbers.
template <auto number>
void decimal(Buffer& value, const Numbers& numbers) {
    fmt::format_to(std::back_inserter(value), FMT_COMPILE("{}"), numbers.*number);
}

// Hashes and compares stored entries and the (key, value) texts looked up. A
// value's hash is enough: few keys share a value.
struct ByTexts {
    using is_transparent = void;
    using Texts = std::pair<std::string_view, std::string_view>;
    static Texts texts(Texts texts) { return texts; }
    static Texts texts(const Entry* entry) { return {entry->first, entry->second}; }
    usize operator()(const auto& entry) const {
        return std::hash<std::string_view>()(texts(entry).second);
    }
    bool operator()(const auto& a, const auto& b) const { return texts(a) == texts(b); }
};

// The entry of that key and value, made on its first read. A schedule of
// millions of launches shows a few thousand distinct numbers; a label is
// particular to its launch, but only profiling reads one, once per launch it
// profiles (some 230,000 labels, 30 MB, for a profiled 3264 x 3264 GEMM).
const Entry& stored_entry(std::string_view key, std::string_view value) {
    static std::mutex mutex;
    static std::deque<Entry> entries;
    static boost::unordered_flat_set<const Entry*, ByTexts, ByTexts> index;
    const std::lock_guard lock(mutex);
    if (const auto found = index.find(ByTexts::Texts(key, value)); found != index.end())
        return **found;
    // An allocation that fails changes nothing: reserve has no effect then
    // (flat_hash.hpp), nor has a deque's emplace_back, and the insert after
    // the reserve allocates nothing.
    index.reserve(index.size() + 1);
    const Entry& entry = entries.emplace_back(key, value);
    index.insert(&entry);
    return entry;
}

}  // namespace

std::span<const KernelMetadata::Row> KernelMetadata::rows() const {
    static constexpr Row expansion[] = {
        {"bytes", decimal<&Numbers::bytes>},
        {"inner_block", decimal<&Numbers::inner_block>},
        {"label",
         [](Buffer& value, const Numbers&) {
             value.append(std::string_view("expand FP8 weights to FP16"));
         }},
        {"wave", decimal<&Numbers::wave>},
    };

    static constexpr Row multiply[] = {
        {"block_dimension", decimal<&Numbers::block_dimension>},
        {"inner_block", decimal<&Numbers::inner_block>},
        {"inner_block_dimension", decimal<&Numbers::inner_block_dimension>},
        {"label",
         [](Buffer& value, const Numbers& n) {
             fmt::format_to(std::back_inserter(value),
                            FMT_COMPILE("GEMM block ({}, {}) inner block {}"), n.output_block_row,
                            n.output_block_column, n.inner_block);
         }},
        {"output_block_column", decimal<&Numbers::output_block_column>},
        {"output_block_row", decimal<&Numbers::output_block_row>},
        {"output_bytes", decimal<&Numbers::bytes>},
        {"row_start", decimal<&Numbers::row_start>},
        {"rows", decimal<&Numbers::rows>},
        {"wave", decimal<&Numbers::wave>},
    };

    static constexpr Row copy[] = {
        {"bytes", decimal<&Numbers::bytes>},
        {"label",
         [](Buffer& value, const Numbers& n) {
             fmt::format_to(
                 std::back_inserter(value), FMT_COMPILE("store GEMM block ({}, {}) rows {}..{}"),
                 n.output_block_row, n.output_block_column, n.row_offset, n.row_offset + n.rows);
         }},
        {"output_block_column", decimal<&Numbers::output_block_column>},
        {"output_block_row", decimal<&Numbers::output_block_row>},
        {"row_start", decimal<&Numbers::row_start>},
        {"rows", decimal<&Numbers::rows>},
        {"wave", decimal<&Numbers::wave>},
    };

    static_assert(std::ranges::is_sorted(expansion, {}, &Row::key) &&
                  std::ranges::is_sorted(multiply, {}, &Row::key) &&
                  std::ranges::is_sorted(copy, {}, &Row::key));
    // By kind; metadata with a map has none.
    static constexpr std::span<const Row> kinds[] = {{}, expansion, multiply, copy};
    return kinds[static_cast<usize>(launch_)];
}

KernelMetadata::KernelMetadata(const Map& entries)
    : map_(entries.empty() ? nullptr : std::make_unique<Stored>(entries.begin(), entries.end())) {}

KernelMetadata::KernelMetadata(const KernelMetadata& other)
    : map_(other.map_ ? std::make_unique<Stored>(*other.map_) : nullptr),
      numbers_(other.numbers_),
      launch_(other.launch_) {}

KernelMetadata::const_iterator::reference KernelMetadata::const_iterator::operator*() const {
    if (row_ == nullptr)
        return *entry_;
    Buffer value;  // a label fits its inline space
    row_->write(value, numbers_);
    return stored_entry(row_->key, std::string_view(value.data(), value.size()));
}

KernelMetadata::const_iterator& KernelMetadata::const_iterator::operator++() {
    if (row_ != nullptr)
        ++row_;
    else
        ++entry_;
    return *this;
}

KernelMetadata::const_iterator KernelMetadata::begin() const {
    return map_ ? const_iterator(map_->begin()) : const_iterator(rows().data(), numbers_);
}

KernelMetadata::const_iterator KernelMetadata::end() const {
    return map_ ? const_iterator(map_->end())
                : const_iterator(std::to_address(rows().end()), numbers_);
}

usize KernelMetadata::size() const {
    return map_ ? map_->size() : rows().size();
}

KernelMetadata::const_iterator KernelMetadata::find(std::string_view key) const {
    if (map_)
        return const_iterator(map_->find(key));
    const std::span<const Row> rows = this->rows();
    const auto found = std::ranges::find(rows, key, &Row::key);
    return found != rows.end() ? const_iterator(&*found, numbers_) : end();
}

const std::string& KernelMetadata::at(std::string_view key) const {
    const const_iterator found = find(key);
    if (found == end())
        throw std::out_of_range("kernel metadata has no such key");
    return found->second;
}

std::string& KernelMetadata::operator[](std::string_view key) {
    if (!map_) {
        map_ = std::make_unique<Stored>(begin(), end());
        launch_ = {};
    }
    return map_->try_emplace(std::string(key)).first->second;
}

bool KernelMetadata::operator==(const KernelMetadata& other) const {
    if (!map_ && !other.map_)
        return launch_ == other.launch_ && numbers_ == other.numbers_;
    return size() == other.size() && std::equal(begin(), end(), other.begin());
}

}  // namespace vuq::compiler
