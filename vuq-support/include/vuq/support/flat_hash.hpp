#pragma once

// The libraries' hashed tables: open-addressing tables from Boost.Unordered,
// for lookups and counts only; their iteration order never reaches a result.
//
// Running out of memory must stay an ordinary failure, so a table whose insert
// or rehash fails to allocate has to be left as it was. Boost.Unordered
// documents this for unordered_flat_map and unordered_flat_set: of emplace and
// insert, "If an exception is thrown by an operation other than a call to
// hasher the function has no effect."; of rehash and reserve, "The function
// has no effect if an exception is thrown, unless it is thrown by the
// container's hash function or comparison function." The hashes used here
// never throw. flat_hash_test.cpp fails each allocation of inserts and
// rehashes in turn and checks both the table left behind and its destruction.

#include <boost/unordered/unordered_flat_map.hpp>
#include <boost/unordered/unordered_flat_set.hpp>
#include <boost/version.hpp>

#include <functional>
#include <memory>
#include <utility>

// The open-addressing tables came with 1.81; older headers lack them.
static_assert(BOOST_VERSION >= 108100, "Boost.Unordered 1.81 or later is needed");

namespace vuq {

template <typename Key, typename Value, typename Hash = boost::hash<Key>,
          typename Allocator = std::allocator<std::pair<const Key, Value>>>
using FlatHashMap = boost::unordered_flat_map<Key, Value, Hash, std::equal_to<Key>, Allocator>;

template <typename Key, typename Hash = boost::hash<Key>, typename Allocator = std::allocator<Key>>
using FlatHashSet = boost::unordered_flat_set<Key, Hash, std::equal_to<Key>, Allocator>;

}  // namespace vuq
