#pragma once

// Clang (16 and later) does not use a reversed operator== when the class also
// declares the matching operator!=, and the message library's headers of this
// distribution compare `const char*` with kj::StringPtr relying on exactly
// that under C++20. These are the comparisons those headers declare for older
// standards; clang builds include this file first (vuq-package/CMakeLists.txt).

#include <kj/string.h>

#if __cpp_impl_three_way_comparison
namespace kj {
inline bool operator==(const char* a, const StringPtr& b) {
    return b.operator==(StringPtr(a));
}
inline bool operator!=(const char* a, const StringPtr& b) {
    return !b.operator==(StringPtr(a));
}
}  // namespace kj
#endif
