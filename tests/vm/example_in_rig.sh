#!/usr/bin/env bash
# The example host program as a user builds it, against an installed tree, run in the
# virtual machine: with vivid present it lists vivid first and previews it; with the
# tests' switch (CAPVOX_TEST_PLATFORM=1) it sees only the synthetic camera.
#   example_in_rig.sh BUILD_DIR SOURCE_DIR        exit 77: the rig cannot run here
set -uo pipefail
build=$(realpath "$1") src=$(realpath "$2")
vm=${CAPVOX_VM:-$src/tests/vm/guest.sh}
if ! why=$("$vm" --check 2>&1); then
  echo "SKIP: the rig cannot run here: $(tr '\n' ' ' <<<"$why")"
  exit 77
fi
work=$(realpath "$(mktemp -d /tmp/capvox-example-rig-XXXXXX)")
trap 'rm -rf "$work"' EXIT
set -e
cmake --install "$build" --prefix "$work/tree" >/dev/null
cmake -S "$src/examples" -B "$work/ex" -G Ninja -DCMAKE_PREFIX_PATH="$work/tree" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$work/ex" >/dev/null
mkdir "$work/out"
set +e
"$vm" --timeout 300 --out "$work/out" --copy "$work/tree" --copy "$work/ex/capvox-preview" --cwd /out -- \
  sh -c "'$work/ex/capvox-preview' real.png >real.txt 2>&1; echo \$? >>real.txt;
         CAPVOX_TEST_PLATFORM=1 '$work/ex/capvox-preview' test.png >test.txt 2>&1; echo \$? >>test.txt"
rc=$?
[ $rc -eq 0 ] || { echo "the guest failed ($rc)"; exit 1; }
cat "$work/out/real.txt" "$work/out/test.txt"
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
devices() { sed -n '/^video devices:/,/^frames:/p' "$1" | sed '1d;$d'; }
[ "$(devices "$work/out/real.txt" | head -1)" = "* vivid" ] || fail "vivid is not listed first and selected"
[ "$(devices "$work/out/real.txt" | tail -1)" = "  Capvox Test Camera" ] || fail "the synthetic camera is not last"
[ "$(devices "$work/out/test.txt")" = "* Capvox Test Camera" ] || fail "the tests' switch lists more than the synthetic camera"
for f in real test; do
  grep -qx 'frames: 30' "$work/out/$f.txt" || fail "$f: not 30 frames previewed"
  [ "$(tail -1 "$work/out/$f.txt")" = 0 ] || fail "$f: the example failed"
  [ -s "$work/out/$f.png" ] || fail "$f: no PNG"
done
((failures == 0))
