#!/usr/bin/env bash
# Runs the HTTP load benchmark inside a network namespace of its own (loopback only).
#   bench/run_load.sh [build-folder] [seconds-per-level] [rounds]
# The build folder defaults to ./build; build the target http_load first.
set -euo pipefail
BUILD_DIR=${1:-build}
SECONDS_PER_LEVEL=${2:-2}
ROUNDS=${3:-3}
BIN="$BUILD_DIR/bench/http_load"
if [ ! -x "$BIN" ]; then
  echo "build $BIN first (ninja -C $BUILD_DIR http_load)" >&2
  exit 1
fi
exec unshare --map-root-user --net -- bash -c '
  set -e
  ip link set lo up
  # Every request is a new connection: give the namespace room for many short-lived ones.
  sysctl -q -w net.ipv4.ip_local_port_range="10000 65000" || true
  sysctl -q -w net.ipv4.tcp_tw_reuse=1 || true
  exec "$0" "$1" "$2"
' "$BIN" "$SECONDS_PER_LEVEL" "$ROUNDS"
