#!/usr/bin/env bash
# The tests against real devices (ctest label vm), in the rig's virtual machine: installs
# what the rig needs (QEMU, the guest kernel; v4l2loopback built for that kernel, for
# the MJPEG camera), then runs them. A test reports a skip with the reason where the rig
# cannot run. Run after scripts/test.sh has built the tree in build/.
set -euo pipefail
cd "$(dirname "$0")/.."
vm=""
for cand in ../shared/vm/run-in-vm ../../shared/vm/run-in-vm; do
  if [ -x "$cand" ]; then vm=$cand; break; fi
done
if [ -n "$vm" ] && [ "$(id -u)" -eq 0 ]; then
  "$vm" --install || echo "test-rig: the rig's install failed; its tests will say why they skip"
  kernel=$("$vm" --check 2>/dev/null | sed -n 's/^kernel: *\([^ ]*\).*/\1/p' || true)
  if [ -n "$kernel" ] && ! modinfo -k "$kernel" v4l2loopback >/dev/null 2>&1; then
    DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -q --no-install-recommends \
      "linux-headers-$kernel" v4l2loopback-dkms >/dev/null ||
      echo "test-rig: v4l2loopback could not be built for $kernel; the MJPEG camera test will skip"
  fi
fi
ctest --test-dir build --output-on-failure -L vm
