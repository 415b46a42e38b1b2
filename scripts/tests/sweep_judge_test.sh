#!/usr/bin/env bash
# The allocation sweep's judge on made-up runs: each case below leaves a run's
# files in a directory of its own and checks the verdict that
# `scripts/sweep-allocations.sh --judge` gives on it; then the calls it
# refuses.
set -euo pipefail
sweep=$(realpath "$(dirname "$0")/../sweep-allocations.sh")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

marker='all blocked FP32 GEMM iterations passed'
passed='{"level":"INFO","fields":{"message":"all blocked FP32 GEMM iterations passed"}}'
violation='{"level":"WARN","fields":{"message":"card protocol violation","check":"J10"}}'
oom='vuq-gemm-e2e: out of memory'
tool_line='vuq-gemm-e2e: tool failed: qubc exited with status 1'

# One case: NAME|ALLOCATOR|STATUS|FAILED|STDOUT|STDERR|LEFT|VERDICT. FAILED is
# the third number of the counts file ("-": no file); STDOUT and STDERR are
# lines joined by "\n"; LEFT is a file left in the run's directory, where
# each case also asks for "saved.vuqpkg", written unless LEFT is "unwritten".
cases="passed, allocation failed and worked around|yes|0|1|$passed||-|ok
passed, allocation never reached|yes|0|0|$passed||-|unreached
passed, no counts written|yes|0|-|$passed||-|unreached
101 with its one line, allocation failed|yes|101|1||$oom|-|ok
101 with its one line, allocation never reached|yes|101|0||$oom|-|FINDING: status 101 with no allocation failed
101 with a second line|yes|101|1||warning: something\\n$oom|-|FINDING: status 101 with 2 lines
101 with its line not last|yes|101|1||$oom\\nwarning: something|-|FINDING: status 101 without its line last
101 and a protocol violation on standard output|yes|101|1|$violation|$oom|-|FINDING: status 101 with a card protocol violation
101 and a protocol violation on standard error|yes|101|1||card protocol violation\\n$oom|-|FINDING: status 101 with a card protocol violation
passed and a protocol violation on standard output|yes|0|1|$violation\\n$passed||-|FINDING: status 0 with a card protocol violation
101 leaving a temporary file|yes|101|1||$oom|.saved.vuqpkg.0123456789abcdef.tmp|FINDING: status 101 and left .saved.vuqpkg.0123456789abcdef.tmp
passed leaving a temporary file|yes|0|1|$passed||.memory.bin.0123456789abcdef.tmp|FINDING: status 0 and left .memory.bin.0123456789abcdef.tmp
passed without its output|yes|0|1|$passed||unwritten|FINDING: passed without writing {dir}/saved.vuqpkg
passed with standard error|yes|0|1|$passed|warning: something|-|FINDING: passed with standard error
passed without its last line|yes|0|1|||-|FINDING: passed without its last line
passed leaving its work directory|yes|0|1|$passed||vuq-stack-gemm-1a2b3c|FINDING: passed and left its work directory
aborted|yes|134|1||$oom|-|FINDING: status 134
killed|yes|137|0|||-|FINDING: status 137
under a limit, passed|no|0|-|$passed||-|unreached
under a limit, 101 with its one line|no|101|-||$oom|-|ok
under a limit, 101 after the lines of the tool it names|no|101|-||qubc: out of memory\\n$tool_line|-|ok
under a limit, 101 after other lines|no|101|-||qub-objdump: out of memory\\n$tool_line|-|FINDING: status 101 with 2 lines
under a limit, a protocol violation|no|101|-|$violation|$oom|-|FINDING: status 101 with a card protocol violation"

failures=0
count=0
while IFS='|' read -r name allocator status failed stdout stderr left expected; do
  count=$((count + 1))
  dir=$work/$count
  mkdir -p "$dir"
  echo "$status" >"$dir/status"
  if [ -n "$stdout" ]; then printf '%b\n' "$stdout"; fi >"$dir/stdout"
  if [ -n "$stderr" ]; then printf '%b\n' "$stderr"; fi >"$dir/stderr"
  [ "$failed" = - ] || echo "1200 40 $failed" >"$dir/counts"
  [ "$left" = unwritten ] || echo package >"$dir/saved.vuqpkg"
  case "$left" in
    - | unwritten) ;;
    vuq-stack-gemm-*) mkdir "$dir/$left" ;;
    *) : >"$dir/$left" ;;
  esac
  expected=${expected//\{dir\}/$dir}
  verdict=$(bash "$sweep" --judge "$dir" "$allocator" "$marker" "$dir/saved.vuqpkg")
  if [ "$verdict" != "$expected" ]; then
    echo "$name: the verdict is \"$verdict\", not \"$expected\"" >&2
    failures=$((failures + 1))
  fi
done <<<"$cases"

# Calls the judge refuses, with its usage line and status 2: the words after
# the directory, joined by "|". An allocator word other than yes or no is
# refused as too few words are.
usage="usage: $sweep --judge DIR yes|no MARKER [FILE...]"
refused="Yes|$marker
YES|$marker
y|$marker
1|$marker
|$marker
yes no|$marker
yes"
while IFS='|' read -r -a words; do
  count=$((count + 1))
  status=0
  bash "$sweep" --judge "$work/1" "${words[@]}" >"$work/out" 2>"$work/err" || status=$?
  if [ "$status" != 2 ] || [ -s "$work/out" ] || [ "$(cat "$work/err")" != "$usage" ]; then
    echo "judging with \"${words[*]}\": status $status, standard output \"$(cat "$work/out")\"" \
      "and standard error \"$(cat "$work/err")\", not 2 and the usage line" >&2
    failures=$((failures + 1))
  fi
done <<<"$refused"

echo "$count cases, $failures wrong"
[ "$failures" = 0 ]
