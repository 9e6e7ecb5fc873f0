#!/usr/bin/env bash
# kelvane on real kernels: boots Debian's stock kernels (amd64 and arm64, whatever version apt
# offers) in qemu with a busybox initramfs and runs the cases of tests/vm/guest_init.sh there,
# where FAT is the vfat module of a distribution kernel, loaded on demand through modprobe. The
# amd64 machine runs the native build; the arm64 machine the arm64 build and the armhf build
# (through the kernel's 32-bit compat layer), as a Pi with a 64-bit or a 32-bit system would.
#
#   tests/vm/run_vms.sh [NATIVE ARM64 ARMHF]
#
# The three binaries default to build/kelvane, build-arm64/kelvane and build-armhf/kelvane.
# Installs the host packages it needs (qemu, parted, dosfstools, mtools, e2fsprogs, kmod, cpio);
# downloads the kernel, busybox-static and e2fsck-static packages with apt-get download into a cache outside
# the source tree ($KELVANE_VM_CACHE, or /var/cache/kelvane-vm as root,
# ${XDG_CACHE_HOME:-~/.cache}/kelvane-vm otherwise), keeping only the versions apt offers now.
# Prints one line per case and build, then "vm: N passed, N failed".
# Exit status: 0 every case passed, 1 a case failed or a machine did not finish, 77 skipped
# (qemu or the kernel packages cannot be had).
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
source "$source_dir/scripts/lib/packages.sh"

native=${1:-$source_dir/build/kelvane}
arm64_build=${2:-$source_dir/build-arm64/kelvane}
armhf_build=${3:-$source_dir/build-armhf/kelvane}
for b in "$native" "$arm64_build" "$armhf_build"; do
  [ -x "$b" ] || { echo "vm: $b is not built (the default, arm64 and armhf presets are needed)" >&2; exit 1; }
done

skip() {
  echo "SKIP: vm tests: $1"
  exit 77
}

# One machine's time, boot included: a TCG boot takes about 10 s, the cases well under a minute.
vm_timeout=${KELVANE_VM_TIMEOUT:-400}

need_packages parted dosfstools mtools e2fsprogs fdisk kmod cpio gzip xz-utils zstd
need_packages qemu-system-x86 qemu-system-arm || skip "qemu cannot be installed"
if ! dpkg --print-foreign-architectures | grep -qx arm64; then
  [ "$(id -u)" -eq 0 ] || skip "the arm64 architecture is not added (dpkg --add-architecture arm64, as root)"
  dpkg --add-architecture arm64
  apt-get update -qq </dev/null || skip "apt-get update failed after adding arm64"
fi

if [ -n "${KELVANE_VM_CACHE:-}" ]; then
  cache=$KELVANE_VM_CACHE
elif [ "$(id -u)" -eq 0 ]; then
  cache=/var/cache/kelvane-vm
else
  cache=${XDG_CACHE_HOME:-$HOME/.cache}/kelvane-vm
fi
mkdir -p "$cache"

# fetch ARCH PACKAGE: downloads PACKAGE:ARCH (the version apt offers) into $cache/ARCH unless it
# is there, unpacks it once, and prints the folder it is unpacked in. Older downloads of the
# same package go.
fetch() {
  local arch=$1 pkg=$2 uri file dir
  mkdir -p "$cache/$arch"
  uri=$(apt-get download --print-uris "$pkg:$arch" 2>/dev/null | head -n 1) || return 1
  file=$(awk '{ print $2 }' <<<"$uri")
  [ -n "$file" ] || return 1
  dir=$cache/$arch/${file%.deb}
  if [ ! -e "$dir/.unpacked" ]; then
    (cd "$cache/$arch" && apt-get -q=2 -o APT::Sandbox::User=root download "$pkg:$arch" </dev/null >&2) || return 1
    find "$cache/$arch" -maxdepth 1 -name "${pkg}_*" ! -name "$file" -exec rm -rf {} +
    rm -rf "$dir"
    dpkg-deb -x "$cache/$arch/$file" "$dir" && touch "$dir/.unpacked" || return 1
  fi
  echo "$dir"
}

