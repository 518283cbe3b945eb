#!/usr/bin/env bash
# Runs the picture and text benchmark, and with a second build folder (an older build of the
# same benchmark) runs each case there right after, so that both see the same machine load.
#   bench/run_imaging.sh [build-folder] [older-build-folder] [case ...]
# Build the target imaging_bench first. Nothing here uses the network.
set -euo pipefail
BUILD_DIR=${1:-build}
OLD_DIR=${2:-}
shift $(( $# > 2 ? 2 : $# ))
BIN="$BUILD_DIR/bench/imaging_bench"
if [ ! -x "$BIN" ]; then
  echo "build $BIN first (ninja -C $BUILD_DIR imaging_bench)" >&2
  exit 1
fi
CASES=("$@")
[ ${#CASES[@]} -gt 0 ] || mapfile -t CASES < <("$BIN" --list | cut -f1)
# The field after a label on a result line ("convert 0.123 s" gives 0.123).
field() { awk -v k="$2" '{ for (i = 1; i < NF; ++i) if ($i == k) { print $(i + 1); exit } }' <<<"$1"; }
for c in "${CASES[@]}"; do
  new=$("$BIN" "$c")
  echo "now    $new"
  [ -n "$OLD_DIR" ] || continue
  old=$("$OLD_DIR/bench/imaging_bench" "$c")
  echo "before $old"
  if [ "$c" = truetype ]; then
    awk -v n="$(field "$new" truetype)" -v o="$(field "$old" truetype)" \
      'BEGIN { if (o > 0) printf "       items a second now/before %.2f\n", n / o }'
  else
    awk -v nc="$(field "$new" cpu)" -v oc="$(field "$old" cpu)" \
        -v nt="$(field "$new" total)" -v ot="$(field "$old" total)" \
      'BEGIN { if (nc > 0 && nt > 0) printf "       conversion CPU time before/now %.1f x   total before/now %.2f x\n", oc / nc, ot / nt }'
  fi
done
