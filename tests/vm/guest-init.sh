#!/capvox/bin/sh
# PID 1 of the test guest (tests/vm/guest.sh): busybox, no udev. The image holds
# /capvox/modules.list ("name path" in load order) and the copied files; the run's
# settings come in /capvox/run.conf, appended per run.
PATH=/capvox/bin
export PATH
say() { echo "capvox-guest: $*"; }   # the console, ttyS0
off() {
  sync
  poweroff -f
  echo o >/proc/sysrq-trigger
  sleep 5
  exit 1   # a panic: QEMU stops (panic=-1, -no-reboot)
}

mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mkdir -p /dev/pts /dev/shm /tmp /run /root /out
mount -t devpts devpts /dev/pts
mount -t tmpfs -o mode=1777 tmpfs /dev/shm
ln -s /proc/self/fd /dev/fd
chmod 1777 /tmp
ip link set lo up 2>/dev/null

. /capvox/run.conf || { say "no run.conf"; off; }

# Options per module: opt_<name with - as _>, from run.conf.
while read -r name path; do
  [ -n "$name" ] || continue
  case " $LATE_MODULES " in *" $name "*) continue ;; esac
  eval "opts=\${opt_$(echo "$name" | tr - _):-}"
  # shellcheck disable=SC2086  # options are words
  insmod "$path" $opts || say "insmod $name $opts failed"
done </capvox/modules.list

# The devices appear asynchronously: wait (at most 10 s) for what was asked for.
i=0
while [ $i -lt 100 ]; do
  ok=1
  for d in $WAIT_FOR; do [ -e "$d" ] || ok=0; done
  [ $ok = 1 ] && break
  sleep 0.1
  i=$((i + 1))
done
for d in $WAIT_FOR; do [ -e "$d" ] || say "no $d after 10 s"; done

if [ "$OUT" = 1 ]; then
  mount -t 9p -o trans=virtio,version=9p2000.L,msize=512000,cache=none out /out || say "cannot mount /out"
fi

# Programs of the host's /usr, run in a root of their own that shares the devices.
if [ "${HOST_USR:-0}" = 1 ]; then
  mkdir -p /host/usr /host/dev /host/proc /host/sys /host/tmp /host/out /host/etc
  if mount -t 9p -o trans=virtio,version=9p2000.L,msize=512000,cache=loose,ro hostusr /host/usr; then
    for top in bin sbin lib lib64; do ln -s "usr/$top" "/host/$top"; done
    for d in dev proc sys out; do mount --bind "/$d" "/host/$d"; done
    mount -t tmpfs -o mode=1777 tmpfs /host/tmp
    cp /etc/passwd /etc/group /etc/hosts /host/etc/
    [ -d /etc/alternatives ] && cp -a /etc/alternatives /host/etc/
  else
    say "cannot mount the host's /usr"
  fi
fi

stty -F /dev/ttyS1 raw -echo 2>/dev/null
mkdir -p "$RUN_CWD" && cd "$RUN_CWD" || cd /
echo "CAPVOX-GUEST-START $NONCE"
# RUN_ARGS: the environment and the command, each word single-quoted.
(eval "set -- $RUN_ARGS"; exec env -i "$@") </dev/null >/dev/ttyS1 2>&1
rc=$?
: >/dev/ttyS1   # the last close waits until the output has gone out
cd /
[ "${HOST_USR:-0}" = 1 ] && umount /host/out 2>/dev/null
[ "$OUT" = 1 ] && { sync; umount /out 2>/dev/null || say "cannot unmount /out"; }
echo "CAPVOX-GUEST-EXIT $NONCE $rc"
off
