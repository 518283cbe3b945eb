#!/usr/bin/env bash
# Builds the fuzz targets with clang in their own build folder and runs each from a copy of its
# seed corpus: a fixed number of inputs from a fixed seed (the same run on every machine),
# at most FUZZ_SECONDS (30 by default). Any crash, leak or sanitizer report fails the run; the
# input that caused it is kept in $BUILD_DIR/fuzz/findings.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${FUZZ_BUILD_DIR:-build-fuzz}
SECONDS_EACH=${FUZZ_SECONDS:-30}
FLAGS="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
FLAGS+=" -fsanitize-ignorelist=$PWD/fuzz/ubsan_ignore.txt"
CC=clang CXX=clang++ cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DQUILLET_FUZZ=ON -DQUILLET_BUILD_TESTS=OFF -DQUILLET_BUILD_SHELL=OFF \
  -DCMAKE_C_FLAGS="$FLAGS" -DCMAKE_CXX_FLAGS="$FLAGS" ${CMAKE_ARGS:-}
targets=()
for src in fuzz/fuzz_*.cpp; do
  name=$(basename "$src" .cpp)
  grep -q "quillet_fuzz_target($name " fuzz/CMakeLists.txt && targets+=("$name")
done
cmake --build "$BUILD_DIR" -j "$(nproc)" --target "${targets[@]}"

export ASAN_OPTIONS="detect_leaks=1:allocator_may_return_null=1${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
export LSAN_OPTIONS="suppressions=$PWD/fuzz/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
findings="$BUILD_DIR/fuzz/findings"
mkdir -p "$findings"
failed=0
for name in "${targets[@]}"; do
  [ -x "$BUILD_DIR/fuzz/$name" ] || continue
  work=$(mktemp -d)
  cp -r "fuzz/corpus/${name#fuzz_}/." "$work/" 2>/dev/null || true
  # Decoding pictures is slow next to the text parsers.
  runs=${FUZZ_RUNS:-40000}
  [ "$name" = fuzz_image ] && runs=${FUZZ_IMAGE_RUNS:-1500}
  echo "== $name ($runs inputs, at most ${SECONDS_EACH} s)"
  # Nothing a target does needs a network; it runs in a namespace that has none, as any user.
  if ! unshare --map-root-user --net -- "$BUILD_DIR/fuzz/$name" -max_total_time="$SECONDS_EACH" \
      -seed=1 -runs="$runs" -timeout=20 -rss_limit_mb=4096 -malloc_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$findings/$name-" "$work" > "$BUILD_DIR/fuzz/$name.log" 2>&1; then
    echo "$name FAILED:"
    tail -60 "$BUILD_DIR/fuzz/$name.log"
    failed=1
  else
    grep -E "stat::number_of_executed_units|stat::peak_rss_mb" "$BUILD_DIR/fuzz/$name.log" || true
  fi
  rm -rf "$work"
done
exit $failed
