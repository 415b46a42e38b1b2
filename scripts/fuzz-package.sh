#!/usr/bin/env bash
# Fuzzes the application package reader for SECONDS seconds (default 300);
# see scripts/fuzz.sh, which runs this and the other fuzz targets and checks
# SECONDS.
set -euo pipefail
[ $# -le 1 ] || { echo "usage: $0 [SECONDS]" >&2; exit 2; }
exec bash "$(dirname "$0")/fuzz.sh" package "$@"
