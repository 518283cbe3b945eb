#!/usr/bin/env bash
# Runs the large-body benchmark inside a network namespace of its own (loopback only).
#   bench/run_large.sh [build-folder] [MiB-per-body] [time-limit-seconds]
# The build folder defaults to ./build; build the target http_large first.
set -euo pipefail
BUILD_DIR=${1:-build}
BIN="$BUILD_DIR/bench/http_large"
if [ ! -x "$BIN" ]; then
  echo "build $BIN first (ninja -C $BUILD_DIR http_large)" >&2
  exit 1
fi
exec unshare --map-root-user --net -- bash -c 'ip link set lo up; exec "$0" "$1" "$2"' "$BIN" "${2:-8}" "${3:-60}"
