#!/usr/bin/env bash
# Set-up, build, run and test Quillet on Debian 12.
#   ./build.sh run     install what is needed, build, start Quillet
#   ./build.sh test    install what is needed, build, run the whole suite in a private user and
#                      network namespace
#   ./build.sh build   build only (BUILD_DIR and CMAKE_ARGS may be set)
# BUILD_TARGETS limits what is built, TEST_LABELS (a ctest label expression: the test folders)
# what is run.
set -euo pipefail
cd "$(dirname "$0")"

PACKAGES=(cmake ninja-build g++ pkg-config libgtest-dev libgmock-dev rapidjson-dev libssl-dev
  libgraphicsmagick++1-dev libfreetype-dev libfontconfig-dev fonts-dejavu-core qt6-base-dev
  libcups2-dev cups-daemon fonts-nanum graphicsmagick clang libclang-rt-dev
  curl socat iproute2 util-linux nginx-light)
BUILD_DIR=${BUILD_DIR:-build}

install_packages() {
  local missing=()
  for p in "${PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    if [ "$(id -u)" -ne 0 ]; then
      echo "Missing packages: ${missing[*]} (run as root to install them)" >&2
      exit 1
    fi
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"
  fi
}

build() {
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=${BUILD_TYPE:-RelWithDebInfo} ${CMAKE_ARGS:-}
  # shellcheck disable=SC2086
  cmake --build "$BUILD_DIR" -j "$(nproc)" ${BUILD_TARGETS:+--target $BUILD_TARGETS}
}

run_tests() {
  # Network discovery broadcasts on every interface it sees: the suite only ever runs in a
  # network namespace of its own, with nothing but loopback (tests add their own veth pairs).
  # Leaks of the C library's own caches, not ours (only read by sanitizer builds).
  export LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
  # Always in a user namespace of its own, for root too: every user then runs the same suite,
  # with the same rights (none outside the namespace), and root's real privileges hide nothing.
  unshare --map-root-user --net -- bash -c '
    set -e
    ip link set lo up
    cd "$0"
    ctest --output-on-failure -j "$(nproc)" --timeout 300 ${1:+-L "$1"}
  ' "$BUILD_DIR" "${TEST_LABELS:-}"
}

case "${1:-}" in
  run)
    install_packages
    build
    if [ ! -x "$BUILD_DIR/bin/quillet" ]; then
      echo "The quillet program is not built yet." >&2
      exit 1
    fi
    if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
      export QT_QPA_PLATFORM=offscreen
    fi
    exec "$BUILD_DIR/bin/quillet"
    ;;
  test)
    install_packages
    build
    run_tests
    ;;
  build)
    install_packages
    build
    ;;
  *)
    echo "usage: $0 run|test|build" >&2
    exit 2
    ;;
esac
