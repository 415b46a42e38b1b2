// Kernel metadata of the GEMM planner's kinds is a handful of numbers; its
// texts are written out as they are read. A number's text is shared by the
// whole process, a label is kept by the metadata that wrote it, so a text once
// handed out lives at least as long as the metadata it was read from.

#include <algorithm>
#include <array>
#include <cassert>
#include <iterator>
#include <mutex>
#include <span>
#include <stdexcept>

#include <fmt/format.h>

#include "vuq/compiler/schedule.hpp"

namespace vuq::compiler {

// A schedule at the largest sizes holds millions of these, twice over.
static_assert(sizeof(KernelMetadata) <= 40);

namespace {

using GemmExpansion = KernelMetadata::GemmExpansion;
using GemmMultiply = KernelMetadata::GemmMultiply;
using GemmCopy = KernelMetadata::GemmCopy;

// The keys of the planner's kinds, in increasing order.
enum class Key : u8 {
    block_dimension,
    bytes,
    inner_block,
    inner_block_dimension,
    label,
    output_block_column,
    output_block_row,
    output_bytes,
    row_start,
    rows,
    wave,
};

constexpr std::array<std::string_view, 11> key_names = {
    "block_dimension",
    "bytes",
    "inner_block",
    "inner_block_dimension",
    "label",
    "output_block_column",
    "output_block_row",
    "output_bytes",
    "row_start",
    "rows",
    "wave",
};
static_assert(std::ranges::is_sorted(key_names));

std::string_view name_of(Key key) {
    return key_names[static_cast<usize>(key)];
}

// Made on first read, so that a failed allocation reaches the reader as
// std::bad_alloc instead of failing the program before it starts.
const std::string& text_of(Key key) {
    static const std::array<std::string, key_names.size()> texts = [] {
        std::array<std::string, key_names.size()> made;
        std::ranges::copy(key_names, made.begin());
        return made;
    }();
    return texts[static_cast<usize>(key)];
}

constexpr std::array expansion_keys = {Key::bytes, Key::inner_block, Key::label, Key::wave};
constexpr std::array multiply_keys = {
    Key::block_dimension,
    Key::inner_block,
    Key::inner_block_dimension,
    Key::label,
    Key::output_block_column,
    Key::output_block_row,
    Key::output_bytes,
    Key::row_start,
    Key::rows,
    Key::wave,
};
constexpr std::array copy_keys = {
    Key::bytes, Key::label, Key::output_block_column, Key::output_block_row, Key::row_start,
    Key::rows,  Key::wave};
static_assert(std::ranges::is_sorted(expansion_keys) && std::ranges::is_sorted(multiply_keys) &&
              std::ranges::is_sorted(copy_keys));

std::span<const Key> keys_of(const GemmExpansion&) {
    return expansion_keys;
}
std::span<const Key> keys_of(const GemmMultiply&) {
    return multiply_keys;
}
std::span<const Key> keys_of(const GemmCopy&) {
    return copy_keys;
}

// The number shown by an entry other than the label.
u64 number(const GemmExpansion& entries, Key key) {
    switch (key) {
        case Key::bytes:
            return entries.bytes;
        case Key::inner_block:
            return entries.inner_block;
        default:
            assert(key == Key::wave && "no such GEMM expansion entry");
            return entries.wave;
    }
}

u64 number(const GemmMultiply& entries, Key key) {
    switch (key) {
        case Key::block_dimension:
            return entries.block_dimension;
        case Key::inner_block:
            return entries.inner_block;
        case Key::inner_block_dimension:
            return entries.inner_block_dimension;
        case Key::output_block_column:
            return entries.output_block_column;
        case Key::output_block_row:
            return entries.output_block_row;
        case Key::output_bytes:
            return entries.output_bytes;
        case Key::row_start:
            return entries.row_start;
        case Key::rows:
            return entries.rows;
        default:
            assert(key == Key::wave && "no such GEMM multiply entry");
            return entries.wave;
    }
}

u64 number(const GemmCopy& entries, Key key) {
    switch (key) {
        case Key::bytes:
            return entries.bytes;
        case Key::output_block_column:
            return entries.output_block_column;
        case Key::output_block_row:
            return entries.output_block_row;
        case Key::row_start:
            return u64{entries.block_row_start} + entries.row_offset;
        case Key::rows:
            return entries.rows;
        default:
            assert(key == Key::wave && "no such GEMM copy entry");
            return entries.wave;
    }
}

constexpr std::string_view expansion_label = "expand FP8 weights to FP16";

template <typename Out>
Out write_label(Out out, const GemmExpansion&) {
    return std::ranges::copy(expansion_label, out).out;
}

template <typename Out>
Out write_label(Out out, const GemmMultiply& entries) {
    return fmt::format_to(out, "GEMM block ({}, {}) inner block {}", entries.output_block_row,
                          entries.output_block_column, entries.inner_block);
}

template <typename Out>
Out write_label(Out out, const GemmCopy& entries) {
    return fmt::format_to(out, "store GEMM block ({}, {}) rows {}..{}", entries.output_block_row,
                          entries.output_block_column, entries.row_offset,
                          u32{entries.row_offset} + entries.rows);
}

// The decimal text of a number, made on its first read and kept for the rest
// of the process. A schedule of millions of launches shows a few thousand
// distinct numbers, so one shared text each costs next to nothing, and no
// metadata outlives it. Small numbers need no lock.
const std::string& number_text(u64 value) {
    constexpr u64 unlocked = u64{1} << 16;
    static std::array<std::atomic<const std::string*>, unlocked> small{};
    if (value < unlocked) {
        std::atomic<const std::string*>& slot = small[value];
        if (const std::string* text = slot.load(std::memory_order_acquire))
            return *text;
        auto made = std::make_unique<const std::string>(fmt::format_int(value).str());
        const std::string* published = nullptr;
        if (slot.compare_exchange_strong(published, made.get(), std::memory_order_acq_rel))
            return *made.release();
        return *published;  // written by another thread meanwhile
    }
    static std::mutex mutex;
    static std::map<u64, const std::string> large;
    const std::lock_guard lock(mutex);
    auto found = large.find(value);
    if (found == large.end())
        found = large.emplace(value, fmt::format_int(value).str()).first;
    return found->second;
}

// Calls visit(key, value) on each entry in key order, with texts made on the
// stack, while it returns true; false when it stopped.
template <typename Kind, typename Visit>
bool visit_entries(const Kind& entries, Visit visit) {
    for (const Key key : keys_of(entries)) {
        fmt::memory_buffer value;  // a label fits its inline space
        if (key == Key::label)
            write_label(std::back_inserter(value), entries);
        else
            fmt::format_to(std::back_inserter(value), "{}", number(entries, key));
        if (!visit(name_of(key), std::string_view(value.data(), value.size())))
            return false;
    }
    return true;
}

template <typename Kind>
const Key* find_key(const Kind& entries, std::string_view name) {
    const std::span<const Key> keys = keys_of(entries);
    const auto found = std::ranges::lower_bound(keys, name, {}, name_of);
    return found != keys.end() && name_of(*found) == name ? &*found : nullptr;
}

template <class... Visitors>
struct Overloaded : Visitors... {
    using Visitors::operator()...;
};

}  // namespace

KernelMetadata::KernelMetadata(const Map& entries) {
    if (!entries.empty())
        form_ = std::make_unique<Stored>(entries.begin(), entries.end());
}

KernelMetadata::KernelMetadata(std::initializer_list<Map::value_type> entries) {
    if (entries.size() != 0)
        form_ = std::make_unique<Stored>(entries);
}

KernelMetadata::KernelMetadata(const KernelMetadata& other)
    : form_(std::visit(Overloaded{[](const std::unique_ptr<Stored>& stored) -> decltype(form_) {
                                      return stored ? std::make_unique<Stored>(*stored) : nullptr;
                                  },
                                  [](const auto& planned) -> decltype(form_) { return planned; }},
                       other.form_)) {}

KernelMetadata& KernelMetadata::operator=(KernelMetadata other) noexcept {
    form_.swap(other.form_);
    other.label_.store(label_.exchange(other.label_.load()));
    return *this;
}

KernelMetadata::~KernelMetadata() {
    delete label_.load();
}

KernelMetadata::value_type KernelMetadata::const_iterator::operator*() const {
    return {*key_, metadata_->value_text(*key_)};
}

KernelMetadata::const_iterator& KernelMetadata::const_iterator::operator++() {
    key_ = metadata_->key_after(*key_);
    return *this;
}

KernelMetadata::const_iterator KernelMetadata::begin() const {
    return {this,
            std::visit(
                Overloaded{[](const std::unique_ptr<Stored>& stored) {
                               return stored && !stored->empty() ? &stored->begin()->first
                                                                 : nullptr;
                           },
                           [](const auto& planned) { return &text_of(keys_of(planned).front()); }},
                form_)};
}

usize KernelMetadata::size() const {
    return std::visit(Overloaded{[](const std::unique_ptr<Stored>& stored) {
                                     return stored ? stored->size() : usize{0};
                                 },
                                 [](const auto& planned) { return keys_of(planned).size(); }},
                      form_);
}

const std::string* KernelMetadata::key_text(std::string_view key) const {
    return std::visit(Overloaded{[&](const std::unique_ptr<Stored>& stored) -> const std::string* {
                                     if (!stored)
                                         return nullptr;
                                     const auto found = stored->find(key);
                                     return found != stored->end() ? &found->first : nullptr;
                                 },
                                 [&](const auto& planned) -> const std::string* {
                                     const Key* found = find_key(planned, key);
                                     return found ? &text_of(*found) : nullptr;
                                 }},
                      form_);
}

const std::string* KernelMetadata::key_after(const std::string& key) const {
    return std::visit(Overloaded{[&](const std::unique_ptr<Stored>& stored) -> const std::string* {
                                     if (!stored)
                                         return nullptr;
                                     const auto next = stored->upper_bound(key);
                                     return next != stored->end() ? &next->first : nullptr;
                                 },
                                 [&](const auto& planned) -> const std::string* {
                                     const std::span<const Key> keys = keys_of(planned);
                                     const auto next = std::ranges::upper_bound(
                                         keys, std::string_view(key), {}, name_of);
                                     return next != keys.end() ? &text_of(*next) : nullptr;
                                 }},
                      form_);
}

const std::string& KernelMetadata::value_text(const std::string& key) const {
    return std::visit(
        Overloaded{[&](const std::unique_ptr<Stored>& stored) -> const std::string& {
                       assert(stored && stored->contains(key) && "an iterator of another metadata");
                       return stored->find(key)->second;
                   },
                   [&](const auto& planned) -> const std::string& {
                       const Key* found = find_key(planned, key);
                       assert(found && "an iterator of another metadata");
                       if (*found == Key::label)
                           return planned_label();
                       return number_text(number(planned, *found));
                   }},
        form_);
}

const std::string& KernelMetadata::planned_label() const {
    if (const std::string* label = label_.load(std::memory_order_acquire))
        return *label;
    if (std::holds_alternative<GemmExpansion>(form_)) {
        static const std::string expansion(expansion_label);
        return expansion;
    }
    // Written whole first: a text grown in place keeps up to twice the room
    // it needs, for every launch that profiling reads.
    fmt::memory_buffer text;
    std::visit(
        Overloaded{[](const std::unique_ptr<Stored>&) {},
                   [&](const auto& planned) { write_label(std::back_inserter(text), planned); }},
        form_);
    auto made = std::make_unique<const std::string>(text.data(), text.size());
    const std::string* published = nullptr;
    if (label_.compare_exchange_strong(published, made.get(), std::memory_order_acq_rel))
        return *made.release();
    return *published;  // written by another reader meanwhile
}

const std::string& KernelMetadata::at(std::string_view key) const {
    const std::string* found = key_text(key);
    if (found == nullptr)
        throw std::out_of_range("kernel metadata has no such key");
    return value_text(*found);
}

KernelMetadata::Stored& KernelMetadata::stored() {
    if (auto* stored = std::get_if<std::unique_ptr<Stored>>(&form_)) {
        if (!*stored)
            *stored = std::make_unique<Stored>();
        return **stored;
    }
    auto written = std::make_unique<Stored>();
    std::visit(Overloaded{[](const std::unique_ptr<Stored>&) {},
                          [&](const auto& planned) {
                              visit_entries(planned,
                                            [&](std::string_view key, std::string_view value) {
                                                written->emplace_hint(written->end(), key, value);
                                                return true;
                                            });
                          }},
               form_);
    // The label written out before stays with this metadata for its readers.
    form_ = std::move(written);
    return *std::get<std::unique_ptr<Stored>>(form_);
}

std::string& KernelMetadata::operator[](std::string_view key) {
    Stored& entries = stored();
    auto found = entries.lower_bound(key);
    if (found == entries.end() || found->first != key)
        found = entries.emplace_hint(found, std::string(key), std::string());
    return found->second;
}

template <typename Entries>
bool KernelMetadata::equals(const Entries& entries) const {
    if (size() != entries.size())
        return false;
    return std::visit(
        Overloaded{[&](const std::unique_ptr<Stored>& stored) {
                       return !stored || std::ranges::equal(*stored, entries);
                   },
                   [&](const auto& planned) {
                       auto entry = entries.begin();
                       return visit_entries(
                           planned, [&](std::string_view key, std::string_view value) {
                               const bool same = entry->first == key && entry->second == value;
                               ++entry;
                               return same;
                           });
                   }},
        form_);
}

bool KernelMetadata::operator==(const KernelMetadata& other) const {
    if (const auto* stored = std::get_if<std::unique_ptr<Stored>>(&other.form_))
        return *stored ? equals(**stored) : empty();
    if (std::holds_alternative<std::unique_ptr<Stored>>(form_))
        return other == *this;
    // Within a kind, equal numbers and equal entries are the same thing.
    return form_ == other.form_;
}

bool operator==(const KernelMetadata& metadata, const KernelMetadata::Map& entries) {
    return metadata.equals(entries);
}

}  // namespace vuq::compiler
