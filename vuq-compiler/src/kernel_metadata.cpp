// The entries of planner metadata come from one table per kind of launch,
// sorted by key, which serves lookup, order and iteration alike. A value is
// written out when first read, into a store kept for the life of the process
// and never destroyed, so a text once handed out never moves or dies, even for
// a static object that reads metadata as the process ends.

#include <algorithm>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>

#include <fmt/compile.h>
#include <fmt/format.h>

#include "kernel_metadata_store.hpp"
#include "vuq/compiler/schedule.hpp"
#include "vuq/support/flat_hash.hpp"

namespace vuq::compiler {

// A schedule at the largest sizes holds millions of these, twice over.
static_assert(sizeof(KernelMetadata) <= 40);

using Buffer = fmt::memory_buffer;
using Numbers = KernelMetadata::GemmNumbers;

namespace {

using Entry = KernelMetadata::value_type;

// The texts written out so far, each once, by the row and packed numbers they
// were written from. A schedule of millions of launches shows a few thousand
// distinct numbers; a label is particular to its launch, but only profiling
// reads one, once per launch it profiles (some 228,000 texts, 35 MB with the
// index, for a profiled 3264 x 3264 GEMM).
struct Store {
    using WrittenFrom = std::pair<const void*, u64>;  // the row, its packed numbers
    std::mutex mutex;
    std::deque<Entry> entries;
    FlatHashMap<WrittenFrom, const Entry*> index;
};

// Never destroyed, and reachable to the end, so that no static object's
// destructor outlives it.
Store& store() {
    static Store* const store = new Store;
    return *store;
}

}  // namespace

KernelMetadataStoreSize kernel_metadata_store_size() {
    Store& store = vuq::compiler::store();
    const std::lock_guard lock(store.mutex);
    KernelMetadataStoreSize size{.texts = store.entries.size()};
    // A text longer than its inline space takes a block of its capacity and
    // the terminating NUL; the index takes a slot and about a byte of
    // bookkeeping for each of its buckets.
    const auto block = [inline_space = std::string().capacity()](const std::string& text) {
        return text.capacity() > inline_space ? text.capacity() + 1 : 0;
    };
    for (const Entry& entry : store.entries)
        size.bytes += sizeof(Entry) + block(entry.first) + block(entry.second);
    size.bytes += store.index.bucket_count() * (sizeof(decltype(store.index)::value_type) + 1);
    return size;
}

// `numbers` packs the numbers that the value is written from, all of them, so
// that two metadata of a kind have an entry's value alike exactly when it
// packs them alike. Each key has one row, but for the labels, whose texts
// differ between kinds: a row and its packed numbers name one text.
struct KernelMetadata::Row {
    std::string_view key;
    void (*write)(Buffer& value, const Numbers& numbers);
    u64 (*numbers)(const Numbers& numbers);

    // The row of an entry whose value is one of the numbers.
    template <auto number>
    static constexpr Row decimal(std::string_view key) {
        return {key,
                [](Buffer& value, const Numbers& numbers) {
                    fmt::format_to(std::back_inserter(value), FMT_COMPILE("{}"), numbers.*number);
                },
                [](const Numbers& numbers) { return u64{numbers.*number}; }};
    }

