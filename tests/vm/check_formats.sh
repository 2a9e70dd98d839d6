#!/usr/bin/env bash
# check_formats.sh OUT: each frame the capture tool took in a pixel format (OUT/NAME.png)
# against ffmpeg's own decode of the same frame taken raw (OUT/NAME.raw), as listed in
# OUT/formats.txt, a line each: NAME PIX_FMT WIDTHxHEIGHT LEAST_PSNR MATRIX RANGE [FILTER],
# MATRIX and RANGE as ffmpeg names them (bt709, pc, ...) or "-" for ffmpeg's default.
# Where the tool recorded a movie (OUT/NAME.mov) instead, its first frame is taken as
# ffmpeg decodes it.
# A frame of another matrix or range must also be unlike ffmpeg's default decode of
# it (BT.601, limited): the frame really was in that colour, and decoding it as BT.601
# would have failed.
set -uo pipefail
out=$1 list=$1/formats.txt
[[ -s $list ]] || { echo "check_formats: no $list"; exit 1; }
# psnr NAME PIX_FMT SIZE FILTER [ffmpeg input options]: the average PSNR, "inf", or nothing.
psnr() {
  local name=$1 pixfmt=$2 size=$3 filter=$4
  shift 4
  local chain="[0:v]${filter:+$filter,}format=rgb24[ref];[1:v]format=rgb24[got];[ref][got]psnr"
  ffmpeg -nostdin -hide_banner -f rawvideo -pix_fmt "$pixfmt" -s "$size" "$@" -i "$out/$name.raw" \
    -i "$out/$name.png" -lavfi "$chain" -f null - 2>&1 | sed -n 's/.*PSNR .*average:\([0-9.inf]*\).*/\1/p' | tail -1
}
at_least() { [[ $1 == inf ]] || awk -v p="$1" -v l="$2" 'BEGIN { exit !(p >= l) }'; }
fail=0
while read -r name pixfmt size least matrix range filter; do
  colour=()
  [[ $matrix == - ]] || colour+=(-colorspace "$matrix")
  [[ $range == - ]] || colour+=(-color_range "$range")
  what="$name ($pixfmt${colour[*]:+, ${matrix/#-/default} ${range/#-/}})"
  if [[ -s $out/$name.mov ]] &&
     ! ffmpeg -nostdin -loglevel error -y -i "$out/$name.mov" -frames:v 1 "$out/$name.png"; then
    echo "check_formats: $what: ffmpeg read no frame of $name.mov"
    fail=1
    continue
  fi
  got=$(psnr "$name" "$pixfmt" "$size" "$filter" "${colour[@]}")
  if [[ -z $got ]]; then
    echo "check_formats: $what: ffmpeg compared nothing"
    fail=1
  elif at_least "$got" "$least"; then
    echo "check_formats: $what: PSNR $got dB (at least $least)"
  else
    echo "check_formats: $what: PSNR $got dB, under $least"
    fail=1
  fi
  if ((${#colour[@]})); then
    plain=$(psnr "$name" "$pixfmt" "$size" "$filter")
    if [[ -z $plain ]] || at_least "$plain" "$least"; then
      echo "check_formats: $what: as BT.601 limited it would pass too (PSNR ${plain:-none} dB)"
      fail=1
    else
      echo "check_formats: $what: as BT.601 limited PSNR $plain dB"
    fi
  fi
done <"$list"
exit $fail
