#!/usr/bin/env bash
# Makes memory run out everywhere in the program and checks that each run
# still ends as an ordinary failure (status 101 and one line on standard error
# starting "vuq-gemm-e2e: ") or passes with every output element checked:
#
#   bash scripts/sweep-allocations.sh [sites|last|ulimit|all]
#
#   sites   (the default) the failing-allocator build of the program
#           (scripts/test.sh's sanitizer build) at dimension 64 on
#           sim:vuq0?threads=4, under each setting below and on each road
#           (packaging, and loading a saved package) it applies to: records
#           every allocation's call stack in three counting runs each, then
#           fails the first allocation of each distinct call stack (a site)
#           once, on the program's thread for the sites seen there and on the
#           card's threads for theirs, in a run of the first setting and road
#           that recorded it
#   last    the same build: fails each of the last 400 allocations of the
#           program's thread (VUQ_TEST_FAIL_ALLOCATION=main:N) on each road,
#           with the first setting
#   ulimit  the Release program as scripts/run.sh builds it, under ulimit -v
#           from 30,000 to 700,000 KB in steps of 1,000: the default 2048 run,
#           and the 1024 run loading a package saved before
#   all     the three, one after another
#
# A run whose chosen allocation was not reached (it passed without it) is
# tried again, up to three times in all, and then counted as not reached. A
# run that failed must end with status 101 and one line, the chosen
# allocation failed (under ulimit -v, an SDK tool's own lines may come first
# when the program's line names that tool); a run that passed must show it
# passed, with nothing on standard error, its files written and no work
# directory left. Either way the card reports no protocol violation, in
# either stream, and no temporary file (*.tmp) is left beside the outputs.
# Anything else (an abort, a sanitizer report, a leak, a hang of more than
# VUQ_SWEEP_TIMEOUT seconds, default 300, another line) is a finding: its
# run's directory is kept, with the site's call stack symbolized, and the
# script ends with status 1. So it does when a counting run recorded no
# site, when a mode made no run, or when more than one in twenty of a mode's
# sites, indices or limits were not reached.
# VUQ_SWEEP_JOBS runs go at once (default: the number of cores); builds go to
# VUQ_TEST_BUILD_DIR (build/test) and VUQ_RUN_BUILD_DIR (build/run) as with
# the other scripts, results to VUQ_SWEEP_DIR (build/sweep). Interrupted
# (SIGINT, SIGTERM), the sweep ends the runs under way, which sit in process
# groups of their own, starts no other, and says so on its standard error.
#
#   bash scripts/sweep-allocations.sh --judge DIR yes|no MARKER [FILE...]
#
# prints the verdict on one run left in DIR (see `judge` below) and does
# nothing else.
set -euo pipefail

