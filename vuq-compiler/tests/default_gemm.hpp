#pragma once

#include "vuq/compiler/gemm.hpp"

namespace vuq::compiler {

// The program's default configuration: 2048 x 2048 FP32, inner block 64, row
// block 45, over the 1472 tiles with resident data from 0xA0000.
inline BlockedGemmConfig default_gemm_config() {
    return {2048, 2048, 2048, 64, 64, 45, 1472, 0xA0000, 0xE8000, GemmDataType::f32()};
}

}  // namespace vuq::compiler
