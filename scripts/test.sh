#!/usr/bin/env bash
# Builds Capvox and runs every test. Under CI=true the suite runs a second time in a
# build with AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

# capvox-serve's page is tested in Debian's Chromium, driven from node; the tests
# install their locked npm packages themselves.
web=chromium
command -v npm >/dev/null || web+=" nodejs npm"
export CAPVOX_EXTRA_PACKAGES="$web"
BUILD_DIR=build ./scripts/setup.sh
# The tests of label vm need the rig's virtual machine: test-rig.sh runs them last.
ctest --test-dir build -j "$jobs" --output-on-failure -LE vm

if [ "${CI:-}" = "true" ] || [ "${CAPVOX_SANITIZE:-}" = "1" ]; then
  BUILD_DIR=build-asan ./scripts/setup.sh -DCAPVOX_SANITIZE=ON -DCAPVOX_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir build-asan -j "$jobs" --output-on-failure
fi

./scripts/test-rig.sh
