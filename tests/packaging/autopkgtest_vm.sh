#!/usr/bin/env bash
# The source package's autopkgtest tests (debian/tests) in a virtual machine of their own, with
# autopkgtest's qemu runner: the machine boots Debian 12's own kernel, which mounts FAT (vfat),
# so the mount test mounts the boot partition as FAT, as on a Pi, with loop devices of its own.
# scripts/test runs it after the packages; the bare containers run the same tests with the null
# runner (tests/container/source_package.sh).
#
#   bash tests/packaging/autopkgtest_vm.sh
#
# It builds the source package from this tree (`apt-get build-dep ./`, then dpkg-buildpackage
# -us -uc, its tests left to the rest of the suite: nocheck) in a scratch folder. The machine's
# disk is made once into $KELVANE_VM_CACHE (/var/cache/kelvane-autopkgtest-vm): mmdebstrap
# makes a Debian 12 system, autopkgtest's setup-testbed readies it (a root shell on the serial
# line that the runner drives), and mke2fs puts it into an ext4 image without partitions, whose
# kernel qemu boots directly (autopkgtest-build-qemu would do all this, but it partitions the
# disk with kpartx, which needs the device mapper that this machine's kernel lacks). qemu runs
# with TCG: KVM does not boot a guest on these machines. The tests install what they need from
# Debian's archive, through qemu's own network.
# Exit status: 0 the tests passed, 1 one failed, 77 skipped (not root); under CI (CI set) a skip
# is a failure.
set -uo pipefail
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
source "$source_dir/scripts/lib/packages.sh"
source "$source_dir/tests/packaging/deb_checks.sh"
skip() {
  if [ -n "${CI:-}" ]; then
    echo "FAIL autopkgtest in a VM: $1 (under CI that is a failure)"
    exit 1
  fi
  echo "SKIP autopkgtest in a VM: $1"
  exit 77
}
[ "$(id -u)" -eq 0 ] || skip "needs root: it installs the build's dependencies and makes the machine's disk"
need_packages autopkgtest mmdebstrap qemu-system-x86 e2fsprogs dpkg-dev ||
  skip "autopkgtest, mmdebstrap and qemu cannot be installed"
export DEBIAN_FRONTEND=noninteractive
SECONDS=0

cache=${KELVANE_VM_CACHE:-/var/cache/kelvane-autopkgtest-vm}
mkdir -p "$cache"
if [ ! -s "$cache/disk.img" ]; then
  rm -rf "$cache/root" "$cache/disk.img"
  mmdebstrap --quiet --variant=minbase \
    --include=systemd-sysv,udev,kmod,linux-image-amd64,initramfs-tools,ifupdown,isc-dhcp-client,netbase,ca-certificates,iproute2,apt-utils \
    --customize-hook='/usr/share/autopkgtest/setup-commands/setup-testbed "$1"' \
    --customize-hook='echo "/dev/vda / ext4 rw,errors=remount-ro 0 1" >"$1/etc/fstab"' \
    bookworm "$cache/root" >"$cache/mmdebstrap.log" 2>&1 ||
    { tail -n 20 "$cache/mmdebstrap.log"; skip "mmdebstrap cannot make the machine's system"; }
  cp "$cache/root"/boot/vmlinuz-* "$cache/vmlinuz" && cp "$cache/root"/boot/initrd.img-* "$cache/initrd" &&
    mke2fs -q -t ext4 -L autopkgtest -d "$cache/root" "$cache/disk.part" 3G >>"$cache/mmdebstrap.log" 2>&1 &&
    mv "$cache/disk.part" "$cache/disk.img" || { echo "FAIL: the machine's disk cannot be made"; exit 1; }
  rm -rf "$cache/root"
  echo "the machine's disk made in $SECONDS s"
fi
# What autopkgtest-virt-qemu starts: this qemu, which boots the disk's kernel itself, with TCG.
cat >"$cache/qemu" <<EOF
#!/bin/bash
args=()
while [ \$# -gt 0 ]; do
  case \$1 in
    -enable-kvm) ;;
    -cpu) shift ;;
    *) args+=("\$1") ;;
  esac
  shift
done
exec qemu-system-x86_64 -accel tcg -kernel "$cache/vmlinuz" -initrd "$cache/initrd" \\
  -append "root=/dev/vda rw console=ttyS0 net.ifnames=0" "\${args[@]}"
EOF
chmod +x "$cache/qemu"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
version=$(project_version "$source_dir") || exit 1
tree=$work/kelvane-$version
mkdir -p "$tree"
git -C "$source_dir" ls-files -z --cached --others --exclude-standard |
  (cd "$source_dir" && xargs -0 cp --parents -t "$tree") || exit 1
(cd "$tree" && apt-get build-dep -y -qq ./ && DEB_BUILD_OPTIONS="nocheck parallel=$(nproc)" dpkg-buildpackage -us -uc) \
  >"$work/build.log" 2>&1 || { tail -n 30 "$work/build.log"; echo "FAIL: dpkg-buildpackage"; exit 1; }
echo "source package built at $SECONDS s"

autopkgtest --user=nobody --setup-commands="apt-get update" --output-dir "$work/autopkgtest" \
  "$work/kelvane_${version}_$(dpkg --print-architecture).changes" -- \
  qemu --timeout-reboot 300 --ram-size 2048 --cpus 2 --qemu-command="$cache/qemu" "$cache/disk.img" \
  >"$work/autopkgtest.log" 2>&1 </dev/null
status=$?
grep -E '^(inspect|mount) +[A-Z]+|checks passed|^NOTE' "$work/autopkgtest.log"
# 0: every test passed; 2: one was skipped, which here is a failure too (each must run).
if [ $status -ne 0 ]; then
  grep -E 'FAIL|ERROR|error' "$work/autopkgtest.log" | tail -n 20
  echo "FAIL autopkgtest in a VM: status $status (2 a test skipped, 4 one failed, 16 the machine failed) in $SECONDS s"
  exit 1
fi
grep -q '^NOTE' "$work/autopkgtest.log" &&
  { echo "FAIL autopkgtest in a VM: the machine's kernel did not mount vfat"; exit 1; }
echo "ok autopkgtest in a VM, Debian 12's kernel, both partitions mounted (FAT and ext4) in $SECONDS s"
