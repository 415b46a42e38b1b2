#!/usr/bin/env bash
# Fuzzes the readers of outside bytes, and the profile tool's commands on what
# they accept, with libFuzzer:
#
#   bash scripts/fuzz.sh TARGET|all [SECONDS]
#
# runs one target, or every target one after another, for SECONDS seconds each
# (default 300; a whole number from 1 to 2147483647). Targets:
#   package            the application package reader
#   cycle-profile      the cycle profile reader
#   memory-profile     the memory profile reader
#   profile-commands   the profile tool's commands (summary, trace, timeline,
#                      memory) on what either profile reader accepts
#   elf-object         the ELF object reader
#   elf-inspect        the kernel-object check of compiled objects
#   elf-link           the tile linker on one or two objects
#   driver-config      configuration replay (on a card that accepts everything)
#   driver-bootloader  the reader of the SDK's tile bootloader file
# Each run is a clang build of just its fuzzer, with AddressSanitizer and
# UndefinedBehaviorSanitizer, in build/fuzz (VUQ_FUZZ_BUILD_DIR), started from
# seeds that the build writes: valid packages, cycle profiles shaped as each
# granularity makes them and memory profiles, objects that the SDK stand-in
# compiles from device sources (its own and device/*.S), the SDK's bootloader
# and the simulated card's configuration image. Memory is limited to 2 GiB
# resident and 1 GiB per allocation, an input to 30 s (profile-commands: 5 s,
# see time_limit_of). VUQ_FUZZ_RUNS=N (the same kind of number; empty is
# unset) also stops a target after N inputs, its seeds always run in full.
# Another target name, a number of another kind or more than two arguments
# stop the script with its usage line and status 2 before it installs or
# builds anything. Corpora go to build/fuzz/corpus/TARGET, findings to
# build/fuzz/findings/TARGET. Run by hand; CI runs the regression tests
# instead: the profile targets' inputs in vuq-package/fuzz/regressions/TARGET,
# run by vuq_package_tests through the readers and by vuq_profile_tests
# through the commands.
set -euo pipefail
cd "$(dirname "$0")/.."
targets=(package cycle-profile memory-profile profile-commands elf-object elf-inspect elf-link
  driver-config driver-bootloader)
