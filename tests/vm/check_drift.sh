#!/usr/bin/env bash
# check_drift.sh OUT: the guest's drift.mov has video and sound of the same length
# after a minute on two clocks: within 1/15 s (the stop at the time limit takes the
# frames captured by then that the camera had not handed over yet).
set -uo pipefail
movie=$1/drift.mov
[[ -s $movie ]] || { echo "check_drift: no $movie"; exit 1; }
mapfile -t d < <(ffprobe -v error -show_entries stream=duration -of csv=p=0 "$movie")
((${#d[@]} == 2)) || { echo "check_drift: ${#d[@]} streams in $movie"; exit 1; }
echo "check_drift: video ${d[0]} s, sound ${d[1]} s"
awk -v a="${d[0]}" -v b="${d[1]}" 'BEGIN { x = a - b; if (x < 0) x = -x; exit !(x <= 1 / 15 && a > 55) }' ||
  { echo "check_drift: the tracks do not end together"; exit 1; }
