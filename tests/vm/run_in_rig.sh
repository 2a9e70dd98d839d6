#!/usr/bin/env bash
# Runs a suite of the rig tests inside the virtual machine:
#   run_in_rig.sh PROGRAM GTEST_FILTER [run-in-vm options]
# with the program, the plug-in, the QuickDraw library and the capture tool copied in,
# and /out a fresh folder kept in $RIG_OUT (or a temporary one). Exit 77, a skip for
# ctest, with the reason when the rig cannot run on this machine.
set -uo pipefail
program=$1 filter=$2
shift 2
build=$(cd "$(dirname "$program")/.." && pwd)
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
vm=${CAPVOX_VM:-}
if [[ -z $vm ]]; then
  # The shared folder sits beside the checkout (or beside the folder of worktrees).
  for cand in "$repo/../shared/vm/run-in-vm" "$repo/../../shared/vm/run-in-vm"; do
    [[ -x $cand ]] && { vm=$cand; break; }
  done
fi
if [[ -z $vm ]]; then
  echo "SKIP: no rig: ../shared/vm/run-in-vm not found beside $repo"
  exit 77
fi
if ! why=$("$vm" --check 2>&1); then
  echo "SKIP: the rig cannot run here: $(tr '\n' ' ' <<<"$why")"
  exit 77
fi
out=${RIG_OUT:-$(mktemp -d "${TMPDIR:-/tmp}/capvox-rig.XXXXXX")}
mkdir -p "$out"
start=$(date +%s.%N)
"$vm" --timing --timeout 300 --out "$out" \
  --copy "$program" --copy "$build/libcapvox.so" --copy "$build/Frameworks" --copy "$build/bin/capvox-capture" \
  "$@" -- "$program" --gtest_brief=1 --gtest_filter="$filter"
rc=$?
printf 'rig: %s took %.1f s in all, exit %d\n' "$filter" "$(echo "$(date +%s.%N) - $start" | bc)" "$rc"
[[ -z ${RIG_OUT:-} ]] && rm -rf "$out"
exit $rc
