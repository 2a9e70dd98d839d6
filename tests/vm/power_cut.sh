#!/usr/bin/env bash
# Power cuts of a recording machine. capvox-capture records picture and sound in the
# rig's guest (its virtual camera and loopback sound card) onto an ext4 disk; the
# guest is killed at a random moment between 0.2 and 6 s into the recording (what it
# had not synced is lost with its memory, as in a power cut); the disk is then checked
# as the next boot would (its journal replayed), the recording copied off it and
# repaired here, and the time each track lost measured on its own: the time the guest
# recorded less where the repaired movie's video, and its sound, end (from the
# recording's start).
# Then cuts after a recording finished, at a random moment within the 5 s the file
# system may keep a change in memory: the movie must play as it is, with no journal
# beside it to repair.
#   power_cut.sh BUILD_DIR [TRIALS (20)] [BOUND in seconds (0.5)] [FINISHED TRIALS (3)]
# Exit 1 when a track lost more than the bound, a cut could not be repaired, or a
# finished recording came back with its journal; 77 (a skip) when the rig cannot run
# here.
set -uo pipefail
build=$(realpath "$1")
trials=${2:-20}
bound=${3:-0.5}
finished_trials=${4:-3}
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
# journal is there (the recording has begun); with a length, another once the tool
# has finished.
guest_cmd() {
  echo 'mkdir -p /mnt && mount -t ext4 /dev/vda /mnt || exit 3
cd /mnt
'"'$tool'"' -t '"$1"' -s 160x120 --sound -o rec.mov >/dev/null 2>&1 &
tool=$!
while [ ! -e rec.mov.journal ]; do usleep 5000; done
echo RECORDING
wait $tool
echo FINISHED rc=$?
sleep 60'
}
# Boots the guest on a fresh disk and waits for `line`: GUEST_PID is the guest's.
boot() {
  local seconds=$1 line=$2 got=0
  img=$work/disk.img
  rm -f "$img" "$work"/rec.mov*
  truncate -s 256M "$img" && mkfs.ext4 -q -F "$img" || exit 1
  coproc GUEST { exec "$vm" --disk "$img" --module ext4 --timeout 180 --copy "$tool" --copy "$build/libcapvox.so" \
    --copy "$build/Frameworks" -- /bin/sh -c "$(guest_cmd "$seconds")" 2>&1; }
  pid=$GUEST_PID
  while IFS= read -r -t 170 l <&"${GUEST[0]}"; do
    [[ $l == *"$line"* ]] && { got=1; break; }
  done
  if ((!got)); then
    kill -TERM "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
    return 1
  fi
}
# Kills the guest (guest.sh kills QEMU at once, SIGKILL) and copies the recording off
# its disk as the next boot would find it.
cut() {
  kill -TERM "$pid"
  wait "$pid" 2>/dev/null
  e2fsck -fy "$img" >/dev/null 2>&1
  debugfs -R "dump /rec.mov $work/rec.mov" "$img" >/dev/null 2>&1
  debugfs -R "dump /rec.mov.journal $work/rec.mov.journal" "$img" >/dev/null 2>&1
}
# Where each track of the movie ends, from the recording's start: "video sound".
ends() {
  local v a
  v=$(ffprobe -v error -select_streams v:0 -show_entries stream=start_time,duration -of csv=p=0 "$1" |
    awk -F, '{ printf "%.3f", $1 + $2 }')
  a=$(ffprobe -v error -select_streams a:0 -show_entries stream=start_time,duration -of csv=p=0 "$1" |
    awk -F, '{ printf "%.3f", $1 + $2 }')
  echo "${v:-0} ${a:-0}"
}
failed=0 worst_v=0 worst_a=0 sum_v=0 sum_a=0
for ((i = 1; i <= trials; i++)); do
  at=$(awk -v s="$RANDOM$i" 'BEGIN { srand(s); printf "%.2f", 0.2 + 5.8 * rand() }')
  if ! boot 0 RECORDING; then
    echo "trial $i: the recording did not start"
    failed=1
    continue
  fi
  t0=$EPOCHREALTIME
  sleep "$at"
  t1=$EPOCHREALTIME
  cut
  repaired=$(cd "$work" && "$tool" --repair rec.mov 2>&1)
  rc=$?
  video=0 sound=0
  ((rc == 0)) && read -r video sound < <(ends "$work/rec.mov")
  read -r elapsed lost_v lost_a < <(awk -v a="$t0" -v b="$t1" -v v="$video" -v s="$sound" \
    'BEGIN { e = b - a; printf "%.2f %.2f %.2f\n", e, e - v, e - s }')
  echo "trial $i: cut at $elapsed s, video to $video s (lost $lost_v s), sound to $sound s (lost $lost_a s) (repair: $repaired)"
  if awk -v v="$lost_v" -v s="$lost_a" -v b="$bound" 'BEGIN { exit !(v > b || s > b) }' || ((rc != 0)); then failed=1; fi
  read -r worst_v worst_a sum_v sum_a < <(awk -v v="$lost_v" -v s="$lost_a" -v wv="$worst_v" -v wa="$worst_a" \
    -v sv="$sum_v" -v sa="$sum_a" 'BEGIN { print (v > wv ? v : wv), (s > wa ? s : wa), sv + v, sa + s }')
done
awk -v wv="$worst_v" -v wa="$worst_a" -v sv="$sum_v" -v sa="$sum_a" -v n="$trials" 'BEGIN {
  printf "power cuts: %d; video lost at worst %.2f s, %.2f s on average; sound at worst %.2f s, %.2f s on average\n",
    n, wv, sv / n, wa, sa / n }'

for ((i = 1; i <= finished_trials; i++)); do
  at=$(awk -v s="$RANDOM$i" 'BEGIN { srand(s); printf "%.2f", 0.5 + 4.3 * rand() }')
  if ! boot 1.5 FINISHED; then
    echo "finished trial $i: the recording did not finish"
    failed=1
    continue
  fi
  sleep "$at"
  cut
  plays=$(ffprobe -v error -show_entries format=duration -of csv=p=0 "$work/rec.mov" 2>&1)
  if [[ -e $work/rec.mov.journal ]]; then
    echo "finished trial $i: cut $at s after the end: its journal came back beside it; the movie: $plays"
    failed=1
  elif ! [[ $plays =~ ^[0-9.]+$ ]]; then
    echo "finished trial $i: cut $at s after the end: the movie does not play: $plays"
    failed=1
  else
    echo "finished trial $i: cut $at s after the end: the movie plays ($plays s), no journal: $(cd "$work" && "$tool" --repair rec.mov 2>&1)"
  fi
done
exit $failed
