#!/usr/bin/env bash
# Runs the large-body benchmark inside a network namespace of its own (loopback only).
#   bench/run_large.sh [build-folder] [MiB-per-body] [time-limit-seconds] [baseline-build-folder]
# The build folder defaults to ./build; build the target http_large first. With a baseline
# build folder (another commit's http_large, built from this benchmark's source), both run one
# after the other and each shape's time and peak growth are given as after/before ratios, and
# the small GET's worst time while uploads were cut short.
set -euo pipefail
BUILD_DIR=${1:-build}
MIB=${2:-8}
LIMIT=${3:-60}
BASE_DIR=${4:-}
run_one() {
  local bin="$1/bench/http_large"
  if [ ! -x "$bin" ]; then
    echo "build $bin first (ninja -C $1 http_large)" >&2
    exit 1
  fi
  unshare --map-root-user --net -- bash -c 'ip link set lo up; exec "$0" "$1" "$2"' "$bin" "$MIB" "$LIMIT"
}
if [ -z "$BASE_DIR" ]; then
  run_one "$BUILD_DIR"
  exit 0
fi
before=$(mktemp)
after=$(mktemp)
trap 'rm -f "$before" "$after"' EXIT
echo "== before ($BASE_DIR)"
run_one "$BASE_DIR" | tee "$before"
echo "== after ($BUILD_DIR)"
run_one "$BUILD_DIR" | tee "$after"
echo "== after/before, per shape: time, small request's time, peak growth"
# Shape rows: name, status, large ms, small ms, peak KiB, growth ("1.23x"), after KiB.
awk 'FNR == NR && NF >= 7 && $(NF-1) ~ /x$/ {
       name = $1; for (i = 2; i <= NF - 6; ++i) name = name " " $i
       t[name] = $(NF-4); s[name] = $(NF-3); g[name] = $(NF-1) + 0; next }
     NF >= 7 && $(NF-1) ~ /x$/ {
       name = $1; for (i = 2; i <= NF - 6; ++i) name = name " " $i
       if (name in t && t[name] > 0 && s[name] > 0 && g[name] > 0)
         printf "%-26s time %.3f  small %.3f  growth %.3f\n", name, $(NF-4) / t[name], $(NF-3) / s[name], ($(NF-1) + 0) / g[name]
     }' "$before" "$after"
# The cut-short uploads: the small GET's worst time while they went on, after/before.
worst() { sed -n 's/.*small GET worst \([0-9.]*\) ms.*/\1/p' "$1"; }
wb=$(worst "$before")
wa=$(worst "$after")
if [ -n "$wb" ] && [ -n "$wa" ]; then
  awk -v a="$wa" -v b="$wb" 'BEGIN { if (b > 0) printf "%-26s small GET worst %.3f (%.2f ms, before %.2f ms)\n", "cut-short uploads", a / b, a, b }'
fi
