// Feeds arbitrary bytes to the memory profile reader as a file: it must answer
// with a checked profile or a PackageError, never crash, hang or allocate
// without bound, and a profile it accepts must walk as it promises.

#include <cstddef>
#include <cstdint>

#include "profile_inputs.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    vuq::package::fuzz::read_memory_profile({data, size});
    return 0;
}
