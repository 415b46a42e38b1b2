#!/usr/bin/env bash
# Makes memory run out everywhere in the program and checks that each run
# still ends as an ordinary failure (status 101 and one line on standard error
# starting "vuq-gemm-e2e: ") or passes with every output element checked:
#
#   bash scripts/sweep-allocations.sh [sites|last|ulimit|all]
#
#   sites   (the default) the failing-allocator build of the program
#           (scripts/test.sh's sanitizer build) at dimension 64 on
#           sim:vuq0?threads=4, on both roads (packaging, and loading a saved
#           package): records every allocation's call stack in three counting
#           runs, then fails the first allocation of each distinct call stack
#           (a site) in one run of its own, on the program's thread for the
#           sites seen there and on the card's threads for theirs
#   last    the same build and runs: fails each of the last 400 allocations of
#           the program's thread (VUQ_TEST_FAIL_ALLOCATION=main:N), each road
#   ulimit  the Release program as scripts/run.sh builds it, under ulimit -v
#           from 30,000 to 700,000 KB in steps of 1,000: the default 2048 run,
#           and the 1024 run loading a package saved before
#   all     the three, one after another
#
# A failed sanitizer-build run must also have failed an allocation; a passed
# one must leave no work directory. Anything else (an abort, a sanitizer
# report, a leak, a hang of more than VUQ_SWEEP_TIMEOUT seconds, default 300,
# more than one line) is a finding: its run's directory is kept, with the
# site's call stack symbolized when llvm-symbolizer is there, and the script
# ends with status 1. VUQ_SWEEP_JOBS runs go at once (default: the number of
# cores); builds go to VUQ_TEST_BUILD_DIR (build/test) and VUQ_RUN_BUILD_DIR
# (build/run) as with the other scripts, results to VUQ_SWEEP_DIR
# (build/sweep).
set -euo pipefail
cd "$(dirname "$0")/.."
usage="usage: $0 [sites|last|ulimit|all]"
mode=${1-sites}
case "$mode" in
  sites | last | ulimit | all) ;;
  *)
    echo "$usage" >&2
    exit 2
    ;;
esac
(($# <= 1)) || {
  echo "$usage" >&2
  exit 2
}

jobs=${VUQ_SWEEP_JOBS:-$(nproc)}
export VUQ_SWEEP_TIMEOUT=${VUQ_SWEEP_TIMEOUT:-300}
test_build=$(realpath -m "${VUQ_TEST_BUILD_DIR:-build/test}")
run_build=$(realpath -m "${VUQ_RUN_BUILD_DIR:-build/run}")
out=$(realpath -m "${VUQ_SWEEP_DIR:-build/sweep}")
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

bash scripts/setup.sh

build_test() {
  cmake -S . -B "$test_build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVUQ_SANITIZE=ON \
    -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 >/dev/null
  cmake --build "$test_build" --parallel "$jobs" --target vuq-gemm-e2e \
    vuq-gemm-e2e-failing-allocator vuq_sdk vuq_sim_config
}

build_release() {
  cmake -S . -B "$run_build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVUQ_TESTS=OFF \
    -DVUQ_BENCHMARKS=OFF -DVUQ_SIMULATED_CARD=ON -DCMAKE_C_COMPILER=clang-19 \
    -DCMAKE_CXX_COMPILER=clang++-19 >/dev/null
  cmake --build "$run_build" --parallel "$jobs"
}

# One run of a program in a fresh directory DIR (its TMPDIR), with the
# environment of the end-to-end tests and the settings given as NAME=VALUE.
# Leaves stdout, stderr and status in DIR.
run_in() {
  local build=$1 program=$2 dir=$3
  shift 3
  rm -rf "$dir"
  mkdir -p "$dir"
  # The caller's own settings of the program never reach it.
  local unset=() name
  for name in $(compgen -e); do
    [[ $name != VUQ_* && $name != NO_COLOR ]] || unset+=(-u "$name")
  done
  local status=0 TIMEFORMAT='%R %U %S'
  {
    time {
      (
        cd "$dir"
        exec env "${unset[@]}" QUIBEL_SDK_ENABLED="$build/sdk" VUQ_CONFIG="$build/sim/vuq-sim.cfg" \
          VUQ_DEVICE=sim:vuq0 TMPDIR="$dir" "$@" \
          timeout --foreground -s KILL "$VUQ_SWEEP_TIMEOUT" "$program"
      ) >"$dir/stdout" 2>"$dir/stderr" </dev/null
    }
  } 2>"$dir/time" || status=$?
  echo "$status" >"$dir/status"
}

# The wall-clock and processor seconds of the run in DIR; every result line
# starts with them after its verdict.
run_time() {
  tail -n 1 "$1/time" | awk '{ printf "%s %.2f", $1, $2 + $3 }'
}

# Whether the run in DIR ended as it must; prints why not.
judge() {
  local dir=$1 allocator=$2
  local status
  status=$(cat "$dir/status")
  local lines
  lines=$(wc -l <"$dir/stderr")
  case "$status" in
    0)
      [ ! -s "$dir/stderr" ] || {
        echo "passed with standard error"
        return 1
      }
      grep -q 'all blocked FP32 GEMM iterations passed' "$dir/stdout" || {
        echo "passed without its last line"
        return 1
      }
      ! compgen -G "$dir/vuq-stack-gemm-*" >/dev/null || {
        echo "passed and left its work directory"
        return 1
      }
      ;;
    101)
      # An SDK tool's own lines may come first; the program's line is the last
      # and only one.
      if [ "$allocator" = yes ]; then
        [ "$lines" = 1 ] && [ -z "$(tail -c 1 "$dir/stderr" | tr -d '\n')" ] || {
          echo "status 101 with $lines lines"
          return 1
        }
        [ "$(cut -d' ' -f3 "$dir/counts" 2>/dev/null)" = 1 ] || {
          echo "status 101 with no allocation failed"
          return 1
        }
      fi
      [ "$(grep -c '^vuq-gemm-e2e: ' "$dir/stderr")" = 1 ] &&
        tail -n 1 "$dir/stderr" | grep -q '^vuq-gemm-e2e: ' || {
        echo "status 101 without its one line"
        return 1
      }
      ;;
    *)
      echo "status $status"
      return 1
      ;;
  esac
}

