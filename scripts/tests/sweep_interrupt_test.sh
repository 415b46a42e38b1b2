#!/usr/bin/env bash
# The allocation sweep interrupted in each of its phases: each case runs the
# sweep on stand-ins (a setup and a cmake that do nothing, a program that
# passes, writing what its settings ask for), those of the phase named staying
# under way, sends the signal to the sweep's process group once they are, as a
# Ctrl-C at the terminal does, and checks the sweep's status, that its
# standard error ends with the line that counts them and that it ended them.
set -euo pipefail
set -m # each sweep a process group of its own, with SIGINT not ignored
source_sweep=$(realpath "$(dirname "$0")/../sweep-allocations.sh")
work=$(mktemp -d)
# The stand-ins of the case in DIR still under way, known by that directory
# in their environment.
left_under_way() {
  local file
  for file in "$1"/under-way.*; do
    [ -e "$file" ] || continue
    ! grep -qzx "SWEEP_TEST_DIR=$1" "/proc/${file##*.}/environ" 2>/dev/null || echo "${file##*.}"
  done
}
end_left_under_way() {
  local pid
  for pid in $(left_under_way "$1"); do
    kill -KILL "$pid" 2>/dev/null || true
  done
}
cleanup() {
  [ -z "${dir-}" ] || end_left_under_way "$dir"
  rm -rf "$work"
}
trap cleanup EXIT

# The sweep's copy sits in a tree of its own, beside the stand-in of setup.
mkdir -p "$work/repo/scripts" "$work/bin"
cp "$source_sweep" "$work/repo/scripts/sweep-allocations.sh"
sweep=$work/repo/scripts/sweep-allocations.sh

# Every stand-in: what it is (the cmake call, "setup" or its run's directory)
# matched against SWEEP_TEST_UNDER_WAY says whether it stays under way, noting
# itself as SWEEP_TEST_DIR/under-way.PID first. A run notes in
# SWEEP_TEST_DIR/held that it holds the sweep's standard error, which it must
# not.
cat >"$work/stand-in" <<'EOF'
#!/usr/bin/env bash
case "$0" in
  */cmake) what="cmake $*" ;;
  */setup.sh) what=setup ;;
  *)
    what=$PWD
    for fd in /proc/$$/fd/*; do
      [ ! "$fd" -ef "$SWEEP_TEST_DIR/stderr" ] || : >"$SWEEP_TEST_DIR/held"
    done
    ;;
esac
if [[ $what == $SWEEP_TEST_UNDER_WAY ]]; then
  : >"$SWEEP_TEST_DIR/under-way.$$"
  exec sleep 600
fi
[ -z "${VUQ_GEMM_PACKAGE-}" ] || echo package >"$VUQ_GEMM_PACKAGE"
[ -z "${VUQ_TEST_ALLOCATION_COUNTS-}" ] || echo "1200 40 0" >"$VUQ_TEST_ALLOCATION_COUNTS"
[ -z "${VUQ_TEST_ALLOCATION_SITES-}" ] || printf 'main 1a2b f\nmain 5e6f f\ncard 3c4d f\ncard 7a8b f\n' >"$VUQ_TEST_ALLOCATION_SITES"
echo 'all blocked FP32 GEMM iterations passed'
EOF
chmod +x "$work/stand-in"
cp "$work/stand-in" "$work/repo/scripts/setup.sh"
cp "$work/stand-in" "$work/bin/cmake"
for program in test/vuq-runtime/vuq-gemm-e2e test/vuq-runtime/gemm-e2e/vuq-gemm-e2e-failing-allocator \
  run/vuq-runtime/vuq-gemm-e2e; do
  mkdir -p "$(dirname "$work/$program")"
  cp "$work/stand-in" "$work/$program"
done

# One case: PHASE|MODE|UNDER WAY|STAND-INS|RUNS|SIGNAL, UNDER WAY being what
# stays under way (a pattern of the stand-ins' names for themselves),
# STAND-INS how many do once the phase is under way, and RUNS how many of them
# are runs, which the line must count. Runs go 4 at once; the sites phase has
# 4 sites. Each signal comes in a phase of each kind: a command in the
# foreground, a run of the sweep's own shell, runs of the job list.
cases="setup|sites|setup|1|0|TERM
the test build|sites|cmake --build $work/test *|1|0|INT
saving the 64 package|sites|*/save-64|1|1|INT
saving the 64 package with blocks|sites|*/save-64-blocks|1|1|TERM
counting|sites|*/allocator/count-*|4|4|TERM
failing sites|sites|*/allocator/*/*|4|4|INT
failing the last allocations|last|*/allocator/*/*|4|4|TERM
the Release build|ulimit|cmake --build $work/run *|1|0|TERM
saving the 1024 package|ulimit|*/save-1024|1|1|INT
under limits|ulimit|*/ulimit/*/*|4|4|INT"

# How many stand-ins of the case's sweep are under way (into `reached`), and
# a pause of a tenth of a second: both without a process of their own, which
# would take time from the sweep on a busy machine.
count_under_way() {
  local files=("$dir"/under-way.*)
  [ -e "${files[0]}" ] || files=()
  reached=${#files[@]}
}
mkfifo "$work/never"
exec {never}<>"$work/never"
pause() { read -r -t 0.1 -u "$never" || true; }

failures=0
count=0
while IFS='|' read -r phase mode under_way stand_ins runs signal; do
  count=$((count + 1))
  dir=$work/$count
  mkdir -p "$dir"
  PATH=$work/bin:$PATH SWEEP_TEST_DIR=$dir SWEEP_TEST_UNDER_WAY=$under_way VUQ_SWEEP_JOBS=4 \
    VUQ_TEST_BUILD_DIR=$work/test VUQ_RUN_BUILD_DIR=$work/run VUQ_SWEEP_DIR=$dir/sweep \
    bash "$sweep" "$mode" >"$dir/stdout" 2>"$dir/stderr" </dev/null {never}<&- &
  pid=$!
  count_under_way
  while ((reached < stand_ins)) && kill -0 "$pid" 2>/dev/null; do
    pause
    count_under_way
  done
  ((reached < stand_ins)) || kill -"$signal" -- "-$pid"
  status=0
  wait "$pid" || status=$?
  expected_status=130
  [ "$signal" = INT ] || expected_status=143
  expected="$sweep: interrupted by SIG$signal; runs under way ended: $runs"
  if ((reached < stand_ins)); then
    echo "$phase, SIG$signal: the sweep ended with status $status, $reached under way:" \
      "$(cat "$dir/stderr")" >&2
    failures=$((failures + 1))
  elif [ "$status" != "$expected_status" ] || [ "$(tail -n 1 "$dir/stderr")" != "$expected" ] ||
    [ "$(grep -c 'interrupted by' "$dir/stderr")" != 1 ]; then
    echo "$phase, SIG$signal: status $status and standard error \"$(cat "$dir/stderr")\"," \
      "not $expected_status and \"$expected\" last" >&2
    failures=$((failures + 1))
  fi
  left=$(left_under_way "$dir" | wc -l)
  if ((left > 0)); then
    echo "$phase: the sweep left $left under way" >&2
    failures=$((failures + 1))
    end_left_under_way "$dir"
  fi
  if [ -e "$dir/held" ]; then
    echo "$phase: a run held the sweep's standard error" >&2
    failures=$((failures + 1))
  fi
done <<<"$cases"

echo "$count cases, $failures wrong"
[ "$failures" = 0 ]
