#!/usr/bin/env bash
# guest.sh: runs one command as root in a throw-away QEMU guest that boots this
# machine's Debian kernel with the virtual camera (vivid) and the loopback sound card
# (snd-aloop) loaded, and exits with the command's code. Its stdout and stderr arrive
# on our stdout. Exit 124: timed out; 125: the guest itself failed (why on stderr).
#
#   guest.sh [options] [--] COMMAND [ARGS...]
#   --copy PATH         a file or folder, placed at the same path inside; programs and
#                       libraries bring the libraries ldd lists
#   --out DIR           host DIR shared read-write as /out
#   --host-usr          this machine's /usr shared read-only, with /dev, /proc, /sys, /out
#                       and a fresh /tmp, at /host: `chroot /host PROGRAM` runs a program
#                       installed here (ffmpeg, gst-launch-1.0) too large to copy in
#   --disk FILE         a raw disk image as /dev/vda (virtio; the host's cache keeps
#                       what the guest wrote when the guest is killed, as a disk would)
#   --env NAME[=VALUE]  a variable for COMMAND (without a value: ours)
#   --cwd DIR           where COMMAND starts (default: our current folder)
#   --vivid OPTS        vivid's options (default "n_devs=1 node_types=0x1")
#   --aloop OPTS        snd-aloop's options
#   --module "NAME [OPTS]"  one more module, loaded at boot with its dependencies
#   --late-module NAME  one copied in as /capvox/modules/NAME.ko (and its dependencies
#                       loaded) but not loaded itself: the command loads it with insmod
#   --wait PATH         a device node to wait for at boot (default /dev/video0, /dev/snd/pcmC0D0c)
#   --timeout S (300)   --mem SIZE (768M)   --smp N (1)
#   --check             say whether the guest can run here: exit 0, else 125 with why
#   --install           install what it needs (root; Debian packages)
#   --timing            boot and run times on stderr
#   --log FILE          the guest's console (kernel log) into FILE; -v: on stderr
# Emulated (TCG): KVM inside a shared virtual machine can hang the guest.
set -Eeuo pipefail
export LC_ALL=C
trap 'echo "guest: failed at line $LINENO: $BASH_COMMAND" >&2; exit 125' ERR
here=$(cd "$(dirname "$(readlink -f "${BASH_SOURCE[0]}")")" && pwd)
t0=$EPOCHREALTIME

die() { echo "guest: $*" >&2; exit 125; }

copies=() envs=() modules=() late=() waits=()
host_usr=0 disk='' out='' cwd=$PWD timeout_s=300 mem=768M smp=1 check=0 install=0 timing=0 log='' verbose=0
vivid="n_devs=1 node_types=0x1" aloop=''
while (($#)); do
  case $1 in
    --copy) copies+=("$2"); shift 2 ;;
    --out) out=$2; shift 2 ;;
    --host-usr) host_usr=1; shift ;;
    --disk) disk=$2; shift 2 ;;
    --env) envs+=("$2"); shift 2 ;;
    --cwd) cwd=$2; shift 2 ;;
    --vivid) vivid=$2; shift 2 ;;
    --aloop) aloop=$2; shift 2 ;;
    --module) modules+=("$2"); shift 2 ;;
    --late-module) late+=("$2"); shift 2 ;;
    --wait) waits+=("$2"); shift 2 ;;
    --timeout) timeout_s=$2; shift 2 ;;
    --mem) mem=$2; shift 2 ;;
    --smp) smp=$2; shift 2 ;;
    --check) check=1; shift ;;
    --install) install=1; shift ;;
    --timing) timing=1; shift ;;
    --log) log=$2; shift 2 ;;
    -v) verbose=1; shift ;;
    --) shift; break ;;
    -*) die "unknown option $1" ;;
    *) break ;;
  esac
