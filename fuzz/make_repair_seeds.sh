#!/usr/bin/env bash
# Writes seeds for fuzz_repair into DIR from real recordings: capvox-capture records
# small movies (video and sound, video alone, a chain of segments) and is killed; each
# seed is the journal and files it left, cut and damaged the ways a cut or a disk
# leaves them (see repair_fuzzer.cpp for the layout).
#   fuzz/make_repair_seeds.sh build/bin/capvox-capture fuzz/corpus/fuzz_repair
set -euo pipefail
tool=$(realpath "$1")
out=$(realpath -m "$2")
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
export CAPVOX_TEST_PLATFORM=1

record() {  # seconds, then the tool's arguments
  local seconds=$1
  shift
  "$tool" -t 0 -s 80x60 "$@" >/dev/null 2>&1 &
  local pid=$!
  sleep "$seconds"
  kill -KILL "$pid"
  wait "$pid" 2>/dev/null || true
}
record 0.9 -o av.mov
record 0.9 --set AudioUsage=0 -o v.mov
record 1.6 --segment 64k -o take.mov

python3 - "$out" <<'EOF'
import struct, sys, zlib
out = sys.argv[1]

def records(j):
    at, rs = 8, []
    while at + 12 <= len(j):
        t, n = struct.unpack('>II', j[at:at + 8])
        if n > len(j) - at - 12:
            break
        rs.append((t, j[at + 8:at + 8 + n]))
        at += 12 + n
    return rs

def journal(head, rs):
    b = bytearray(head)
    for t, p in rs:
        r = struct.pack('>II', t, len(p)) + p
        b += r + struct.pack('>I', zlib.crc32(r))
    return bytes(b)

def seed(name, j, movie, segment=b'', fix=0):
    with open(f'{out}/{name}', 'wb') as f:
        f.write(bytes([fix]) + struct.pack('<I', len(j)) + j + struct.pack('<I', len(movie)) + movie + segment)

def load(name):
    return open(name, 'rb').read()

# The fuzzer names the movie cut.mov: the movie file's record says so.
def renamed(j):
    return journal(j[:8], [(t, p[:4] + b'cut.mov' if t == 1 and p[:4] == b'\0\0\0\0' else p) for t, p in records(j)])

av, avj = load('av.mov'), renamed(load('av.mov.journal'))
rs = records(avj)
seed('av-cut-media', avj, av[:24000])
seed('av-formats-only', journal(avj[:8], [r for r in rs if r[0] in (1, 4)]), av[:24000])
seed('av-half-journal', avj[:len(avj) // 2], av[:30000])
damaged = bytearray(avj)
damaged[len(damaged) // 3] ^= 0x40
seed('av-damaged-byte', bytes(damaged), av[:24000])
sound_track = [(t, p) for t, p in rs if t == 2 and p[8:12] == b'soun']
seed('av-no-sound-track', journal(avj[:8], [r for r in rs if r not in sound_track]), av[:24000], fix=1)
frame = av.find(b'\xff\xd8\xff', 12000)
broken = bytearray(av[:24000])
broken[frame + 100:frame + 116] = bytes(16)
seed('av-damaged-frame', journal(avj[:8], [r for r in rs if r[0] in (1, 4)]), bytes(broken))

v, vj = load('v.mov'), renamed(load('v.mov.journal'))
seed('v-header-only', vj[:8], v[:12000])
seed('v-cut-mid-frame', vj, v[:v.rfind(b'\xff\xd8\xff') + 40])

take, tj = load('take.mov'), renamed(load('take.mov.journal'))
# The fuzzer's segments are take-001.mov and take-002.mov, both of the same bytes.
seg = load('take-001.mov')
seed('chain-cut-segment', tj[:len(tj) * 2 // 3], take, seg[:20000])
EOF
