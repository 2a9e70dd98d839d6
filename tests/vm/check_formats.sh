#!/usr/bin/env bash
# check_formats.sh OUT: each frame the capture tool took in a pixel format (OUT/NAME.png)
# against ffmpeg's own decode of the same frame taken raw (OUT/NAME.raw), as listed in
# OUT/formats.txt, a line each: NAME PIX_FMT WIDTHxHEIGHT LEAST_PSNR [FILTER].
set -uo pipefail
out=$1 list=$1/formats.txt
[[ -s $list ]] || { echo "check_formats: no $list"; exit 1; }
fail=0
while read -r name pixfmt size least filter; do
  chain="[0:v]${filter:+$filter,}format=rgb24[ref];[1:v]format=rgb24[got];[ref][got]psnr"
  psnr=$(ffmpeg -nostdin -hide_banner -f rawvideo -pix_fmt "$pixfmt" -s "$size" -i "$out/$name.raw" \
           -i "$out/$name.png" -lavfi "$chain" -f null - 2>&1 | sed -n 's/.*PSNR .*average:\([0-9.inf]*\).*/\1/p' | tail -1)
  if [[ -z $psnr ]]; then
    echo "check_formats: $name: ffmpeg compared nothing"
    fail=1
  elif [[ $psnr == inf ]] || awk -v p="$psnr" -v l="$least" 'BEGIN { exit !(p >= l) }'; then
    echo "check_formats: $name ($pixfmt): PSNR $psnr dB (at least $least)"
  else
    echo "check_formats: $name ($pixfmt): PSNR $psnr dB, under $least"
    fail=1
  fi
done <"$list"
exit $fail