    // The entry of these numbers, written out on its first read.
    const Entry& entry(const Numbers& of) const {
        Store& store = vuq::compiler::store();
        const Store::WrittenFrom written_from(this, numbers(of));
        const std::lock_guard lock(store.mutex);
        if (const auto found = store.index.find(written_from); found != store.index.end())
            return *found->second;
        // An allocation that fails changes nothing: reserve has no effect then
        // (flat_hash.hpp), nor has a deque's emplace_back, and the insert after
        // the reserve allocates nothing.
        Buffer value;  // a label fits its inline space
        write(value, of);
        store.index.reserve(store.index.size() + 1);
        const Entry& stored =
            store.entries.emplace_back(key, std::string_view(value.data(), value.size()));
        store.index.emplace(written_from, &stored);
        return stored;
    }
};

std::span<const KernelMetadata::Row* const> KernelMetadata::rows() const {
    static constexpr Row block_dimension =
        Row::decimal<&Numbers::block_dimension>("block_dimension");
    static constexpr Row bytes = Row::decimal<&Numbers::bytes>("bytes");
    static constexpr Row inner_block = Row::decimal<&Numbers::inner_block>("inner_block");
    static constexpr Row inner_block_dimension =
        Row::decimal<&Numbers::inner_block_dimension>("inner_block_dimension");
    static constexpr Row output_block_column =
        Row::decimal<&Numbers::output_block_column>("output_block_column");
    static constexpr Row output_block_row =
        Row::decimal<&Numbers::output_block_row>("output_block_row");
    static constexpr Row output_bytes = Row::decimal<&Numbers::bytes>("output_bytes");
    static constexpr Row row_start = Row::decimal<&Numbers::row_start>("row_start");
    static constexpr Row rows = Row::decimal<&Numbers::rows>("rows");
    static constexpr Row wave = Row::decimal<&Numbers::wave>("wave");

    static constexpr Row expansion_label = {
        "label",
        [](Buffer& value, const Numbers&) {
            value.append(std::string_view("expand FP8 weights to FP16"));
        },
        [](const Numbers&) { return u64{0}; }};
    static constexpr Row multiply_label = {
        "label",
        [](Buffer& value, const Numbers& n) {
            fmt::format_to(std::back_inserter(value),
                           FMT_COMPILE("GEMM block ({}, {}) inner block {}"), n.output_block_row,
                           n.output_block_column, n.inner_block);
        },
        [](const Numbers& n) {
            return u64{n.output_block_row} | u64{n.output_block_column} << 16 |
                   u64{n.inner_block} << 32;
        }};
    static constexpr Row copy_label = {
        "label",
        [](Buffer& value, const Numbers& n) {
            fmt::format_to(std::back_inserter(value),
                           FMT_COMPILE("store GEMM block ({}, {}) rows {}..{}"), n.output_block_row,
                           n.output_block_column, n.row_offset, n.row_offset + n.rows);
        },
        [](const Numbers& n) {
            return u64{n.output_block_row} | u64{n.output_block_column} << 16 |
                   u64{n.row_offset} << 32 | u64{n.rows} << 48;
        }};

    static constexpr const Row* expansion[] = {&bytes, &inner_block, &expansion_label, &wave};
    static constexpr const Row* multiply[] = {
        &block_dimension,
        &inner_block,
        &inner_block_dimension,
        &multiply_label,
        &output_block_column,
        &output_block_row,
        &output_bytes,
        &row_start,
        &rows,
        &wave,
    };
    static constexpr const Row* copy[] = {
        &bytes, &copy_label, &output_block_column, &output_block_row, &row_start, &rows, &wave,
    };

    constexpr auto key = [](const Row* row) { return row->key; };
    static_assert(std::ranges::is_sorted(expansion, {}, key) &&
                  std::ranges::is_sorted(multiply, {}, key) &&
                  std::ranges::is_sorted(copy, {}, key));
    // By kind; metadata with a map has none.
    static constexpr std::span<const Row* const> kinds[] = {{}, expansion, multiply, copy};
    return kinds[static_cast<usize>(launch_)];
}

KernelMetadata::KernelMetadata(const Map& entries)
    : map_(entries.empty() ? nullptr : std::make_unique<Stored>(entries.begin(), entries.end())) {}

KernelMetadata::KernelMetadata(const KernelMetadata& other)
    : map_(other.map_ ? std::make_unique<Stored>(*other.map_) : nullptr),
      numbers_(other.numbers_),
      launch_(other.launch_) {}

KernelMetadata::const_iterator::reference KernelMetadata::const_iterator::operator*() const {
    if (row_ == last_row_)
        return *entry_;
    return (*row_)->entry(numbers_);
}

std::string_view KernelMetadata::const_iterator::key() const noexcept {
    if (row_ == last_row_)
        return entry_->first;
    return (*row_)->key;
}

KernelMetadata::const_iterator& KernelMetadata::const_iterator::operator++() {
    if (row_ != last_row_)
        ++row_;
    else
        ++entry_;
    return *this;
}

KernelMetadata::const_iterator KernelMetadata::begin() const {
    if (map_)
        return const_iterator(map_->begin(), map_->end());
    const std::span<const Row* const> rows = this->rows();
    return const_iterator(rows.data(), std::to_address(rows.end()), numbers_);
}

KernelMetadata::const_iterator KernelMetadata::end() const {
    if (map_)
        return const_iterator(map_->end(), map_->end());
    const std::span<const Row* const> rows = this->rows();
    return const_iterator(std::to_address(rows.end()), std::to_address(rows.end()), numbers_);
}

usize KernelMetadata::size() const {
    return map_ ? map_->size() : rows().size();
}

KernelMetadata::const_iterator KernelMetadata::find(std::string_view key) const {
    if (map_)
        return const_iterator(map_->find(key), map_->end());
    const std::span<const Row* const> rows = this->rows();
    const auto found = std::ranges::find(rows, key, [](const Row* row) { return row->key; });
    return found != rows.end()
               ? const_iterator(std::to_address(found), std::to_address(rows.end()), numbers_)
               : end();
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
    // Planner metadata of one kind: alike where each row's numbers are.
    if (!map_ && !other.map_ && launch_ == other.launch_) {
        return std::ranges::all_of(rows(), [&](const Row* row) {
            return row->numbers(numbers_) == row->numbers(other.numbers_);
        });
    }
    return size() == other.size() && std::equal(begin(), end(), other.begin());
}

}  // namespace vuq::compiler