# The verdict on the run left in DIR (its status, stdout, stderr and, for a
# failing-allocator run, counts), one line: "ok" when it ran out of memory
# and ended as it must, "unreached" when it passed without running out (its
# chosen allocation never came, or its limit was never reached), or
# "FINDING: WHY". ALLOCATOR is yes for a failing-allocator run; MARKER is the
# log message of a good ending; FILES are those a good ending wrote.
judge() {
  local dir=$1 allocator=$2 marker=$3
  shift 3
  local status lines failed=no left
  status=$(cat "$dir/status")
  lines=$(wc -l <"$dir/stderr")
  if [ "$allocator" = yes ] && [ "$(cut -d' ' -f3 "$dir/counts" 2>/dev/null)" = 1 ]; then
    failed=yes
  fi
  # The card's warnings go wherever the log goes: standard output with JSON
  # lines.
  if grep -q 'card protocol violation' "$dir/stdout" "$dir/stderr"; then
    echo "FINDING: status $status with a card protocol violation"
    return
  fi
  left=$(find "$dir" -maxdepth 1 -name '*.tmp' -printf '%f\n' | sort | paste -s -d' ')
  if [ -n "$left" ]; then
    echo "FINDING: status $status and left $left"
    return
  fi
  case "$status" in
    0)
      [ ! -s "$dir/stderr" ] || {
        echo "FINDING: passed with standard error"
        return
      }
      grep -q "$marker" "$dir/stdout" || {
        echo "FINDING: passed without its last line"
        return
      }
      local file
      for file in "$@"; do
        [ -s "$file" ] || {
          echo "FINDING: passed without writing $file"
          return
        }
      done
      ! compgen -G "$dir/vuq-stack-gemm-*" >/dev/null || {
        echo "FINDING: passed and left its work directory"
        return
      }
      # Passed with its allocation failed: the program worked around it.
      if [ "$failed" = yes ]; then
        echo ok
      else
        echo unreached
      fi
      ;;
    101)
      [ -z "$(tail -c 1 "$dir/stderr" | tr -d '\n')" ] && tail -n 1 "$dir/stderr" |
        grep -q '^vuq-gemm-e2e: ' || {
        echo "FINDING: status 101 without its line last"
        return
      }
      if [ "$allocator" = yes ]; then
        [ "$lines" = 1 ] || {
          echo "FINDING: status 101 with $lines lines"
          return
        }
        [ "$failed" = yes ] || {
          echo "FINDING: status 101 with no allocation failed"
          return
        }
      elif [ "$lines" != 1 ]; then
        # An SDK tool writes its own lines before the program's, which names
        # it (docs/limits.md); nothing else may.
        local tool
        tool=$(tail -n 1 "$dir/stderr" | sed -n 's/^vuq-gemm-e2e: tool failed: \(qubc\|qub-objdump\) .*/\1/p')
        [ -n "$tool" ] && ! head -n -1 "$dir/stderr" | grep -qv "^$tool: " || {
          echo "FINDING: status 101 with $lines lines"
          return
        }
      fi
      echo ok
      ;;
    *)
      echo "FINDING: status $status"
      ;;
  esac
}

if [ "${1-}" = --judge ]; then
  if (($# < 4)) || { [ "$3" != yes ] && [ "$3" != no ]; }; then
    echo "usage: $0 --judge DIR yes|no MARKER [FILE...]" >&2
    exit 2
  fi
  shift
  judge "$@"
  exit 0
fi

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

# The settings of the sites mode, in the order in which a site goes to the
# first that records it: "NAME|ROADS|VARIABLES". In the variables, {dir} is
# the run's own directory. The first is the one of the end-to-end tests; the
# last two leave the program's thread a saved 64 package of their own to load.
export settings_table='json|packaging loading|VUQ_LOG_FORMAT=json
text-log|packaging loading|VUQ_LOG=info,vuq_sim=debug
package-only|packaging loading|VUQ_LOG_FORMAT=json VUQ_GEMM_PACKAGE={dir}/saved.vuqpkg VUQ_GEMM_PACKAGE_ONLY=
profiles|packaging|VUQ_LOG_FORMAT=json VUQ_PROFILE_OUTPUT={dir}/profile.bin VUQ_MEMORY_PROFILE_OUTPUT={dir}/memory.bin
runs|packaging loading|VUQ_LOG_FORMAT=json VUQ_GEMM_RUNS=2 VUQ_GEMM_SRAM_CHECK_BLOCK=0,0 VUQ_HOST_WRITE_JITTER_MAX_US=50 VUQ_HOST_WRITE_JITTER_SEED=7 VUQ_CLOCK_HZ=1000000000
blocks|packaging loading|VUQ_LOG_FORMAT=json VUQ_GEMM_ROW_BLOCK=20 VUQ_GEMM_INNER_BLOCK=32'

# The settings' names, and the roads and variables of one.
setting_names() { cut -d'|' -f1 <<<"$settings_table"; }
setting_roads() { awk -F'|' -v name="$1" '$1 == name { print $2 }' <<<"$settings_table"; }
setting_variables() { awk -F'|' -v name="$1" '$1 == name { print $3 }' <<<"$settings_table"; }

# The saved package a setting's runs load on the loading road: one made with
# its row and inner blocks, where it sets them.
saved_package() {
  case "$1" in
    blocks) echo "$out/saved-64-blocks.vuqpkg" ;;
    *) echo "$out/saved-64.vuqpkg" ;;
  esac
}

