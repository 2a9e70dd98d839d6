#!/usr/bin/env bash
# Power cuts of a recording machine. capvox-capture records in the rig's guest onto an
# ext4 disk; the guest is killed at a random moment between 0.2 and 6 s into the
# recording (what it had not synced is lost with its memory, as in a power cut); the
# disk is then checked as the next boot would (its journal replayed), the recording
# copied off it and repaired here, and the time it lost measured: the time the guest
# recorded less where the repaired movie's video ends (from the recording's start).
#   power_cut.sh BUILD_DIR [TRIALS (20)] [BOUND in seconds (0.6)]
# Exit 1 when a trial lost more than the bound or could not be repaired; 77 (a skip)
# when the rig cannot run here.
set -uo pipefail
build=$(realpath "$1")
trials=${2:-20}
bound=${3:-0.6}
vm=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/guest.sh
if ! why=$("$vm" --check 2>&1); then
  echo "SKIP: the rig cannot run here: $(tr '\n' ' ' <<<"$why")"
  exit 77
fi
for t in mkfs.ext4 e2fsck debugfs ffprobe; do
  command -v "$t" >/dev/null || { echo "SKIP: no $t"; exit 77; }
done
work=$(mktemp -d "${TMPDIR:-/tmp}/capvox-power.XXXXXX")
trap 'rm -rf "$work"' EXIT
tool=$build/bin/capvox-capture
# In the guest: the disk mounted, a recording started on it, and a line once its
# journal is there (the recording has begun).
guest_cmd='mkdir -p /mnt && mount -t ext4 /dev/vda /mnt || exit 3
cd /mnt
'"'$tool'"' -t 0 -s 160x120 -o rec.mov >/dev/null 2>&1 &
while [ ! -e rec.mov.journal ]; do usleep 5000; done
echo RECORDING
wait'
failed=0 worst=0 sum=0
for ((i = 1; i <= trials; i++)); do
  img=$work/disk.img
  rm -f "$img" "$work"/rec.mov*
  truncate -s 256M "$img" && mkfs.ext4 -q -F "$img" || exit 1
  at=$(awk -v s="$RANDOM$i" 'BEGIN { srand(s); printf "%.2f", 0.2 + 5.8 * rand() }')
  coproc GUEST { exec "$vm" --disk "$img" --module ext4 --timeout 180 --copy "$tool" --copy "$build/libcapvox.so" \
    --copy "$build/Frameworks" -- /bin/sh -c "$guest_cmd" 2>&1; }
  pid=$GUEST_PID
  started=0
  while IFS= read -r -t 170 line <&"${GUEST[0]}"; do
    [[ $line == *RECORDING* ]] && { started=1; break; }
  done
  if ((!started)); then
    echo "trial $i: the recording did not start"
    kill -TERM "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
    failed=1
    continue
  fi
  t0=$EPOCHREALTIME
  sleep "$at"
  kill -TERM "$pid"  # guest.sh kills QEMU at once (SIGKILL)
  t1=$EPOCHREALTIME
  wait "$pid" 2>/dev/null
  e2fsck -fy "$img" >/dev/null 2>&1
  debugfs -R "dump /rec.mov $work/rec.mov" "$img" >/dev/null 2>&1
  debugfs -R "dump /rec.mov.journal $work/rec.mov.journal" "$img" >/dev/null 2>&1
  repaired=$(cd "$work" && "$tool" --repair rec.mov 2>&1)
  rc=$?
  kept=0
  if ((rc == 0)); then
    kept=$(ffprobe -v error -select_streams v:0 -show_entries stream=start_time,duration -of csv=p=0 "$work/rec.mov" |
      awk -F, '{ printf "%.3f", $1 + $2 }')
  fi
  read -r elapsed lost < <(awk -v a="$t0" -v b="$t1" -v k="${kept:-0}" 'BEGIN { e = b - a; printf "%.2f %.2f\n", e, e - k }')
  echo "trial $i: cut at $elapsed s, kept $kept s, lost $lost s (repair: $repaired)"
  if awk -v l="$lost" -v b="$bound" 'BEGIN { exit !(l > b) }' || ((rc != 0)); then failed=1; fi
  worst=$(awk -v l="$lost" -v w="$worst" 'BEGIN { print (l > w ? l : w) }')
  sum=$(awk -v l="$lost" -v s="$sum" 'BEGIN { print s + l }')
done
awk -v w="$worst" -v s="$sum" -v n="$trials" 'BEGIN { printf "power cuts: %d, worst loss %.2f s, mean %.2f s\n", n, w, s / n }'
exit $failed