# kernel_package ARCH: the linux-image package that the metapackage linux-image-ARCH depends on.
kernel_package() {
  apt-cache depends "linux-image-$1:$1" 2>/dev/null |
    awk '/Depends: linux-image-[0-9]/ { sub(/:.*/, "", $2); print $2; exit }'
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

declare -A kernel_dir busybox_dir kernel_version
for arch in amd64 arm64; do
  pkg=$(kernel_package $arch)
  if [ -z "$pkg" ] && [ "$(id -u)" -eq 0 ]; then
    apt-get update -qq </dev/null || true
    pkg=$(kernel_package $arch)
  fi
  [ -n "$pkg" ] || skip "apt offers no linux-image-$arch"
  kernel_dir[$arch]=$(fetch $arch "$pkg") || skip "cannot download $pkg:$arch"
  busybox_dir[$arch]=$(fetch $arch busybox-static) || skip "cannot download busybox-static:$arch"
  kernel_version[$arch]=${pkg#linux-image-}
done

# e2fsck, linked statically, for the cases that check a file system after writes through a mount.
declare -A e2fsck_dir
for arch in amd64 arm64; do
  e2fsck_dir[$arch]=$(fetch $arch e2fsck-static) || skip "cannot download e2fsck-static:$arch"
done

# --- the image, made as the Raspberry Pi OS builder makes it -----------------------------------
image=$work/pi.img
tree=$work/tree
mib=$((1024 * 1024))
truncate -s $((132 * mib)) "$image"
# parted asks udevadm to settle, which a machine without udev has not: its complaint is noise.
parted --script "$image" mklabel msdos unit B \
  mkpart primary fat32 $((4 * mib)) $((68 * mib - 1)) \
  mkpart primary ext4 $((68 * mib)) $((132 * mib - 1)) 2> >(grep -v udevadm >&2)
sfdisk --activate "$image" 1 >/dev/null
# The partitions as parted reads the table back: "N:START B:END B:SIZE B:...".
boot_start="" boot_len="" root_start="" root_len=""
while IFS=: read -r number start _ size _; do
  case $number in
    1) boot_start=${start%B} boot_len=${size%B} ;;
    2) root_start=${start%B} root_len=${size%B} ;;
  esac
done < <(parted -m "$image" unit B print 2>/dev/null)
[ -n "$boot_start" ] && [ -n "$root_start" ] || { echo "vm: parted made no two partitions" >&2; exit 1; }

mkdir -p "$tree/boot/overlays" "$tree/root/etc" "$tree/root/home/pi" "$tree/root/boot/firmware"
printf 'arm_64bit=1\nenable_uart=1\ndtoverlay=vc4-kms-v3d\n' >"$tree/boot/config.txt"
printf 'console=serial0,115200 root=PARTUUID=0-02 rootfstype=ext4 rootwait\n' >"$tree/boot/cmdline.txt"
head -c 53000 /dev/urandom >"$tree/boot/bcm2711-rpi-4-b.dtb"
head -c 3000 /dev/urandom >"$tree/boot/overlays/vc4-kms-v3d-pi4.dtbo"
printf 'raspberrypi\n' >"$tree/root/etc/hostname"
printf 'hello from the root partition\n' >"$tree/root/home/pi/hello.txt"
# mkfs.vfat warns that the file reaches past the partition and of the lower-case label: both meant.
mkfs.vfat -F 32 -n bootfs --offset $((boot_start / 512)) "$image" $((boot_len / 1024)) >"$work/mkfs.txt" 2>&1 ||
  { cat "$work/mkfs.txt" >&2; exit 1; }
MTOOLS_SKIP_CHECK=1 mcopy -s -i "$image@@$boot_start" "$tree/boot/"* ::/
mkfs.ext4 -q -F -L rootfs -E offset="$root_start" -d "$tree/root" "$image" $((root_len / 1024))k
# The first 4 MiB of a FAT32 made over 96 MiB (196608 sectors): over the boot partition's 64 MiB,
# a boot sector that claims more than its partition.
truncate -s $((96 * mib)) "$work/fat96.img"
mkfs.vfat -F 32 "$work/fat96.img" >/dev/null
head -c $((4 * mib)) "$work/fat96.img" >"$work/fat96.head"
(cd "$tree/boot" && find . -type f | sort | xargs md5sum) >"$work/boot.md5"
(cd "$tree/root" && find . -type f | sort | xargs md5sum) >"$work/root.md5"

# --- the initramfs of each machine -------------------------------------------------------------