# One run of a program in a fresh directory DIR (its TMPDIR), with the
# environment of the end-to-end tests and the settings given as NAME=VALUE.
# Leaves stdout, stderr and status in DIR. The program runs in a process
# group of its own, which a timeout ends whole, the SDK tools it started
# among it; its number is kept in $running while it runs, for an interrupted
# sweep to end. After an interruption this starts no run and judges none: it
# ends the shell that called it.
run_in() {
  local build=$1 program=$2 dir=$3
  shift 3
  [ ! -e "$stopped" ] || exit 130
  rm -rf "$dir"
  mkdir -p "$dir"
  # The caller's own settings of the program never reach it.
  local unset=() name
  for name in $(compgen -e); do
    [[ $name != VUQ_* && $name != NO_COLOR ]] || unset+=(-u "$name")
  done
  local status=0 TIMEFORMAT='%R %U %S' group
  # Waited for, not run in the foreground, so that a signal to this shell
  # is acted on at once.
  {
    time {
      (
        # This process becomes `timeout`, which leads the group: noted
        # before the check, so that an interruption either sees it or
        # comes before the check.
        : >"$running/$BASHPID"
        [ ! -e "$stopped" ] || exit 130
        cd "$dir"
        exec env "${unset[@]}" QUIBEL_SDK_ENABLED="$build/sdk" VUQ_CONFIG="$build/sim/vuq-sim.cfg" \
          VUQ_DEVICE=sim:vuq0 TMPDIR="$dir" "$@" \
          timeout -s KILL "$VUQ_SWEEP_TIMEOUT" "$program"
      ) >"$dir/stdout" 2>"$dir/stderr" </dev/null {sweep_stderr}>&- &
      group=$!
      wait "$group"
    }
  } 2>"$dir/time" || status=$?
  rm -f "$running/$group"
  [ ! -e "$stopped" ] || exit 130
  echo "$status" >"$dir/status"
}

# The wall-clock and processor seconds of the run in DIR.
run_time() {
  tail -n 1 "$1/time" | awk '{ printf "%s %.2f", $1, $2 + $3 }'
}

