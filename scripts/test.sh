#!/usr/bin/env bash
# Builds Capvox and runs every test. Under CI=true warnings are errors and the suite
# runs a second time in a build with AddressSanitizer and UndefinedBehaviorSanitizer;
# the fuzz targets are built with clang and run on their seeds (scripts/fuzz.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

# capvox-serve's page is tested in Debian's Chromium, driven from node; the tests
# install their locked npm packages themselves. CI also needs clang for the fuzz targets.
extra=chromium
command -v npm >/dev/null || extra+=" nodejs npm"
ci=()
if [ "${CI:-}" = "true" ]; then
  extra+=" clang"
  ci=(-DCAPVOX_WERROR=ON)
fi
export CAPVOX_EXTRA_PACKAGES="$extra"
BUILD_DIR=build ./scripts/setup.sh "${ci[@]}"
# The tests of label vm need the rig's virtual machine: test-rig.sh runs them last.
ctest --test-dir build -j "$jobs" --output-on-failure -LE vm

if [ "${CI:-}" = "true" ] || [ "${CAPVOX_SANITIZE:-}" = "1" ]; then
  BUILD_DIR=build-asan ./scripts/setup.sh "${ci[@]}" -DCAPVOX_SANITIZE=ON -DCAPVOX_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir build-asan -j "$jobs" --output-on-failure
fi

# Where clang is installed (CI installs it): every fuzz target built and run briefly.
./scripts/fuzz.sh 10 "${ci[@]}"

./scripts/test-rig.sh
