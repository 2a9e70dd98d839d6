#!/usr/bin/env bash
# peers.sh BUILD [SECONDS]: the stamp-less loopback camera at 30 fps with its flashes
# and beeps (vm_feed), recorded in the rig's guest by capvox-capture, by ffmpeg and by
# GStreamer in turn, each at its plain settings for the devices, SECONDS (20) each;
# then each movie measured here alike: sound minus picture over the flashes
# (capvox-capture --check-sync: mean, sigma, worst) and the fed frames it kept.
# ffmpeg and GStreamer are this machine's (the guest runs them from its /usr); run by
# hand, or by ctest as vm_peers where CAPVOX_RIG_PEERS is on. Exit 77 where the rig or
# a peer cannot run.
set -uo pipefail
build=$(cd "$1" && pwd)
seconds=${2:-20}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
vm=${CAPVOX_VM:-$here/guest.sh}
if ! why=$("$vm" --check 2>&1); then
  echo "SKIP: the rig cannot run here: $(tr '\n' ' ' <<<"$why")"
  exit 77
fi
for tool in ffmpeg gst-launch-1.0; do
  command -v "$tool" >/dev/null || { echo "SKIP: no $tool here"; exit 77; }
done
gst-inspect-1.0 alsasrc >/dev/null 2>&1 || { echo "SKIP: GStreamer has no alsasrc here (gstreamer1.0-alsa)"; exit 77; }
out=${RIG_OUT:-$(mktemp -d "${TMPDIR:-/tmp}/capvox-peers.XXXXXX")}
mkdir -p "$out"
rm -f "$out"/peer-*.mov

feed=$build/bin/vm_feed tool=$build/bin/capvox-capture
video=/dev/video9 card=hw:CARD=Loopback,DEV=1
# In the guest: the feed, and each recorder while it plays; the feed starts again for
# each, so that every one begins on a feed that has run as long.
read -r -d '' script <<EOF
record() {
  name=\$1; shift
  $feed $video 320 180 30 zero --number --flash 1 --beep hw:Loopback,0,0 --buffers 4 &
  pid=\$!
  sleep 2
  "\$@" >/out/peer-\$name.txt 2>&1 </dev/null
  echo "\$name: exit \$?" >>/out/peer-exits.txt
  kill \$pid; wait \$pid 2>/dev/null || true
}
# GStreamer's plugin registry is made once, before any feed plays.
chroot /host env HOME=/tmp gst-inspect-1.0 qtmux >/dev/null 2>&1
record capvox $tool --device MJPEG-loop --audio-device $card --seconds $seconds -y --record /out/peer-capvox.mov
# The loopback's stamps are next to nothing: ffmpeg takes the time a frame is read.
record ffmpeg chroot /host ffmpeg -nostdin -y -use_wallclock_as_timestamps 1 -f v4l2 -input_format mjpeg -i $video \
  -f alsa -i hw:Loopback,1 -t $seconds -c:v copy -c:a pcm_s16le /out/peer-ffmpeg.mov
record gstreamer chroot /host env HOME=/tmp timeout -k 5 -s INT $((seconds + 1)) gst-launch-1.0 -e \
  v4l2src device=$video ! image/jpeg ! queue ! qtmux name=mux ! filesink location=/out/peer-gstreamer.mov \
  alsasrc device=hw:Loopback,1 ! audio/x-raw,rate=48000 ! queue ! audioconvert ! audio/x-raw,format=S16LE ! mux.
exit 0
EOF
"$vm" --timeout $((seconds * 3 + 200)) --smp 2 --host-usr --out "$out" \
  --module "v4l2loopback exclusive_caps=1 card_label=MJPEG-loop max_buffers=8 video_nr=9" \
  --wait /dev/video9 --wait /dev/snd/pcmC0D0c \
  --copy "$tool" --copy "$build/libcapvox.so" --copy "$build/Frameworks" --copy "$feed" \
  -- /capvox/bin/sh -c "$script"
rc=$?
((rc == 0)) || { echo "peers: the guest failed (exit $rc)"; exit 1; }
cat "$out/peer-exits.txt"

work=$(mktemp -d "${TMPDIR:-/tmp}/capvox-peers-work.XXXXXX")
trap 'rm -rf "$work"' EXIT
printf '%-10s %8s %8s %8s %9s %s\n' recorder "mean ms" "sigma" "worst" flashes "fed frames kept"
status=0
for name in capvox ffmpeg gstreamer; do
  movie=$out/peer-$name.mov
  if ! ffprobe -v error "$movie" >/dev/null 2>&1; then
    # A peer that cannot record the feed is said so with its first error; capvox-capture
    # not recording it fails the script.
    printf '%-10s no movie: %s\n' "$name" "$(grep -m1 -E 'ERROR|[Ee]rror' "$out/peer-$name.txt" || tail -n 1 "$out/peer-$name.txt")"
    [[ $name != capvox ]] || status=1
    continue
  fi
  rm -rf "$work/s" && mkdir -p "$work/s"
  ffmpeg -nostdin -v error -i "$movie" -map 0:v -c copy -fps_mode passthrough -f image2 "$work/s/%05d.jpg"
  for f in "$work"/s/*.jpg; do LC_ALL=C grep -aoP 'capvox-feed \K[0-9]+' "$f" | head -1; done >"$work/numbers"
  read -r n distinct first last < <(sort -n "$work/numbers" | awk '
    { if (!($1 in seen)) d++; seen[$1] = 1; n++; if (n == 1 || $1 < lo) lo = $1; if ($1 > hi) hi = $1 }
    END { print n + 0, d + 0, lo + 0, hi + 0 }')
  sync=$("$tool" --check-sync "$movie" 2>&1)
  awk -v name="$name" -v n="$n" -v d="$distinct" -v f="$((last - first + 1))" '
    /^ *[0-9.]+ s +[-+][0-9.]+ ms/ { x[k++] = $3 }
    END { for (i = 0; i < k; i++) m += x[i] / k
          for (i = 0; i < k; i++) { v += (x[i] - m) ^ 2 / k; a = x[i] < 0 ? -x[i] : x[i]; if (a > w) w = a }
          printf "%-10s %+8.1f %8.2f %8.1f %9d %d of %d (%d samples)\n", name, m, sqrt(v), w, k, d, f, n }' <<<"$sync"
done
[[ -n ${RIG_OUT:-} ]] || rm -rf "$out"
exit $status