symbolize() {
  command -v addr2line >/dev/null || return 0
  local frame file offset
  for frame in $(cut -d' ' -f6-); do
    file=${frame%+0x*}
    offset=${frame##*+}
    [ -f "$file" ] || continue
    echo "$(addr2line -f -C -e "$file" "$(printf '%x' $((offset - 1)))" | paste -s -d' ')"
  done | cut -c1-240
}

# One failing-allocator run of a setting on a road, failing POINT (main:N,
# main@SITE or card@SITE), tried up to three times until its allocation
# fails. Appends its result line: VERDICT WALL CPU SETTING ROAD POINT STATUS
# TRIES, VERDICT being ok, unreached or FINDING.
allocator_job() {
  local setting=$1 road=$2 point=$3
  local dir=$runs/$setting-$road/${point//[:@]/-}
  local variables=() variable marker='all blocked FP32 GEMM iterations passed' files=()
  for variable in $(setting_variables "$setting"); do
    variables+=("${variable//\{dir\}/$dir}")
  done
  [ "$road" = packaging ] || variables+=(VUQ_GEMM_LOAD_PACKAGE="$(saved_package "$setting")")
  case "$setting" in
    package-only)
      marker='packaged blocked FP32 GEMM'
      files=("$dir/saved.vuqpkg")
      ;;
    profiles) files=("$dir/profile.bin" "$dir/memory.bin") ;;
  esac
  local try why='' wall=0 cpu=0 verdict
  for try in 1 2 3; do
    run_in "$test_build" "$failing" "$dir" VUQ_DEVICE='sim:vuq0?threads=4' VUQ_GEMM_DIMENSION=64 \
      VUQ_TEST_ALLOCATION_COUNTS="$dir/counts" VUQ_TEST_FAIL_ALLOCATION="$point" "${variables[@]}"
    read -r run_wall run_cpu <<<"$(run_time "$dir")"
    wall=$(awk -v a="$wall" -v b="$run_wall" 'BEGIN { print a + b }')
    cpu=$(awk -v a="$cpu" -v b="$run_cpu" 'BEGIN { print a + b }')
    verdict=$(judge "$dir" yes "$marker" "${files[@]}")
    [ "$verdict" = unreached ] || break
  done
  if [[ $verdict == FINDING:* ]]; then
    why=${verdict#FINDING: }
    verdict=FINDING
  fi
  echo "$verdict $wall $cpu $setting $road $point $(cat "$dir/status") $try${why:+: $why}" >>"$results"
  if [ "$verdict" = FINDING ]; then
    if [[ $point == *@* ]]; then
      grep -h " ${point#*@} " "$out"/sites-*-"$road" | head -n 1 | symbolize >"$dir/site" || true
    fi
  else
    rm -rf "$dir"
  fi
}

# One counting run of a setting on a road, number I.
count_job() {
  local setting=$1 road=$2 i=$3
  local dir=$runs/count-$setting-$road-$i
  local variables=() variable
  for variable in $(setting_variables "$setting"); do
    variables+=("${variable//\{dir\}/$dir}")
  done
  [ "$road" = packaging ] || variables+=(VUQ_GEMM_LOAD_PACKAGE="$(saved_package "$setting")")
  run_in "$test_build" "$failing" "$dir" VUQ_DEVICE='sim:vuq0?threads=4' VUQ_GEMM_DIMENSION=64 \
    VUQ_TEST_ALLOCATION_COUNTS="$dir/counts" VUQ_TEST_ALLOCATION_SITES="$dir/sites" "${variables[@]}"
}

# One Release run under `ulimit -v` of a job line "RUN KB"; the limit counts
# as not reached when the run passed under it.
ulimit_job() {
  local run=$1 kb=$2
  local dir=$runs/$run/$kb
  local settings=()
  [ "$run" = 2048 ] || settings=(VUQ_GEMM_DIMENSION=1024 VUQ_GEMM_LOAD_PACKAGE="$out/saved-1024.vuqpkg")
  (
    ulimit -v "$kb"
    run_in "$run_build" "$run_build/vuq-runtime/vuq-gemm-e2e" "$dir" "${settings[@]}"
  )
  [ ! -e "$stopped" ] || exit 130
  local why='' verdict
  verdict=$(judge "$dir" no 'all blocked FP32 GEMM iterations passed')
  if [[ $verdict == FINDING:* ]]; then
    why=${verdict#FINDING: }
    verdict=FINDING
  fi
  echo "$verdict $(run_time "$dir") ulimit $run $kb $(cat "$dir/status") 1${why:+: $why}" \
    "$(tail -n 1 "$dir/stderr")" >>"$results"
  [ "$verdict" = FINDING ] || rm -rf "$dir"
}

export -f run_in run_time judge symbolize count_job allocator_job ulimit_job setting_names \
  setting_roads setting_variables saved_package

# Runs the job lines of the file JOBS, VUQ_SWEEP_JOBS at once, each with the
# function FUNCTION: run_jobs FUNCTION JOBS. Waited for, so that a signal to
# this shell is acted on at once.
run_jobs() {
  xargs -P "$jobs" -L 1 bash -c "$1"' "$@"' _ <"$2" &
  xargs_pid=$!
  wait "$xargs_pid"
  xargs_pid=
}

# The saved 64 packages and three counting runs of each setting on each road:
# the sites seen on each side in any of them, each with its first line, in
# the order of their first allocations in the first run that saw them.
count_sites() {
  local name
  for name in 64 64-blocks; do
    local blocks=()
    [ "$name" = 64 ] || blocks=(VUQ_GEMM_ROW_BLOCK=20 VUQ_GEMM_INNER_BLOCK=32)
    run_in "$test_build" "$test_build/vuq-runtime/vuq-gemm-e2e" "$out/save-$name" \
      VUQ_GEMM_DIMENSION=64 VUQ_GEMM_PACKAGE="$out/saved-$name.vuqpkg" VUQ_GEMM_PACKAGE_ONLY= \
      "${blocks[@]}"
    [ "$(cat "$out/save-$name/status")" = 0 ] || {
      echo "the $name package was not saved: $(cat "$out/save-$name/stderr")" >&2
      exit 1
    }
  done
  local setting road i
  for setting in $(setting_names); do
    for road in $(setting_roads "$setting"); do
      for i in 1 2 3; do
        echo "$setting $road $i"
      done
    done
  done >"$out/count.jobs"
  run_jobs count_job "$out/count.jobs"
  rm -f "$out"/sites-*
  for setting in $(setting_names); do
    for road in $(setting_roads "$setting"); do
      for i in 1 2 3; do
        local dir=$runs/count-$setting-$road-$i
        [ "$(cat "$dir/status")" = 0 ] && [ -s "$dir/sites" ] && ! grep -q '^lost' "$dir/sites" || {
          echo "counting run $dir failed or recorded no site: $(cat "$dir/stderr")" >&2
          exit 1
        }
      done
      cat "$runs"/count-"$setting"-"$road"-{1,2,3}/sites | awk '!seen[$1 " " $2]++' \
        >"$out/sites-$setting-$road"
      # The fewest of the three: the index of an allocation moves by a few from
      # run to run (the program's thread takes part in the card's work).
      cut -d' ' -f1 "$runs"/count-"$setting"-"$road"-{1,2,3}/counts | sort -n | head -n 1 \
        >"$out/main-count-$setting-$road"
      echo "$setting, $road: $(grep -c '^main' "$out/sites-$setting-$road") sites on the" \
        "program's thread, $(grep -c '^card' "$out/sites-$setting-$road") on the card's threads," \
        "$(cat "$out/main-count-$setting-$road") allocations on the program's thread"
    done
  done
}

# The summary of a mode from its results, POINTS being the sites, indices or
# limits it chose; sets `failures` when it must fail.
report() {
  local name=$1 started=$2 points=$3
  awk -v name="$name" -v points="$points" -v elapsed=$((SECONDS - started)) -v jobs="$jobs" '
    {
      tries = $8; sub(/:.*/, "", tries); runs += tries; wall += $2; cpu += $3
      if ($1 == "ok") failed++; else if ($1 == "unreached") unreached++; else findings++
      s = $4 " " $5; swall[s] += $2; sruns[s] += tries; spoints[s]++
      if ($1 == "ok") sfailed[s]++; else if ($1 == "unreached") sunreached[s]++
    }
    END {
      unit = name == "ulimit" ? "limits" : name == "last" ? "indices" : "sites"
      what = name == "ulimit" ? "ran out of memory" : "failed their allocation"
      printf "%s: %d %s, %d runs, %d %s (%.1f%%), %d not reached, %d findings, %d s with %d at once (%.0f processor seconds, %.0f s on 8 cores)\n",
        name, points, unit, runs, failed, what, points ? 100 * failed / points : 0, unreached,
        findings, elapsed, jobs, cpu, cpu / 8
      for (s in spoints)
        printf "  %s: %d %s, %d runs, %d %s, %d not reached, %.0f s of runs\n", s, spoints[s],
          unit, sruns[s], sfailed[s], what, sunreached[s], swall[s]
    }' "$results"
  grep '^FINDING' "$results" || true
  local made findings unreached
  made=$(wc -l <"$results")
  findings=$(grep -c '^FINDING' "$results" || true)
  unreached=$(grep -c '^unreached' "$results" || true)
  if [ "$made" = 0 ]; then
    echo "$name: no run was made" >&2
    failures=1
  fi
  if [ "$made" != "$points" ]; then
    echo "$name: $made results for $points chosen" >&2
    failures=1
  fi
  if ((unreached * 20 > points)); then
    echo "$name: more than one in twenty not reached ($unreached of $points)" >&2
    failures=1
  fi
  [ "$findings" = 0 ] || failures=1
}

# Ends the runs under way and says so. Each sits in a process group of its
# own, which a signal from the terminal does not reach; with the mark set,
# no other starts, and a run that was about to start its group when the
# groups were first ended is caught by a later pass.
interrupted() {
  trap - INT TERM
  : >"$stopped"
  [ -z "${xargs_pid-}" ] || kill "$xargs_pid" 2>/dev/null || true
  local ended=() file
  for _ in 1 2 3; do
    for file in "$running"/*; do
      [ -e "$file" ] || continue
      ! kill -KILL -- "-${file##*/}" 2>/dev/null || ended+=("${file##*/}")
    done
    sleep 0.2
  done
  local count=0
  ((${#ended[@]} == 0)) || count=$(printf '%s\n' "${ended[@]}" | sort -u | wc -l)
  echo "$0: interrupted by SIG$1; runs under way ended: $count" >&"$sweep_stderr"
  if [ "$1" = INT ]; then
    exit 130
  fi
  exit 143
}

# The sweep's own standard error, for the interruption's line: a signal may
# come while a run started from this shell is timed, with standard error
# going into that run's `time`.
exec {sweep_stderr}>&2
failures=0
failing=$test_build/vuq-runtime/gemm-e2e/vuq-gemm-e2e-failing-allocator
mkdir -p "$out"
running=$out/running
stopped=$out/interrupted
rm -rf "$running" "$stopped"
mkdir -p "$running"
xargs_pid=
trap 'interrupted INT' INT
trap 'interrupted TERM' TERM
export out failing test_build run_build running stopped sweep_stderr

bash scripts/setup.sh

if [ "$mode" = sites ] || [ "$mode" = last ] || [ "$mode" = all ]; then
  build_test
  export runs=$out/allocator
  rm -rf "$runs"
  mkdir -p "$runs"
  started=$SECONDS
  count_sites
  echo "counting: $((SECONDS - started)) s"
fi

if [ "$mode" = sites ] || [ "$mode" = all ]; then
  export results=$out/sites.results
  : >"$results"
  started=$SECONDS
  # Each distinct site once, in a run of the first setting and road that
  # recorded it.
  for setting in $(setting_names); do
    for road in $(setting_roads "$setting"); do
      awk -v setting="$setting" -v road="$road" \
        '$1 == "main" || $1 == "card" { print setting, road, $1 "@" $2 }' \
        "$out/sites-$setting-$road"
    done
  done | awk '!seen[$3]++' >"$out/sites.jobs"
  run_jobs allocator_job "$out/sites.jobs"
  report sites "$started" "$(wc -l <"$out/sites.jobs")"
fi

if [ "$mode" = last ] || [ "$mode" = all ]; then
  export results=$out/last.results
  : >"$results"
  started=$SECONDS
  for road in packaging loading; do
    count=$(cat "$out/main-count-json-$road")
    for ((n = count - 399; n <= count; ++n)); do
      echo "json $road main:$n"
    done
  done >"$out/last.jobs"
  run_jobs allocator_job "$out/last.jobs"
  report last "$started" "$(wc -l <"$out/last.jobs")"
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
  done >"$out/ulimit.jobs"
  run_jobs ulimit_job "$out/ulimit.jobs"
  report ulimit "$started" "$(wc -l <"$out/ulimit.jobs")"
fi

exit "$failures"
