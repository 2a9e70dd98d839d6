#!/usr/bin/env bash
# check_movie.sh OUT: the guest's movie.mov has a video and a sound stream that ffprobe
# reads, the sound at 48 kHz, each over two seconds long, and ffmpeg decodes it whole.
set -uo pipefail
movie=$1/movie.mov
[[ -s $movie ]] || { echo "check_movie: no $movie"; exit 1; }
probe=$(ffprobe -v error -show_entries stream=codec_type,codec_name,sample_rate,duration -of compact "$movie") ||
  { echo "check_movie: ffprobe cannot read $movie"; exit 1; }
echo "$probe"
grep -q 'codec_type=video' <<<"$probe" || { echo "check_movie: no video stream"; exit 1; }
grep -q 'codec_type=audio.*sample_rate=48000' <<<"$probe" || { echo "check_movie: no 48 kHz sound stream"; exit 1; }
while IFS= read -r d; do
  awk -v d="$d" 'BEGIN { exit !(d > 2.0) }' || { echo "check_movie: a stream of $d s"; exit 1; }
done < <(sed -n 's/.*duration=\([0-9.]*\).*/\1/p' <<<"$probe")
ffmpeg -nostdin -v error -i "$movie" -f null - || { echo "check_movie: ffmpeg cannot decode it"; exit 1; }
echo "check_movie: both streams read"
