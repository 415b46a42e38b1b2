#include "vuq/compiler/schedule.hpp"

#include <stdexcept>

#include <fmt/format.h>

namespace vuq::compiler {

KernelMetadata::KernelMetadata(Entries entries) {
    if (entries.empty())
        return;
    if (!std::ranges::is_sorted(entries, {}, &Entry::first)) {
        std::ranges::stable_sort(entries, {}, &Entry::first);
    }
    const auto duplicates = std::ranges::unique(entries, {}, &Entry::first);
    entries.erase(duplicates.begin(), duplicates.end());
    entries_ = std::make_shared<Entries>(std::move(entries));
}

const KernelMetadata::Entries& KernelMetadata::entries() const {
    static const Entries none;
    return entries_ ? *entries_ : none;
}

KernelMetadata::const_iterator KernelMetadata::find(std::string_view key) const {
    const Entries& all = entries();
    const auto found = std::ranges::lower_bound(
        all, key, {}, [](const Entry& entry) { return std::string_view(entry.first); });
    return found != all.end() && found->first == key ? found : all.end();
}

const std::string& KernelMetadata::at(std::string_view key) const {
    const auto found = find(key);
    if (found == end())
        throw std::out_of_range("kernel metadata has no such key");
    return found->second;
}

std::string& KernelMetadata::operator[](std::string_view key) {
    if (!entries_ || entries_.use_count() > 1)
        entries_ = std::make_shared<Entries>(entries());
    Entries& all = *entries_;
    auto found = std::ranges::lower_bound(
        all, key, {}, [](const Entry& entry) { return std::string_view(entry.first); });
    if (found == all.end() || found->first != key)
        found = all.insert(found, Entry(std::string(key), std::string()));
    return found->second;
}

AllocationIndex::AllocationIndex(std::span<const Allocation> allocations) {
    by_location_.reserve(allocations.size());
    for (const Allocation& allocation : allocations) {
        by_location_[{allocation.tensor, allocation.tile}].push_back(&allocation);
    }
}

std::span<const Allocation* const> AllocationIndex::at(TensorId tensor, u16 tile) const {
    auto it = by_location_.find({tensor, tile});
    if (it == by_location_.end())
        return {};
    return it->second;
}

Result<u32> AllocationIndex::home_address(TensorId tensor, u16 tile) const {
    for (const Allocation* allocation : at(tensor, tile)) {
        if (allocation->kind.is_home())
            return allocation->address;
    }
    return std::unexpected(CompileError::memory(
        fmt::format("missing home allocation for tensor {} on tile {}", tensor, tile)));
}

Result<u32> AllocationIndex::compute_input_address(TensorId tensor, u16 tile, u64 phase) const {
    for (const Allocation* allocation : at(tensor, tile)) {
        if (allocation->kind.is_exchange_staging() && allocation->live_from < phase &&
            phase <= allocation->live_until) {
            return allocation->address;
        }
    }
    return home_address(tensor, tile);
}

}  // namespace vuq::compiler
