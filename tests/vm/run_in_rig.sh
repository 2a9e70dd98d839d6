#!/usr/bin/env bash
# Runs a suite of the rig tests inside the virtual machine:
#   run_in_rig.sh PROGRAM GTEST_FILTER [tests/vm/guest.sh options]
# with the program, the plug-in, the QuickDraw library and the capture tool copied in,
# and /out a fresh folder kept in $RIG_OUT (or a temporary one); $RIG_CHECK, when set,
# is run here with that folder once the guest succeeded. Exit 77, a skip for
# ctest, with the reason when the rig cannot run on this machine.
set -uo pipefail
program=$1 filter=$2
shift 2
build=$(cd "$(dirname "$program")/.." && pwd)
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
vm=${CAPVOX_VM:-$repo/tests/vm/guest.sh}
if ! why=$("$vm" --check 2>&1); then
  echo "SKIP: the rig cannot run here: $(tr '\n' ' ' <<<"$why")"
  exit 77
fi
# iconv's converters are only loaded when asked for, so the copy of the programs does
# not bring them: the host's strings need Mac Roman, UTF-16 and UTF-32. RIG_NO_GCONV=1
# leaves them out, as on a minimal system.
gconv=()
for dir in /usr/lib/x86_64-linux-gnu/gconv /usr/lib64/gconv /usr/lib/gconv; do
  [[ -d $dir ]] || continue
  for f in gconv-modules gconv-modules.cache gconv-modules.d MACINTOSH.so UTF-16.so UTF-32.so UNICODE.so; do
    [[ -e $dir/$f ]] && gconv+=(--copy "$dir/$f")
  done
  break
done
[[ -z ${RIG_NO_GCONV:-} ]] || gconv=()
out=${RIG_OUT:-$(mktemp -d "${TMPDIR:-/tmp}/capvox-rig.XXXXXX")}
mkdir -p "$out"
start=$(date +%s%N)
"$vm" --timing --timeout 300 --out "$out" \
  --copy "$program" --copy "$build/libcapvox.so" --copy "$build/Frameworks" --copy "$build/bin/capvox-capture" --copy "$build/bin/vm_feed" \
  "${gconv[@]}" "$@" -- "$program" --gtest_brief=1 --gtest_filter="$filter"
rc=$?
# A check of what the guest left in /out, on this side.
if [[ $rc -eq 0 && -n ${RIG_CHECK:-} ]]; then
  "$RIG_CHECK" "$out"
  rc=$?
fi
ms=$((($(date +%s%N) - start) / 1000000))
printf 'rig: %s took %d.%01d s in all, exit %d\n' "$filter" $((ms / 1000)) $((ms % 1000 / 100)) "$rc"
[[ -z ${RIG_OUT:-} ]] && rm -rf "$out"
exit $rc