done
cmd=("$@")
((${#waits[@]})) || waits=(/dev/video0 /dev/snd/pcmC0D0c)
[[ $timeout_s =~ ^[0-9]+$ ]] || die "--timeout wants seconds"

# ------------------------------------------------------------------ what is needed
has_module() { modprobe -C /dev/null -S "$1" --show-depends "$2" >/dev/null 2>&1; }
kernel() {   # the newest installed kernel with vivid and snd-aloop
  local v
  [[ -d /lib/modules ]] || return 1
  for v in $(ls -1 /lib/modules | sort -rV); do
    [[ -r /boot/vmlinuz-$v ]] && has_module "$v" vivid && has_module "$v" snd-aloop && { echo "$v"; return; }
  done
  return 1
}
busybox=$(command -v busybox || true)
missing() {
  command -v qemu-system-x86_64 >/dev/null || echo qemu-system-x86
  command -v modprobe >/dev/null || echo kmod
  [[ -n $busybox ]] || echo busybox-static
  command -v xz >/dev/null || echo xz-utils
  command -v modprobe >/dev/null && kernel >/dev/null || echo linux-image-amd64
}
if ((install)); then
  mapfile -t pkgs < <(missing)
  if ((${#pkgs[@]})); then
    [[ $(id -u) == 0 ]] || die "installing ${pkgs[*]} needs root"
    export DEBIAN_FRONTEND=noninteractive
    apt-get -o DPkg::Lock::Timeout=600 update -q >&2
    apt-get -o DPkg::Lock::Timeout=600 install -y -q --no-install-recommends "${pkgs[@]}" >&2 ||
      die "apt-get install ${pkgs[*]} failed"
    busybox=$(command -v busybox || true)
  fi
  ((${#cmd[@]} || check)) || exit 0
fi
mapfile -t lack < <(missing)
((${#lack[@]} == 0)) || die "cannot run here: missing ${lack[*]} (tests/vm/guest.sh --install, as root)"
kver=$(kernel)
[[ -r /boot/vmlinuz-$kver ]] || die "/boot/vmlinuz-$kver is not readable"
if ((check)); then
  echo "kernel $kver, $(qemu-system-x86_64 --version | head -1)"
  ((${#cmd[@]})) || exit 0
fi
((${#cmd[@]})) || die "no command (see the head of $0)"

cache=${CAPVOX_GUEST_CACHE:-${XDG_CACHE_HOME:-${HOME:-/tmp}/.cache}/capvox-guest}
mkdir -p "$cache"
tmp=$(mktemp -d "${TMPDIR:-/tmp}/capvox-guest.XXXXXX")
qpid=''
cleanup() {
  [[ -z $qpid ]] || kill -KILL "$qpid" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'cleanup; exit 130' INT
trap 'cleanup; exit 143' TERM HUP

# ------------------------------------------------------------------ kernel image
# The bzImage's payload unpacked once: QEMU boots the ELF through its PVH entry and the
# guest is spared decompressing itself (seconds under emulation).
image_of_kernel() {
  local z=/boot/vmlinuz-$kver setup off len at magic key=$cache/vmlinux-$kver
  grep -qx CONFIG_PVH=y "/boot/config-$kver" 2>/dev/null || { echo "$z"; return; }
  [[ -s $key && $key -nt $z ]] && { echo "$key"; return; }
  setup=$(od -An -tu1 -j 497 -N1 "$z" | tr -d ' ')
  ((setup)) || setup=4
  read -r off len < <(od -An -tu4 -j 584 -N8 "$z")
  at=$(((setup + 1) * 512 + off))
  magic=$(od -An -tx1 -j "$at" -N6 "$z" | tr -d ' \n')
  [[ $magic == fd377a585a00 ]] || { echo "$z"; return; }   # xz is what Debian uses
  if dd if="$z" bs=64K iflag=skip_bytes,count_bytes skip="$at" count="$len" status=none | xz -dcq --single-stream >"$key.$$" 2>/dev/null &&
    [[ $(head -c 4 "$key.$$") == $'\x7fELF' ]]; then
    mv -f "$key.$$" "$key"
    echo "$key"
  else
    rm -f "$key.$$"
    echo "$z"
  fi
}
kimage=$(image_of_kernel)

# ------------------------------------------------------------------ what goes in
declare -A files=() loaded=()
dirs=() mods=()
resolve() {   # MODULE: it and its dependencies, in load order, each once
  local line path name
  while read -r line; do
    [[ $line == insmod\ * ]] || continue
    path=${line#insmod }
    path=${path%% *}
    name=${path##*/}
    name=${name%%.ko*}
    [[ -z ${loaded[$name]:-} ]] || continue
    loaded[$name]=1
    mods+=("$name $path")
  done < <(modprobe -C /dev/null -S "$kver" --show-depends "$1" 2>/dev/null || die "no module $1 for kernel $kver")
}
mod_names=(vivid snd-aloop)
# A module built apart (v4l2loopback) may be missing: the command is told by its absence.
for m in "${modules[@]}" "${late[@]}"; do
  if has_module "$kver" "${m%% *}"; then mod_names+=("${m%% *}")
  else echo "guest: no module ${m%% *} for kernel $kver: left out" >&2
  fi
done
((${#out} || host_usr)) && mod_names+=(virtio_pci 9pnet_virtio 9p)
((${#disk})) && mod_names+=(virtio_pci virtio_blk)
for m in "${mod_names[@]}"; do resolve "$m"; done

libs_of() {   # ELF FILE: the libraries it loads (ldd lists them all, so once is enough)
  local a b c
  while read -r a b c _; do
    if [[ $b == '=>' && $c == /* ]]; then add_file "$c" lib
    elif [[ $a == /* ]]; then add_file "$a" lib
    elif [[ $b == '=>' && $c == not ]]; then die "$1 needs $a, which ldd cannot find"
    fi
  done < <(ldd "$1" 2>/dev/null || true)
}
is_elf() { [[ $(head -c 4 "$1" 2>/dev/null) == $'\x7fELF' ]]; }
add_file() {   # FILE [lib]
  local f
  f=$(realpath -s -- "$1")
  [[ -z ${files[$f]:-} ]] || return 0
  [[ -f $f ]] || die "cannot copy $f: no such file"
  files[$f]=1
  if [[ -z ${2:-} ]] && is_elf "$f"; then libs_of "$f"; fi
  # ALSA reads its configuration at run time.
  [[ ${f##*/} != libasound.so.* || ! -d /usr/share/alsa ]] || add_dir /usr/share/alsa
}
add_dir() {
  local f
  for f in "${dirs[@]}"; do [[ $f != "$1" ]] || return 0; done
  dirs+=("$1")
  while IFS= read -r -d '' f; do
    if is_elf "$f"; then libs_of "$f"; fi
  done < <(find "$1" -type f \( -perm -u+x -o -name '*.so*' \) -print0)
}
for p in "${copies[@]}"; do
  [[ -e $p ]] || die "--copy $p: no such file or folder"
  if [[ -d $p ]]; then add_dir "$(realpath -s -- "$p")"; else add_file "$p"; fi
done
[[ ! -x $busybox ]] || libs_of "$busybox"
# Libraries of the host's /usr found through the alternatives (ffmpeg's BLAS).
((host_usr == 0)) || [[ ! -d /etc/alternatives ]] || add_dir /etc/alternatives

# The image is cached by what is in it; the run's settings come in a second archive.
key=$({
  echo "$kver"
  sha256sum "$here/guest-init.sh" "$0" "$busybox" | cut -d' ' -f1
  for m in "${mods[@]}"; do echo "$m $(stat -Lc %s-%Y "${m#* }")"; done
  for f in "${!files[@]}"; do echo "$f $(stat -Lc %s-%Y "$f")"; done | sort
  for d in "${dirs[@]}"; do echo "$d"; find "$d" -printf '%p %s %T@\n' | sort; done
} | sha256sum | cut -c1-20)
initrd=$cache/initrd-$key.cpio
if [[ ! -s $initrd ]]; then
  st=$tmp/stage
  mkdir -p "$st"/{capvox/bin,capvox/modules,dev,proc,sys,tmp,run,root,out,etc}
  for top in bin sbin lib lib64; do   # Debian's merged /usr
    if [[ -L /$top ]]; then mkdir -p "$st/usr/$top"; ln -s "usr/$top" "$st/$top"; fi
  done
  cp "$busybox" "$st/capvox/bin/busybox"
  for t in $("$busybox" --list); do [[ $t == busybox ]] || ln -s busybox "$st/capvox/bin/$t"; done
  install -m 755 "$here/guest-init.sh" "$st/init"
  echo 'root:x:0:0:root:/root:/bin/sh' >"$st/etc/passwd"
  echo 'root:x:0:' >"$st/etc/group"
  echo '127.0.0.1 localhost' >"$st/etc/hosts"
  for m in "${mods[@]}"; do
    name=${m%% *} path=${m#* }
    case $path in
      *.ko) cp "$path" "$st/capvox/modules/$name.ko" ;;
      *.ko.xz) xz -dc "$path" >"$st/capvox/modules/$name.ko" ;;
      *.ko.zst) zstd -dcq "$path" >"$st/capvox/modules/$name.ko" ;;
      *.ko.gz) gzip -dc "$path" >"$st/capvox/modules/$name.ko" ;;
    esac
    echo "$name /capvox/modules/$name.ko" >>"$st/capvox/modules.list"
  done
  for d in "${dirs[@]}"; do mkdir -p "$st$d" && cp -a "$d/." "$st$d/"; done
  for f in "${!files[@]}"; do mkdir -p "$st${f%/*}" && cp -L --preserve=mode "$f" "$st$f"; done
  for t in /bin/sh /usr/bin/env; do [[ -e $st$t ]] || ln -s /capvox/bin/busybox "$st$t"; done
  (cd "$st" && find . -mindepth 1 | sort | "$busybox" cpio -o -H newc -R 0:0 2>/dev/null) >"$initrd.$$"
  mv -f "$initrd.$$" "$initrd"
  rm -rf "$st"
  ls -1t "$cache"/initrd-*.cpio | tail -n +13 | xargs -r rm -f
fi

q() { printf "'%s'" "${1//\'/\'\\\'\'}"; }
nonce=$(od -An -tx1 -N8 /dev/urandom | tr -d ' \n')
args="$(q PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin:/capvox/bin) $(q HOME=/root)"
for e in "${envs[@]}"; do
  [[ $e == *=* ]] || { [[ -n ${!e+set} ]] || die "--env $e: not set here"; e="$e=${!e}"; }
  args+=" $(q "$e")"
done
for a in "${cmd[@]}"; do args+=" $(q "$a")"; done
mkdir -p "$tmp/run/capvox"
{
  echo "NONCE=$nonce"
  echo "RUN_CWD=$(q "$cwd")"
  echo "OUT=$([[ -n $out ]] && echo 1 || echo 0)"
  echo "HOST_USR=$host_usr"
  echo "WAIT_FOR=$(q "${waits[*]}")"
  echo "LATE_MODULES=$(q "${late[*]}")"
  echo "opt_vivid=$(q "$vivid")"
  echo "opt_snd_aloop=$(q "$aloop")"
  for m in "${modules[@]}"; do
    n=${m%% *} o=''
    [[ $m != *' '* ]] || o=${m#* }
    echo "opt_${n//-/_}=$(q "$o")"
  done
  echo "RUN_ARGS=$(q "$args")"
} >"$tmp/run/capvox/run.conf"
(cd "$tmp/run" && echo capvox/run.conf | "$busybox" cpio -o -H newc -R 0:0 2>/dev/null) >"$tmp/run.cpio"
cat "$initrd" "$tmp/run.cpio" >"$tmp/initrd"

# ------------------------------------------------------------------ boot
qemu=(qemu-system-x86_64 -accel tcg -cpu max -smp "$smp" -m "$mem" -nodefaults -no-user-config
  -display none -no-reboot -kernel "$kimage" -initrd "$tmp/initrd"
  -append "console=ttyS0 quiet panic=-1 cryptomgr.notests"
  -chardev "file,id=con,path=$tmp/console" -serial chardev:con -serial stdio)
if [[ -n $out ]]; then
  mkdir -p "$out"
  out=$(realpath -- "$out")
  [[ $out != *,* ]] || die "--out $out: QEMU takes no comma in a path"
  qemu+=(-virtfs "local,path=$out,mount_tag=out,security_model=none,id=out")
fi
((host_usr == 0)) || qemu+=(-virtfs "local,path=/usr,mount_tag=hostusr,security_model=none,readonly=on,id=hostusr")
if [[ -n $disk ]]; then
  [[ -f $disk && $disk != *,* ]] || die "--disk $disk: no such file, or a comma in its path"
  qemu+=(-drive "file=$(realpath -- "$disk"),if=virtio,format=raw,cache=writeback")
fi
launch=()
command -v setpriv >/dev/null && launch=(setpriv --pdeathsig KILL --)   # no QEMU outlives us
t1=$EPOCHREALTIME
"${launch[@]}" "${qemu[@]}" </dev/null 2>"$tmp/qemu.err" &
qpid=$!
if ((verbose)); then tail -F "$tmp/console" 2>/dev/null >&2 & fi
timed_out=0
end=$((${t1%.*} + timeout_s))
while kill -0 "$qpid" 2>/dev/null; do
  if ((${EPOCHREALTIME%.*} >= end)); then
    timed_out=1
    kill -KILL "$qpid" 2>/dev/null || true
    break
  fi
  sleep 0.1
done
wait "$qpid" 2>/dev/null || true
qpid=''
t2=$EPOCHREALTIME
[[ -z $log ]] || cp "$tmp/console" "$log"
started=$(grep -c "CAPVOX-GUEST-START $nonce" "$tmp/console" || true)
rc=$(sed -n "s/^CAPVOX-GUEST-EXIT $nonce \([0-9]*\).*/\1/p" "$tmp/console" | head -1)
if ((timing)); then
  awk -v a="$t0" -v b="$t1" -v c="$t2" 'BEGIN { printf "guest: timing: prepare %.1f s, guest %.1f s\n", b - a, c - b }' >&2
fi
if [[ -n $rc ]]; then exit "$rc"; fi
tail_console() {
  echo "guest: the console's last lines:" >&2
  tail -n 20 "$tmp/console" | sed 's/^/  | /' >&2
  [[ ! -s $tmp/qemu.err ]] || sed 's/^/  qemu| /' "$tmp/qemu.err" >&2
}
if ((timed_out)); then
  echo "guest: timed out after $timeout_s s ($( ((started)) && echo "in the command" || echo "before the command"))" >&2
  tail_console
  exit 124
fi
echo "guest: the guest stopped without the command's exit code" >&2
tail_console
exit 125
