#!/usr/bin/env bash
# Every test program's listing, which CTest runs when it starts to find the
# program's cases, may take as long as one of its cases: on a loaded machine
# a sanitizer build's listing takes seconds, and CMake's own limit for it (5)
# would stop the whole run. Reads the discovery scripts of the build tree
# given as the one argument.
set -euo pipefail
build=$1
found=0
failed=0
while IFS= read -r -d '' script; do
  case_timeout=$(sed -n 's/.*TEST_PROPERTIES \[==\[.*TIMEOUT;\([0-9]*\).*\]==\].*/\1/p' "$script")
  listing_timeout=$(sed -n 's/.*TEST_DISCOVERY_TIMEOUT \[==\[\([0-9]*\)\]==\].*/\1/p' "$script")
  found=$((found + 1))
  if [[ -z $case_timeout || -z $listing_timeout ]]; then
    echo "unreadable: $script"
    failed=1
  elif ((listing_timeout < case_timeout)); then
    echo "listing limit ${listing_timeout}s below the cases' ${case_timeout}s: $script"
    failed=1
  fi
done < <(find "$build" -name '*_include.cmake' -print0)
if ((found == 0)); then
  echo "no discovery scripts under $build"
  exit 1
fi
if ((failed)); then
  exit 1
fi
echo "$found test programs, each listed within its cases' limit"
