// The hashed tables under an allocator that fails: every allocation of a run
// of inserts, erasures and rehashes is failed once, in turn, and the table
// must be left exactly as before the failed call, stay usable, and give back
// exactly the blocks it took when destroyed.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <limits>
#include <new>
#include <utility>
#include <vector>

#include "vuq/support/flat_hash.hpp"
#include "vuq/support/types.hpp"

namespace vuq {
namespace {

// The allocations a test lets through, and the blocks out at any time, shared
// by every copy and rebound copy of one allocator.
struct AllocationBudget {
    usize left = std::numeric_limits<usize>::max();
    std::vector<std::pair<void*, usize>> live;
    // Blocks handed back that were never given, or with another size.
    usize foreign_frees = 0;
};

template <typename T>
struct FailingAllocator {
    using value_type = T;

    explicit FailingAllocator(AllocationBudget& budget) : budget(&budget) {}
    template <typename U>
    FailingAllocator(const FailingAllocator<U>& other) noexcept : budget(other.budget) {}

    T* allocate(usize n) {
        if (budget->left == 0)
            throw std::bad_alloc();
        --budget->left;
        budget->live.reserve(budget->live.size() + 1);
        T* block = std::allocator<T>{}.allocate(n);
        budget->live.emplace_back(block, n * sizeof(T));
        return block;
    }

    // A block this allocator never gave is counted and kept, not freed.
    void deallocate(T* block, usize n) noexcept {
        const auto found =
            std::ranges::find(budget->live, std::pair<void*, usize>(block, n * sizeof(T)));
        if (found == budget->live.end()) {
            ++budget->foreign_frees;
            return;
        }
        budget->live.erase(found);
        std::allocator<T>{}.deallocate(block, n);
    }

    friend bool operator==(const FailingAllocator& left, const FailingAllocator& right) {
        return left.budget == right.budget;
    }

    AllocationBudget* budget;
};

struct MapCase {
    using Table =
        FlatHashMap<u64, u64, boost::hash<u64>, FailingAllocator<std::pair<const u64, u64>>>;
    static void insert(Table& table, u64 key) { table.emplace(key, key * 7 + 1); }
    static bool holds(const Table& table, u64 key) {
        const auto found = table.find(key);
        return found != table.end() && found->second == key * 7 + 1;
    }
};

struct SetCase {
    using Table = FlatHashSet<u64, boost::hash<u64>, FailingAllocator<u64>>;
    static void insert(Table& table, u64 key) { table.insert(key); }
    static bool holds(const Table& table, u64 key) { return table.contains(key); }
};

template <typename Case>
class FlatHashUnderFailingAllocation : public testing::Test {
  protected:
    using Table = typename Case::Table;

    // Every key in `present` is in the table with its value, no other is, and
    // a walk over the table sees exactly as many entries.
    static void expect_holds_exactly(const Table& table, const std::vector<bool>& present) {
        const auto count = static_cast<usize>(std::ranges::count(present, true));
        EXPECT_EQ(table.size(), count);
        EXPECT_EQ(static_cast<usize>(std::distance(table.begin(), table.end())), count);
        for (u64 key = 0; key < present.size(); ++key)
            EXPECT_EQ(Case::holds(table, key), present[key]) << "key " << key;
    }
};

using Cases = testing::Types<MapCase, SetCase>;
TYPED_TEST_SUITE(FlatHashUnderFailingAllocation, Cases);

// Enough keys for a dozen rehashes, with erasures between the inserts so that
// rehashes also start from tables with erased slots.
constexpr u64 key_count = 3000;

// How a run of inserts and erasures ended: the key whose insert threw
// std::bad_alloc (key_count when none did) and the table's bucket count just
// before that insert.
struct Ended {
    u64 failed_key = key_count;
    usize buckets_before = 0;
};

// Inserts the keys 0, 1, ... in turn, erasing one of every four inserted,
// until an insert throws std::bad_alloc; `present` follows the table.
template <typename Case>
Ended insert_and_erase(typename Case::Table& table, std::vector<bool>& present) {
    for (u64 key = 0; key < key_count; ++key) {
        const usize buckets = table.bucket_count();
        try {
            Case::insert(table, key);
        } catch (const std::bad_alloc&) {
            return {key, buckets};
        }
        present[key] = true;
        if (key % 4 == 3) {
            table.erase(key - 2);
            present[key - 2] = false;
        }
    }
    return {};
}

TYPED_TEST(FlatHashUnderFailingAllocation, FailedInsertLeavesTableAsItWas) {
    using Table = typename TestFixture::Table;
    // The allocations of the whole run with memory enough; each is then
    // failed in turn, and each must make an insert throw.
    usize allocations = 0;
    {
        AllocationBudget budget;
        Table table{FailingAllocator<typename Table::value_type>(budget)};
        std::vector<bool> present(key_count + 1, false);
        ASSERT_EQ(insert_and_erase<TypeParam>(table, present).failed_key, key_count);
        allocations = std::numeric_limits<usize>::max() - budget.left;
    }
    ASSERT_GT(allocations, 0u);
    for (usize fail_at = 0; fail_at < allocations; ++fail_at) {
        SCOPED_TRACE(testing::Message() << "allocation " << fail_at << " fails");
        AllocationBudget budget;
        {
            Table table{FailingAllocator<typename Table::value_type>(budget)};
            std::vector<bool> present(key_count + 1, false);
            budget.left = fail_at;
            const Ended ended = insert_and_erase<TypeParam>(table, present);
            ASSERT_LT(ended.failed_key, key_count) << "no insert threw";
            EXPECT_EQ(table.bucket_count(), ended.buckets_before);
            TestFixture::expect_holds_exactly(table, present);

            // Still a working table once memory is back.
            budget.left = std::numeric_limits<usize>::max();
            TypeParam::insert(table, key_count);
            present[key_count] = true;
            TestFixture::expect_holds_exactly(table, present);
        }
        EXPECT_TRUE(budget.live.empty());
        EXPECT_EQ(budget.foreign_frees, 0u);
    }
}

TYPED_TEST(FlatHashUnderFailingAllocation, FailedReserveLeavesTableAsItWas) {
    using Table = typename TestFixture::Table;
    AllocationBudget budget;
    {
        Table table{FailingAllocator<typename Table::value_type>(budget)};
        std::vector<bool> present(100, true);
        for (u64 key = 0; key < present.size(); ++key)
            TypeParam::insert(table, key);
        const usize buckets = table.bucket_count();
        budget.left = 0;
        EXPECT_THROW(table.reserve(100'000), std::bad_alloc);
        EXPECT_THROW(table.rehash(100'000), std::bad_alloc);
        EXPECT_EQ(table.bucket_count(), buckets);
        TestFixture::expect_holds_exactly(table, present);
    }
    EXPECT_TRUE(budget.live.empty());
    EXPECT_EQ(budget.foreign_frees, 0u);
}

}  // namespace
}  // namespace vuq
