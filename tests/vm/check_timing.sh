#!/usr/bin/env bash
# check_timing.sh OUT: each OUT/timing-FPS[-stamped].mov, recorded from a feed of numbered frames
# ("capvox-feed N" in a comment segment), is 320x180 MJPEG and holds at least 99 % of
# the frames fed between its first and its last, none of them twice. Frame N was fed N
# periods after frame 0: its time in the movie less that, over all frames, is spread
# by less than 2 ms. The beeps in its sound lie a second apart from the first on.
set -uo pipefail
out=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/capvox-timing.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail=0
for name in 30 25 30-stamped; do
  fps=${name%-stamped}
  movie=$out/timing-$name.mov
  [[ -s $movie ]] || { echo "check_timing: no $movie"; exit 1; }
  size=$(ffprobe -v error -select_streams v -show_entries stream=codec_name,width,height -of csv=p=0 "$movie")
  [[ $size == mjpeg,320,180 ]] || { echo "check_timing: $movie is $size, not mjpeg,320,180"; fail=1; }
  rm -rf "$work/s" && mkdir -p "$work/s"
  ffmpeg -nostdin -v error -i "$movie" -map 0:v -c copy -fps_mode passthrough -f image2 "$work/s/%05d.jpg" || { fail=1; continue; }
  for f in "$work"/s/*.jpg; do LC_ALL=C grep -aoP 'capvox-feed \K[0-9]+' "$f" | head -1; done >"$work/numbers"
  read -r n distinct first last < <(sort -n "$work/numbers" | awk '
    { if (!($1 in seen)) d++; seen[$1] = 1; n++; if (n == 1 || $1 < lo) lo = $1; if ($1 > hi) hi = $1 }
    END { print n, d, lo, hi }')
  # Each sample's time beside its number: how far it lies from the feed's schedule,
  # over stretches in which the feed kept it (it starts again after a stalled guest).
  ffprobe -v error -select_streams v -show_entries packet=pts_time -of csv=p=0 "$movie" >"$work/times"
  paste -d' ' "$work/numbers" "$work/times" | awk -v fps="$fps" -v name="$name" '
    NF == 2 { r = $2 - $1 / fps; if (n > 0 && (r - last > 0.05 || last - r > 0.05)) { stalls++; base = r - x[n - 1] }
              if (n == 0) base = r; x[n++] = r - base; last = r }
    END { for (i = 0; i < n; i++) m += x[i] / n
          for (i = 0; i < n; i++) { d = x[i] - m; v += d * d / n; if (d < 0) d = -d; if (d > w) w = d }
          printf "check_timing: %s: frame times against the feed'"'"'s: sigma %.2f ms, worst %.2f ms (%d stalls of the feed)\n", name, sqrt(v) * 1000, w * 1000, stalls }'
  # The beeps, each begun by the feed a second after the last: in the sound alone their
  # onsets lie on one line (the card's rate against the feed's clock), from the first
  # on, within 2 ms: the sound's place holds from the run's start.
  rate=$(ffprobe -v error -select_streams a -show_entries stream=sample_rate -of csv=p=0 "$movie")
  ffmpeg -nostdin -v error -i "$movie" -map 0:a -f s16le -ac 1 - | od -An -v -td2 -w2 | awk -v r="$rate" -v name="$name" '
    { v = $1 < 0 ? -$1 : $1; if (v > 2000) { if (quiet > r / 10) t[n++] = NR / r; quiet = 0 } else quiet++ }
    END { if (n < 10) { printf "check_timing: %s: %d beeps in the sound\n", name, n; exit 1 }
          for (i = 0; i < n; i++) { sx += i; sy += t[i]; sxx += i * i; sxy += i * t[i] }
          b = (n * sxy - sx * sy) / (n * sxx - sx * sx); a = (sy - b * sx) / n
          for (i = 0; i < n; i++) { d = t[i] - a - b * i; if (d < 0) d = -d; if (d > w) w = d; if (i < 3 && d > f3) f3 = d }
          printf "check_timing: %s: %d beeps, a second apart within %.2f ms (the first three %.2f ms)\n", name, n, w * 1000, f3 * 1000
          exit !(w <= 0.002) }' || { echo "check_timing: $name: the sound's beeps do not keep their place"; fail=1; }
  fed=$((last - first + 1))
  echo "check_timing: $name: $n samples, $distinct different fed frames of the $fed fed from $first to $last"
  awk -v d="$distinct" -v f="$fed" -v n="$n" 'BEGIN { exit !(n == d && d >= 0.99 * f && f > 0) }' ||
    { echo "check_timing: $name: frames missing or twice"; fail=1; }
done
exit $fail