# initramfs ARCH OUTPUT BUILD=BINARY...: busybox, the kernel's modules for file systems, block
# devices and virtio (with what they need from lib and crypto), depmod's index, the cases with
# the shell tests' library, the expected values and the kelvane builds.
initramfs() {
  local arch=$1 output=$2
  shift 2
  local root=$work/initramfs-$arch version=${kernel_version[$arch]} builds=() pair
  local from=${kernel_dir[$arch]}/lib/modules/$version to
  to=$root/lib/modules/$version
  mkdir -p "$root/bin" "$root/sbin" "$root/vm" "$to"
  cp "${busybox_dir[$arch]}/bin/busybox" "$root/bin/busybox"
  ln -s busybox "$root/bin/sh"
  cp "$source_dir/tests/vm/guest_init.sh" "$root/init"
  chmod 0755 "$root/init"
  # The shell tests' library, which the cases use, and what it sources, where it finds them.
  mkdir -p "$root/vm/src/tests/lib" "$root/vm/src/scripts/lib"
  cp "$source_dir/tests/lib/testlib.sh" "$root/vm/src/tests/lib/"
  cp "$source_dir/scripts/lib/images.sh" "$root/vm/src/scripts/lib/"
  # The modules of those folders and every module they need (cdrom for isofs, mtd for romfs ...),
  # as the kernel package's own dependency index (made once in the cache) lists them.
  [ -e "$from/modules.dep" ] || depmod -b "${kernel_dir[$arch]}" "$version"
  (cd "$from" && awk -F': *' '
    $1 ~ /^kernel\/(fs|lib|crypto|arch|drivers\/block|drivers\/virtio)\// {
      want[$1]; n = split($2, deps, " "); for (i = 1; i <= n; i++) want[deps[i]]
    }
    END { for (m in want) print m }' modules.dep | cpio -p -d --quiet "$to")
  cp "$from"/modules.builtin* "$from"/modules.order "$to/"
  # busybox's modprobe reads plain modules only: unpack compressed ones (kernels that have them).
  find "$to" -name '*.ko.xz' -exec xz -d {} +
  find "$to" -name '*.ko.zst' -exec zstd -q -d --rm {} +
  find "$to" -name '*.ko.gz' -exec gzip -d {} +
  depmod -b "$root" "$version"
  for pair in "$@"; do
    mkdir -p "$root/vm/bin/${pair%%=*}"
    cp "${pair#*=}" "$root/vm/bin/${pair%%=*}/kelvane"
    builds+=("${pair%%=*}")
  done
  cp "$work/boot.md5" "$work/root.md5" "$work/fat96.head" "$root/vm/"
  cp "${e2fsck_dir[$arch]}/sbin/e2fsck.static" "$root/sbin/e2fsck"
  cat >"$root/vm/config" <<CONFIG
BUILDS="${builds[*]}"
BOOT_START=$boot_start
BOOT_LEN=$boot_len
ROOT_START=$root_start
ROOT_LEN=$root_len
ONLY="${KELVANE_VM_CASES:-}"
CONFIG
  (cd "$root" && find . | cpio -o -H newc --quiet | gzip -1) >"$output"
}

initramfs amd64 "$work/amd64.cpio.gz" amd64="$native"
initramfs arm64 "$work/arm64.cpio.gz" arm64="$arm64_build" armhf="$armhf_build"

# --- the machines ------------------------------------------------------------------------------

# The image is also the machine's virtio disk (snapshot: what the machine writes stays there).
common=(-accel tcg -m 1024 -nographic -no-reboot -nic none
  -drive "file=$image,format=raw,if=virtio,snapshot=on")
start=$SECONDS
timeout "$vm_timeout" qemu-system-x86_64 "${common[@]}" \
  -kernel "${kernel_dir[amd64]}/boot/vmlinuz-${kernel_version[amd64]}" -initrd "$work/amd64.cpio.gz" \
  -append "console=ttyS0 panic=-1 loglevel=1" </dev/null >"$work/amd64.log" 2>&1 &
amd64_pid=$!
timeout "$vm_timeout" qemu-system-aarch64 -M virt -cpu cortex-a72 "${common[@]}" \
  -kernel "${kernel_dir[arm64]}/boot/vmlinuz-${kernel_version[arm64]}" -initrd "$work/arm64.cpio.gz" \
  -append "console=ttyAMA0 panic=-1 loglevel=1" </dev/null >"$work/arm64.log" 2>&1 &
arm64_pid=$!
declare -A vm_status
vm_status[amd64]=0 vm_status[arm64]=0
wait $amd64_pid || vm_status[amd64]=$?
wait $arm64_pid || vm_status[arm64]=$?
echo "vm: both machines ran in $((SECONDS - start)) s (kernel ${kernel_version[amd64]}, ${kernel_version[arm64]})"

# --- their results -----------------------------------------------------------------------------
mkdir -p "$cache/logs"
passed=0 failed=0
for arch in amd64 arm64; do
  log=$work/$arch.log
  tr -d '\r' <"$log" >"$log.txt"
  cp "$log.txt" "$cache/logs/$arch.log"
  unfinished=""
  if ! grep -qx vm-cases-done "$log.txt"; then
    unfinished="the machine stopped before its last case (qemu's status ${vm_status[$arch]})"
    [ "${vm_status[$arch]}" -eq 124 ] && unfinished="the machine did not finish within $vm_timeout s"
  fi
  planned=$(grep -c '^plan ' "$log.txt" || true)
  if [ "$planned" -eq 0 ]; then
    echo "FAIL $arch machine: no case ran: ${unfinished:-no plan}"
    failed=$((failed + 1))
  fi
  while read -r _ build name; do
    result=$(grep -E "^(ok|FAIL) $build $name(:|\$)" "$log.txt" || true)
    if [ -z "$result" ]; then
      echo "FAIL $build $name: no result: ${unfinished:-the case printed nothing}"
      failed=$((failed + 1))
    elif [ "${result%% *}" = ok ]; then
      echo "$result"
      passed=$((passed + 1))
    else
      echo "$result"
      failed=$((failed + 1))
    fi
  done < <(grep '^plan ' "$log.txt")
  if [ -n "$unfinished" ] || [ "$planned" -eq 0 ]; then
    echo "--- the last lines of the $arch machine's console:"
    tail -n 30 "$log.txt"
    echo "---"
  fi
done
echo "vm: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
