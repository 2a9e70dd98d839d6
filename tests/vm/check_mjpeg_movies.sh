#!/usr/bin/env bash
# check_mjpeg_movies.sh OUT: the MJPEG loopback camera's movies.
#  - OUT/bare.mov, fed frames without Huffman tables (OUT/bare/feed-K.jpg): every
#    sample is one of them with the standard tables' segment (420 bytes) before its
#    scan, and ffmpeg decodes the movie without an error (its encoder's own time base
#    would round a camera's irregular frame times onto each other);
#  - OUT/hd.mov, fed at 1280x720: 1280x720, and every sample is one of the fed frames
#    (OUT/fed/feed-K.jpg) byte for byte, at least four different ones;
#  - OUT/bars.mov, the same camera at an asked 640x480: 640x480, the picture 640x360
#    between black bars 60 rows high.
set -uo pipefail
out=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/capvox-mjpeg.XXXXXX")
trap 'rm -rf "$work"' EXIT
samples() {  # the movie's video samples as stored, one file each
  mkdir -p "$work/$2"
  ffmpeg -nostdin -v error -i "$1" -map 0:v -c copy -f image2 "$work/$2/%04d.jpg" || return 1
  ls "$work/$2"/*.jpg >/dev/null 2>&1
}
fail=0
for movie in bare hd bars; do
  [[ -s $out/$movie.mov ]] || { echo "check_mjpeg_movies: no $movie.mov"; exit 1; }
  errors=$(ffmpeg -nostdin -v error -i "$out/$movie.mov" -enc_time_base -1 -f null - 2>&1)
  [[ -z $errors ]] || { echo "check_mjpeg_movies: ffmpeg on $movie.mov: $errors"; fail=1; }
done

samples "$out/bare.mov" bare || { echo "check_mjpeg_movies: no samples in bare.mov"; exit 1; }
# Is FILE one of the fed frames OUT/DIR/feed-K.jpg, byte for byte? Its name if so.
fed_as() {
  local fed
  for fed in "$out/$2"/feed-*.jpg; do
    cmp -s "$1" "$fed" && { basename "$fed"; return 0; }
  done
  return 1
}
n=0 matched=0
for f in "$work"/bare/*.jpg; do
  n=$((n + 1))
  # The first DHT (FF C4) and the first scan (FF DA), as byte offsets: the tables'
  # segment taken out again, the rest is what was fed.
  dht=$(LC_ALL=C grep -obUaP '\xFF\xC4' "$f" | head -1 | cut -d: -f1)
  sos=$(LC_ALL=C grep -obUaP '\xFF\xDA' "$f" | head -1 | cut -d: -f1)
  if [[ -z $dht || -z $sos || $((dht + 420)) -ne $sos ]]; then
    echo "check_mjpeg_movies: sample $(basename "$f") of bare.mov has no tables' segment just before its scan"
    fail=1
    continue
  fi
  { head -c "$dht" "$f"; tail -c +$((sos + 1)) "$f"; } >"$work/without.jpg"
  if fed_as "$work/without.jpg" bare >/dev/null; then
    matched=$((matched + 1))
  else
    echo "check_mjpeg_movies: sample $(basename "$f") of bare.mov is no fed frame with the tables added"
    fail=1
  fi
done
echo "check_mjpeg_movies: bare.mov: $matched of $n samples are fed frames with the standard tables before the scan"

size=$(ffprobe -v error -select_streams v -show_entries stream=codec_name,width,height -of csv=p=0 "$out/hd.mov")
[[ $size == mjpeg,1280,720 ]] || { echo "check_mjpeg_movies: hd.mov is $size, not mjpeg,1280,720"; fail=1; }
samples "$out/hd.mov" hd || { echo "check_mjpeg_movies: no samples in hd.mov"; exit 1; }
n=0 matched=0 kinds=()
for f in "$work"/hd/*.jpg; do
  n=$((n + 1))
  if kind=$(fed_as "$f" fed); then
    matched=$((matched + 1))
    kinds+=("$kind")
  fi
done
distinct=$(printf '%s\n' "${kinds[@]}" | sort -u | grep -c .)
echo "check_mjpeg_movies: hd.mov: $matched of $n samples are fed frames byte for byte, $distinct different"
[[ $n -gt 0 && $matched -eq $n && $distinct -ge 4 ]] || fail=1

size=$(ffprobe -v error -select_streams v -show_entries stream=width,height -of csv=p=0 "$out/bars.mov")
[[ $size == 640,480 ]] || { echo "check_mjpeg_movies: bars.mov is $size, not 640x480"; fail=1; }
# Each row's mean grey level in the first frame: the bars (rows 0-57, 422-479, leaving
# the JPEG blocks at the picture's edges aside) black, the picture's rows not.
ffmpeg -nostdin -v error -i "$out/bars.mov" -frames:v 1 -pix_fmt gray -f rawvideo "$work/bars.gray" &&
  read -r bar_max picture_mean < <(od -An -v -tu1 -w640 "$work/bars.gray" | awk '
    { s = 0; for (i = 1; i <= NF; ++i) s += $i; m = s / NF
      if (NR <= 58 || NR > 422) { if (m > bar) bar = m } else if (NR > 64 && NR <= 416) { p += m; n++ } }
    END { printf "%.1f %.1f\n", bar, p / n }')
echo "check_mjpeg_movies: bars.mov: brightest bar row ${bar_max:-?}, picture rows ${picture_mean:-?} on average"
awk -v b="${bar_max:-999}" -v p="${picture_mean:-0}" 'BEGIN { exit !(b < 20 && p > 40) }' || fail=1
exit $fail
