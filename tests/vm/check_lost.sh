#!/usr/bin/env bash
# check_lost.sh OUT: the movie recorded up to the moment its camera was pulled out
# (lost.mov) reads with ffprobe, holds a few seconds, not the 20 asked for, and
# ffmpeg decodes it whole.
set -uo pipefail
movie=$1/lost.mov
[[ -s $movie ]] || { echo "check_lost: no $movie"; exit 1; }
duration=$(ffprobe -v error -show_entries format=duration -of default=nw=1:nk=1 "$movie") ||
  { echo "check_lost: ffprobe cannot read $movie"; exit 1; }
echo "check_lost: $movie lasts $duration s"
awk -v d="$duration" 'BEGIN { exit !(d > 1.5 && d < 10) }' || { echo "check_lost: not the time up to the loss"; exit 1; }
# Frames timed when taken are not evenly spaced: the decode keeps the movie's own time
# base, so that ffmpeg's output does not fold two of them onto one tick and complain.
ffmpeg -nostdin -v error -i "$movie" -enc_time_base -1 -f null - || { echo "check_lost: ffmpeg cannot decode it"; exit 1; }
echo "check_lost: it plays up to the loss"
