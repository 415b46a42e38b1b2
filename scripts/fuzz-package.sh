#!/usr/bin/env bash
# Fuzzes the application package reader with libFuzzer for SECONDS seconds
# (default 300): a clang build of just the fuzzer, with AddressSanitizer and
# UndefinedBehaviorSanitizer, started from a few valid packages. Findings go to
# build/fuzz-package/findings. Run by hand; CI does not run it. The standard
# library headers are those of g++, whose deprecation markers clang reports
# from inside them, hence -Wno-deprecated-declarations.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-300}
clang_version=19
bash scripts/setup.sh "clang-$clang_version" "libclang-rt-$clang_version-dev"

build=${VUQ_FUZZ_BUILD_DIR:-build/fuzz-package}
CC=clang-$clang_version CXX=clang++-$clang_version \
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVUQ_SANITIZE=ON \
  -DVUQ_TESTS=OFF -DVUQ_BENCHMARKS=OFF \
  "-DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link -Wno-deprecated-declarations" >/dev/null
cmake --build "$build" --target vuq_package_read_fuzzer vuq_package_fuzz_seeds

corpus=$build/corpus
findings=$build/findings
mkdir -p "$corpus" "$findings"
"$build/vuq-package/vuq_package_fuzz_seeds" "$corpus"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
"$build/vuq-package/vuq_package_read_fuzzer" "$corpus" -max_total_time="$seconds" \
  -max_len=65536 -rss_limit_mb=2048 -malloc_limit_mb=1024 -artifact_prefix="$findings/" \
  -print_final_stats=1
