#!/usr/bin/env bash
# Sets up the machine, builds the stack (Release) and runs the blocked FP32
# GEMM on the simulated card with vuq-gemm-e2e, checking every output element.
# The SDK root, the configuration image and TMPDIR point at this build and the
# device at the simulated card (sim:vuq0) unless the caller set them to a
# value that is not empty; every other variable (VUQ_GEMM_DIMENSION,
# VUQ_GEMM_RUNS, VUQ_PROFILE_OUTPUT, VUQ_LOG, ...) reaches the program as it is.
# The build goes to build/run in the repository, or to VUQ_RUN_BUILD_DIR; the
# program runs in the caller's directory, so the relative paths a caller gives,
# that one included, mean what they mean there.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/setup.sh"
build=${VUQ_RUN_BUILD_DIR:-$root/build/run}
case "$build" in
  /*) ;;
  *) build="$PWD/$build" ;;
esac
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVUQ_TESTS=OFF \
  -DVUQ_BENCHMARKS=OFF -DVUQ_SIMULATED_CARD=ON -DCMAKE_C_COMPILER=clang-19 \
  -DCMAKE_CXX_COMPILER=clang++-19 >/dev/null
cmake --build "$build"

# The program's work directory has a predictable name, so it goes under a
# directory of this build that only this user can enter.
mkdir -p "$build/tmp"
chmod 700 "$build/tmp"

export QUIBEL_SDK_ENABLED=${QUIBEL_SDK_ENABLED:-$build/sdk}
export VUQ_CONFIG=${VUQ_CONFIG:-$build/sim/vuq-sim.cfg}
export VUQ_DEVICE=${VUQ_DEVICE:-sim:vuq0}
export TMPDIR=${TMPDIR:-$build/tmp}
exec "$build/vuq-runtime/vuq-gemm-e2e"
