#pragma once

// What the store of planner metadata texts holds, for tests and measurements.

#include "vuq/support/types.hpp"

namespace vuq::compiler {

struct KernelMetadataStoreSize {
    usize texts = 0;  // entries written out
    usize bytes = 0;  // the memory they and their index take
};

KernelMetadataStoreSize kernel_metadata_store_size();

}  // namespace vuq::compiler
