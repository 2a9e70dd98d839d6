#!/usr/bin/env bash
# The layout checks fail on what they are there to stop, and say what it is.
#   check_test.sh SOURCE_DIR LEAKY_LIBRARY CXX [DESKTOP_UNHIDDEN]
# DESKTOP_UNHIDDEN: the desktop library's sources built without hidden visibility
# (absent where GTK 4 is not).
set -uo pipefail
src=$(realpath "$1") leaky=$2 cxx=$3 desktop_unhidden=${4:-}
here=$src/tests/layout
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
# expect NAME OUTPUT STATUS LINE...: the check failed and its output holds each line.
expect() {
  local name=$1 out=$2 status=$3 line
  shift 3
  [ "$status" -ne 0 ] || fail "$name passed"
  for line in "$@"; do grep -qF -- "$line" <<< "$out" || fail "$name does not say: $line"; done
}

out=$("$src/scripts/check-includes.sh" "$here/tree" 2>&1); status=$?
echo "$out"
expect "check-includes.sh" "$out" "$status" \
  "apps/tool.cpp -> platform/include/platform/testing.h: a testing header outside tests" \
  "apps/tool.cpp -> platform/src/capture/grabber.h: apps may include only" \
  "platform/src/capture/devices/camera.h -> platform/src/capture/grabber.h: platform/src/capture/devices may include only" \
  "platform/src/capture/format/frame.h -> platform/src/capture/devices/camera.h: platform/src/capture/format may include only" \
  "include circle between files:" "include circle between folders:"
grep -qF "apps/tool.cpp -> runtime/include/capvox/host.h" <<< "$out" && fail "check-includes.sh refuses an allowed include"
grep -qF "platform/src/capture/devices/camera.h -> platform/src/capture/format/frame.h" <<< "$out" &&
  fail "check-includes.sh refuses a back-end its frame format"

out=$("$src/scripts/check-exports.sh" "$leaky" "$here/leak.h" 2>&1); status=$?
echo "$out"
expect "check-exports.sh" "$out" "$status" "layout_leaked()"
grep -qF "layout_api" <<< "$out" && fail "check-exports.sh refuses an export its header declares"

if [ -n "$desktop_unhidden" ]; then
  out=$("$src/scripts/check-exports.sh" "$desktop_unhidden" "$src/runtime/include/capvox/desktop.h" \
          "$src/runtime/include/capvox/host.h" 2>&1); status=$?
  echo "$out"
  expect "check-exports.sh on the desktop library unhidden" "$out" "$status" \
    "capvox::host::desktop::run_settings_dialog("
  grep -qF "capvox::host::desktop::Desktop::open(" <<< "$out" && fail "check-exports.sh refuses the desktop's own API"
fi

for header in platform/src/trace.h platform/src/capture/devices/v4l2.h runtime/src/internal.h; do
  out=$(echo "#include \"$header\"" | "$cxx" -std=c++20 -fsyntax-only -I"$src" -I"$src/platform/include" \
          -I"$src/runtime/include" -I"$src/abi" -x c++ - 2>&1); status=$?
  expect "a private header included from outside ($header)" "$out" "$status" "a private header of the"
done
echo "$failures failure(s)"
exit $((failures > 0))
