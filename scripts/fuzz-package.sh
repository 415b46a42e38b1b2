#!/usr/bin/env bash
# Fuzzes the application package reader for SECONDS seconds (default 300);
# see scripts/fuzz.sh, which runs this and the other fuzz targets.
set -euo pipefail
exec bash "$(dirname "$0")/fuzz.sh" package "${1:-300}"
