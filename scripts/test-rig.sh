#!/usr/bin/env bash
# The tests against real devices (ctest label vm), in the project's virtual machine
# (tests/vm/guest.sh): installs what it needs as root (QEMU, busybox, the guest kernel;
# v4l2loopback built for that kernel, for the MJPEG camera), then runs them. A test
# reports a skip with the reason where the guest cannot run. Run after scripts/test.sh
# has built the tree in build/.
set -euo pipefail
cd "$(dirname "$0")/.."
guest=tests/vm/guest.sh
apt() { DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 "$@"; }
if [ "$(id -u)" -eq 0 ]; then
  "$guest" --install || echo "test-rig: installing the guest's packages failed; its tests will say why they skip"
  kernel=$("$guest" --check 2>/dev/null | sed -n 's/^kernel \([^ ,]*\).*/\1/p' || true)
  if [ -n "$kernel" ] && ! modinfo -k "$kernel" v4l2loopback >/dev/null 2>&1; then
    apt install -y -q --no-install-recommends "linux-headers-$kernel" v4l2loopback-dkms >/dev/null || true
    # DKMS builds for the kernels it sees at install time; the guest's may be another.
    modinfo -k "$kernel" v4l2loopback >/dev/null 2>&1 || dkms autoinstall -k "$kernel" >/dev/null 2>&1 ||
      echo "test-rig: v4l2loopback could not be built for $kernel; the MJPEG camera tests will skip"
  fi
  for tool in v4l2-ctl:v4l-utils; do
    command -v "${tool%%:*}" >/dev/null || apt install -y -q --no-install-recommends "${tool#*:}" >/dev/null ||
      echo "test-rig: ${tool#*:} could not be installed"
  done
  # The peers of tests/vm/peers.sh (vm_peers, configured with CAPVOX_RIG_PEERS=ON; set
  # CAPVOX_RIG_PEERS=1 here too): GStreamer with its V4L2 and ALSA sources, run in the
  # guest from this machine's /usr. Not for CI's default run.
  if [ -n "${CAPVOX_RIG_PEERS:-}" ]; then
    for pkg in gstreamer1.0-tools gstreamer1.0-plugins-good gstreamer1.0-alsa; do
      dpkg -s "$pkg" >/dev/null 2>&1 || apt install -y -q --no-install-recommends "$pkg" >/dev/null ||
        echo "test-rig: $pkg could not be installed"
    done
  fi
fi
start=$(date +%s)
# Most guests have two emulated processors: two guests at once only where that leaves
# each two cores, or their timing tests starve.
jobs=$(($(nproc) >= 4 ? 2 : 1))
rc=0
ctest --test-dir build --output-on-failure -L vm -j "$jobs" || rc=$?
echo "test-rig: the vm tests took $(($(date +%s) - start)) s"
if [ "$rc" -ne 0 ]; then
  # Two guests' output interleaves above; each failed test's last words, together.
  awk '/^[0-9]+\/[0-9]+ Test: /{name=$3; n=0; out=0; next}
       /^Output:/{out=1; next} /^<end of output>/{out=0; next}
       out{buf[n++ % 25]=$0}
       /^Test Failed/{print "test-rig: " name " failed; it printed last:";
                      for (i = (n > 25 ? n - 25 : 0); i < n; i++) print "  " buf[i % 25]}' \
    build/Testing/Temporary/LastTest.log || true
fi
exit "$rc"