usage="usage: $0 TARGET|all [SECONDS]; targets: ${targets[*]}"
refuse() {
  echo "$usage${1:+; $1}" >&2
  exit 2
}
# libFuzzer reads its numbers into an int and takes anything but a positive
# one as no limit.
whole_number() {
  [[ $1 =~ ^[0-9]{1,10}$ ]] && ((10#$1 >= 1 && 10#$1 <= 2147483647))
}
(($# >= 1 && $# <= 2)) || refuse
selected=$1
seconds=${2-300}
if [ "$selected" = all ]; then
  run=("${targets[@]}")
else
  run=()
  for t in "${targets[@]}"; do
    [ "$selected" != "$t" ] || run=("$t")
  done
  [ ${#run[@]} -eq 1 ] || refuse
fi
whole_number "$seconds" || refuse "SECONDS is a whole number from 1 to 2147483647"
seconds=$((10#$seconds))
runs=${VUQ_FUZZ_RUNS:-}
[ -z "$runs" ] || whole_number "$runs" ||
  refuse "VUQ_FUZZ_RUNS is a whole number from 1 to 2147483647"

bash scripts/setup.sh

build=${VUQ_FUZZ_BUILD_DIR:-build/fuzz}
mkdir -p "$build"
# Runs may go on side by side; one at a time builds and writes seeds.
exec 9>"$build/.lock"
flock 9
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVUQ_SANITIZE=ON \
  -DVUQ_TESTS=OFF -DVUQ_BENCHMARKS=OFF -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 \
  -DCMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link >/dev/null

# The fuzzer program, its build target and the seed writer of each target.
fuzzer_of() {
  case $1 in
    package) echo vuq-package/vuq_package_read_fuzzer ;;
    *-profile) echo "vuq-package/vuq_package_${1//-/_}_fuzzer" ;;
    profile-commands) echo vuq-profile/vuq_profile_commands_fuzzer ;;
    elf-*) echo "vuq-elf/vuq_elf_${1#elf-}_fuzzer" ;;
    driver-*) echo "vuq-driver/vuq_driver_${1#driver-}_fuzzer" ;;
  esac
}
seeds_of() {
  case $1 in
    package | *-profile | profile-commands) echo vuq-package/vuq_package_fuzz_seeds ;;
    elf-*) echo vuq-elf/vuq_elf_fuzz_seeds ;;
    driver-bootloader) echo vuq_sdk ;;
  esac
}
# An input's time limit in seconds. The commands' slowest inputs of 64 KiB
# (-max_len), a profile of 580 tiles, take 0.6 s in this build on a busy
# machine: 5 s leaves room for a slower one and still stops work that grows
# with the cycle numbers a file holds, not with its size. A timeline that
# walked its start-up in the run's tick step took 161 s here for a start-up of
# 4.3 * 10^9 cycles before a run of one, and 3 s already for 10^8 cycles.
# The readers keep 30 s.
time_limit_of() {
  case $1 in
    profile-commands) echo 5 ;;
    *) echo 30 ;;
  esac
}
# Little-endian 32-bit words as bytes.
le32() {
  for v in "$@"; do
    printf '\\x%02x\\x%02x\\x%02x\\x%02x' $((v & 255)) $((v >> 8 & 255)) $((v >> 16 & 255)) \
      $((v >> 24 & 255))
  done
}
write_seeds() {
  local corpus=$build/corpus
  case $1 in
    package | *-profile) "$build/$(seeds_of "$1")" "$1" "$corpus/$1" ;;
    profile-commands)
      # Profiles of both kinds, for the commands of each.
      for kind in cycle-profile memory-profile; do
        "$build/$(seeds_of "$1")" "$kind" "$corpus/$1"
      done
      ;;
    elf-*)
      shopt -s nullglob
      "$build/$(seeds_of "$1")" "$build/sdk" "$build/seed-work/$1" "$corpus" device/*.S
      shopt -u nullglob
      ;;
    driver-config)
      # The simulated card's image (when the card builds), an empty one, and
      # one with both mark registers among ordinary writes.
      if cmake --build "$build" -j "$jobs" --target vuq_sim_config >/dev/null 2>&1; then
        cp "$build/sim/vuq-sim.cfg" "$corpus/$1/sim.cfg"
      fi
      printf "VUQCFG1\\0$(le32 0)" >"$corpus/$1/empty.cfg"
      printf "VUQCFG1\\0$(le32 4 0x2000 0x403 0x302c 1 0x3030 2 0x7fffc 9)" >"$corpus/$1/marks.cfg"
      ;;
    driver-bootloader)
      # The SDK's bootloader, and the smallest and largest ones.
      cp "$build/sdk/bin/vuq/tile_bootloader_vuq2.elf" "$corpus/$1/sdk.elf"
      local work=$build/seed-work/$1
      mkdir -p "$work"
      for n in 4 4096; do
        printf '.section .text\n.zero %d\n' "$n" >"$work/zero-$n.S"
        "$build/sdk/tools/qub-mkboot" "$work/zero-$n.S" "$corpus/$1/zero-$n.elf"
      done
      ;;
  esac
}

build_targets=()
for t in "${run[@]}"; do
  build_targets+=("$(basename "$(fuzzer_of "$t")")")
  seeds=$(seeds_of "$t")
  [ -z "$seeds" ] || build_targets+=("$(basename "$seeds")")
done
jobs=${VUQ_FUZZ_BUILD_JOBS:-4}
cmake --build "$build" -j "$jobs" --target $(printf '%s\n' "${build_targets[@]}" | sort -u)

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# Reports name functions and lines only with a symbolizer at hand.
if [ -z "${ASAN_SYMBOLIZER_PATH:-}" ] && command -v llvm-symbolizer >/dev/null; then
  export ASAN_SYMBOLIZER_PATH=$(command -v llvm-symbolizer)
fi
limits=(-rss_limit_mb=2048 -malloc_limit_mb=1024)
[ -z "$runs" ] || limits+=("-runs=$((10#$runs))")
for t in "${run[@]}"; do
  mkdir -p "$build/corpus/$t" "$build/findings/$t"
  write_seeds "$t"
done
flock -u 9

# A finding stops its target, not the ones after it; the exit status tells.
status=0
for t in "${run[@]}"; do
  corpus=$build/corpus/$t
  findings=$build/findings/$t
  echo "== fuzzing $t for $seconds s"
  "$build/$(fuzzer_of "$t")" "$corpus" -max_total_time="$seconds" -max_len=65536 "${limits[@]}" \
    -timeout="$(time_limit_of "$t")" \
    -artifact_prefix="$findings/" -print_final_stats=1 || status=1
done
exit $status