symbolize() {
  command -v llvm-symbolizer >/dev/null || return 0
  cut -d' ' -f6- | tr ' ' '\n' | sed 's/+0x/ 0x/' | llvm-symbolizer 2>/dev/null |
    awk 'NR % 3 == 1 || NR % 3 == 2' | paste - - | cut -c1-240
}

# One failing-allocator run of a job line "ROAD SETTING", judged.
allocator_job() {
  local road=$1 setting=$2
  local dir=$runs/$road/${setting//[:@]/-}
  local extra=()
  [ "$road" = packaging ] || extra=(VUQ_GEMM_LOAD_PACKAGE="$out/saved-64.vuqpkg")
  run_in "$test_build" "$failing" "$dir" VUQ_DEVICE='sim:vuq0?threads=4' VUQ_LOG_FORMAT=json \
    VUQ_GEMM_DIMENSION=64 VUQ_TEST_ALLOCATION_COUNTS="$dir/counts" \
    VUQ_TEST_FAIL_ALLOCATION="$setting" "${extra[@]}"
  local why
  if why=$(judge "$dir" yes); then
    echo "ok $(run_time "$dir") $road $setting $(cat "$dir/status")" >>"$results"
    rm -rf "$dir"
  else
    echo "FINDING $(run_time "$dir") $road $setting $(cat "$dir/status"): $why" >>"$results"
    if [[ $setting == *@* ]]; then
      grep -h " ${setting#*@} " "$out/sites-$road" | head -n 1 | symbolize >"$dir/site" || true
    fi
  fi
}

# One counting run of a job line "ROAD I".
count_job() {
  local road=$1 i=$2
  local dir=$runs/count-$road-$i
  local extra=()
  [ "$road" = packaging ] || extra=(VUQ_GEMM_LOAD_PACKAGE="$out/saved-64.vuqpkg")
  run_in "$test_build" "$failing" "$dir" VUQ_DEVICE='sim:vuq0?threads=4' VUQ_LOG_FORMAT=json \
    VUQ_GEMM_DIMENSION=64 VUQ_TEST_ALLOCATION_COUNTS="$dir/counts" \
    VUQ_TEST_ALLOCATION_SITES="$dir/sites" "${extra[@]}"
}

# One Release run under `ulimit -v` of a job line "RUN KB".
ulimit_job() {
  local run=$1 kb=$2
  local dir=$runs/$run/$kb
  local settings=()
  [ "$run" = 2048 ] || settings=(VUQ_GEMM_DIMENSION=1024 VUQ_GEMM_LOAD_PACKAGE="$out/saved-1024.vuqpkg")
  (
    ulimit -v "$kb"
    run_in "$run_build" "$run_build/vuq-runtime/vuq-gemm-e2e" "$dir" "${settings[@]}"
  )
  local why
  if why=$(judge "$dir" no); then
    echo "ok $(run_time "$dir") $run $kb $(cat "$dir/status") $(tail -n 1 "$dir/stderr")" >>"$results"
    rm -rf "$dir"
  else
    echo "FINDING $(run_time "$dir") $run $kb $(cat "$dir/status"): $why" >>"$results"
  fi
}

export -f run_in run_time judge symbolize count_job allocator_job ulimit_job

# Runs the job lines of stdin, VUQ_SWEEP_JOBS at once, each with the function
# named.
run_jobs() {
  xargs -P "$jobs" -L 1 bash -c "$1"' "$@"' _
}

# The saved 64 package and three counting runs per road: the sites seen on
# each side in any of them, each with its first line, in the order of their
# first allocations in the first run that saw them.
count_sites() {
  run_in "$test_build" "$test_build/vuq-runtime/vuq-gemm-e2e" "$out/save-64" \
    VUQ_GEMM_DIMENSION=64 VUQ_GEMM_PACKAGE="$out/saved-64.vuqpkg" VUQ_GEMM_PACKAGE_ONLY=
  [ "$(cat "$out/save-64/status")" = 0 ] || {
    echo "the 64 package was not saved: $(cat "$out/save-64/stderr")" >&2
    exit 1
  }
  for road in packaging loading; do
    for i in 1 2 3; do
      echo "$road $i"
    done
  done | run_jobs count_job
  for road in packaging loading; do
    for i in 1 2 3; do
      local dir=$runs/count-$road-$i
      [ "$(cat "$dir/status")" = 0 ] && ! grep -q '^lost' "$dir/sites" || {
        echo "counting run $dir failed: $(cat "$dir/stderr")" >&2
        exit 1
      }
    done
    cat "$runs"/count-"$road"-{1,2,3}/sites | awk '!seen[$1 " " $2]++' >"$out/sites-$road"
    cut -d' ' -f1 "$runs/count-$road-1/counts" >"$out/main-count-$road"
  done
}

report() {
  local name=$1 started=$2
  local findings
  findings=$(grep -c '^FINDING' "$results" || true)
  # Processor seconds over all runs, and what they come to on 8 cores.
  local cpu
  cpu=$(awk '{ total += $3 } END { printf "%.0f", total }' "$results")
  echo "$name: $(wc -l <"$results") runs in $((SECONDS - started)) s with $jobs at once" \
    "($cpu processor seconds, $((cpu / 8)) s on 8 cores), $findings findings ($results)"
  grep '^FINDING' "$results" || true
  [ "$findings" = 0 ] || failures=1
}

failures=0
failing=$test_build/vuq-runtime/gemm-e2e/vuq-gemm-e2e-failing-allocator
mkdir -p "$out"
export out failing test_build run_build

if [ "$mode" = sites ] || [ "$mode" = last ] || [ "$mode" = all ]; then
  build_test
  export runs=$out/allocator
  rm -rf "$runs"
  mkdir -p "$runs"
  started=$SECONDS
  count_sites
  for road in packaging loading; do
    echo "$road: $(grep -c '^main' "$out/sites-$road") sites on the program's thread," \
      "$(grep -c '^card' "$out/sites-$road") on the card's threads," \
      "$(cat "$out/main-count-$road") allocations on the program's thread"
  done
  echo "counting: $((SECONDS - started)) s"
fi

if [ "$mode" = sites ] || [ "$mode" = all ]; then
  export results=$out/sites.results
  : >"$results"
  started=$SECONDS
  for road in packaging loading; do
    awk -v road="$road" '$1 == "main" || $1 == "card" { print road, $1 "@" $2 }' "$out/sites-$road"
  done | run_jobs allocator_job
  report sites "$started"
fi

if [ "$mode" = last ] || [ "$mode" = all ]; then
  export results=$out/last.results
  : >"$results"
  started=$SECONDS
  for road in packaging loading; do
    count=$(cat "$out/main-count-$road")
    for ((n = count - 399; n <= count; ++n)); do
      echo "$road main:$n"
    done
  done | run_jobs allocator_job
  report last "$started"
fi

if [ "$mode" = ulimit ] || [ "$mode" = all ]; then
  build_release
  export runs=$out/ulimit
  rm -rf "$runs"
  mkdir -p "$runs"
  run_in "$run_build" "$run_build/vuq-runtime/vuq-gemm-e2e" "$out/save-1024" \
    VUQ_GEMM_DIMENSION=1024 VUQ_GEMM_PACKAGE="$out/saved-1024.vuqpkg" VUQ_GEMM_PACKAGE_ONLY=
  [ "$(cat "$out/save-1024/status")" = 0 ] || {
    echo "the 1024 package was not saved: $(cat "$out/save-1024/stderr")" >&2
    exit 1
  }
  export results=$out/ulimit.results
  : >"$results"
  started=$SECONDS
  for run in 2048 1024-loaded; do
    for ((kb = 30000; kb <= 700000; kb += 1000)); do
      echo "$run $kb"
    done
  done | run_jobs ulimit_job
  report ulimit "$started"
fi

exit "$failures"
