#!/usr/bin/env bash
# kelvane on real kernels: boots Debian's stock kernels in qemu with a busybox initramfs and runs
# the cases of tests/vm/guest_init.sh there, where FAT is the vfat module of a distribution
# kernel, loaded on demand through modprobe. The kernels are those of Debian 11 (bullseye, Linux
# 5.10), 12 (bookworm, 6.1) and 13 (trixie, 6.12), each for amd64 and arm64: six machines. The
# amd64 machines run the native build; the arm64 machines the arm64 build and the armhf build
# (through the kernel's 32-bit compat layer), as a Pi with a 64-bit or a 32-bit system would.
#
#   tests/vm/run_vms.sh [NATIVE ARM64 ARMHF]
#
# The three binaries default to build/kelvane, build-arm64/kelvane and build-armhf/kelvane.
# KELVANE_VM_KERNELS picks machines by name ("trixie-arm64 bullseye-amd64"; all six when unset),
# KELVANE_VM_JOBS how many run at once (all, at most one for each core).
# Installs the host packages it needs (qemu, parted, dosfstools, mtools, e2fsprogs, kmod, cpio).
# Downloads the kernel packages (linux-image-amd64 and linux-image-arm64 as each release has
# them), busybox-static (Debian 12's, every machine's userland) and e2fsck-static (Debian 12's,
# for the cases that check a file system after writes through a mount) with apt-get download,
# against an apt configuration of its own: a sources list, package lists and apt's cache under the cache
# folder ($KELVANE_VM_CACHE, or /var/cache/kelvane-vm as root, ${XDG_CACHE_HOME:-~/.cache}/
# kelvane-vm otherwise), read anew when a day old; the system's /etc/apt is neither read nor
# changed. Only the versions the archive offers now are kept, each unpacked once.
# Prints one line per machine, case and build, then "vm: N passed, N failed".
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

if [ -n "${KELVANE_VM_CACHE:-}" ]; then
  cache=$KELVANE_VM_CACHE
elif [ "$(id -u)" -eq 0 ]; then
  cache=/var/cache/kelvane-vm
else
  cache=${XDG_CACHE_HOME:-$HOME/.cache}/kelvane-vm
fi
mkdir -p "$cache"

# The machines: NAME SUITE ARCH. The kernel is SUITE's linux-image-ARCH.
machines_all="bullseye-amd64 bullseye amd64
bullseye-arm64 bullseye arm64
bookworm-amd64 bookworm amd64
bookworm-arm64 bookworm arm64
trixie-amd64 trixie amd64
trixie-arm64 trixie arm64"
machines=()
while read -r name suite arch; do
  [ -z "${KELVANE_VM_KERNELS:-}" ] || [[ " $KELVANE_VM_KERNELS " == *" $name "* ]] || continue
  machines+=("$name $suite $arch")
done <<<"$machines_all"
[ ${#machines[@]} -gt 0 ] || { echo "vm: KELVANE_VM_KERNELS names no machine of: $(cut -d' ' -f1 <<<"$machines_all" | tr '\n' ' ')" >&2; exit 2; }

# apt_suite SUITE ARGS...: apt-get (or apt-cache, with ARGS starting "cache") with the suite's
# own configuration under $cache/apt/SUITE: Debian's archive for SUITE, main, both
# architectures; lists, cache and an empty dpkg status there too.
apt_suite() {
  local suite=$1 tool=apt-get dir
  shift
  [ "$1" = cache ] && { tool=apt-cache; shift; }
  dir=$cache/apt/$suite
  mkdir -p "$dir/lists/partial" "$dir/archives/partial" "$dir/parts" "$dir/preferences.d"
  [ -e "$dir/status" ] || : >"$dir/status"
  [ -s "$dir/sources.list" ] ||
    echo "deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian $suite main" >"$dir/sources.list"
  "$tool" -o Dir::Etc::SourceList="$dir/sources.list" -o Dir::Etc::SourceParts="$dir/parts" \
    -o Dir::Etc::Preferences="$dir/preferences" -o Dir::Etc::PreferencesParts="$dir/preferences.d" \
    -o Dir::State::Lists="$dir/lists" -o Dir::State::status="$dir/status" \
    -o Dir::Cache="$dir" -o Dir::Cache::archives="$dir/archives" \
    -o APT::Architecture=amd64 -o APT::Architectures::=amd64 -o APT::Architectures::=arm64 \
    -o APT::Sandbox::User="$(id -un)" "$@"
}

# update_suite SUITE: reads the suite's package lists when they are missing or a day old.
update_suite() {
  local lists=$cache/apt/$1/lists
  mkdir -p "$lists"
  if [ -z "$(find "$lists" -maxdepth 1 -name '*_InRelease' -mmin -1440 2>/dev/null)" ]; then
    apt_suite "$1" update -qq </dev/null >"$cache/apt/$1.update.log" 2>&1 || return 1
  fi
}

# fetch SUITE ARCH PACKAGE: downloads PACKAGE:ARCH (the version SUITE offers) into
# $cache/SUITE/ARCH unless it is there, unpacks it once, and prints the folder it is unpacked
# in. Older downloads of the same package go.
fetch() {
  local suite=$1 arch=$2 pkg=$3 uri file dir here=$cache/$1/$2
  mkdir -p "$here"
  uri=$(apt_suite "$suite" download --print-uris "$pkg:$arch" 2>/dev/null | head -n 1) || return 1
  file=$(awk '{ print $2 }' <<<"$uri")
  [ -n "$file" ] || return 1
  dir=$here/${file%.deb}
  if [ ! -e "$dir/.unpacked" ]; then
    (cd "$here" && apt_suite "$suite" -q=2 download "$pkg:$arch" </dev/null >&2) || return 1
    find "$here" -maxdepth 1 -name "${pkg}_*" ! -name "$file" -exec rm -rf {} +
    rm -rf "$dir"
    dpkg-deb -x "$here/$file" "$dir" && touch "$dir/.unpacked" || return 1
  fi
  echo "$dir"
}

# kernel_package SUITE ARCH: the linux-image package that SUITE's metapackage linux-image-ARCH
# depends on.
kernel_package() {
  apt_suite "$1" cache depends "linux-image-$2:$2" 2>/dev/null |
    awk '/Depends: linux-image-[0-9]/ { sub(/:.*/, "", $2); print $2; exit }'
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

declare -A kernel_dir busybox_dir kernel_version
update_suite bookworm || skip "cannot read Debian's package lists for bookworm (log: $cache/apt/bookworm.update.log)"
for arch in amd64 arm64; do
  busybox_dir[$arch]=$(fetch bookworm $arch busybox-static) || skip "cannot download busybox-static:$arch"
done
for machine in "${machines[@]}"; do
  read -r name suite arch <<<"$machine"
  update_suite "$suite" || skip "cannot read Debian's package lists for $suite (log: $cache/apt/$suite.update.log)"
  pkg=$(kernel_package "$suite" "$arch")
  [ -n "$pkg" ] || skip "$suite offers no linux-image-$arch"
  kernel_dir[$name]=$(fetch "$suite" "$arch" "$pkg") || skip "cannot download $pkg:$arch of $suite"
  kernel_version[$name]=${pkg#linux-image-}
done

# e2fsck, linked statically, for the cases that check a file system after writes through a mount.
declare -A e2fsck_dir
for arch in amd64 arm64; do
  e2fsck_dir[$arch]=$(fetch bookworm $arch e2fsck-static) || skip "cannot download e2fsck-static:$arch"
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
# The super block of an ext4 of 32 MiB (its bytes 1024 to 2047): left behind in a FAT's reserved
# sectors, as by a tool that clears only what it uses, it gives the partition a second signature.
truncate -s $((32 * mib)) "$work/stale.img"
mkfs.ext4 -q -F "$work/stale.img"
dd if="$work/stale.img" of="$work/ext4.super" bs=1024 skip=1 count=1 2>/dev/null
(cd "$tree/boot" && find . -type f | sort | xargs md5sum) >"$work/boot.md5"
(cd "$tree/root" && find . -type f | sort | xargs md5sum) >"$work/root.md5"

# --- the initramfs of each machine -------------------------------------------------------------

# initramfs MACHINE ARCH OUTPUT BUILD=BINARY...: busybox, the machine's kernel's modules for file
# systems, block devices and virtio (with what they need from lib and crypto), depmod's index,
# the cases with the shell tests' library, the expected values and the kelvane builds.
initramfs() {
  local machine=$1 arch=$2 output=$3
  shift 3
  local root=$work/initramfs-$machine version=${kernel_version[$machine]} builds=() pair
  local from=${kernel_dir[$machine]}/lib/modules/$version to
  # Debian 13's kernel packages have the modules in /usr/lib/modules (the merged /usr): seen
  # through lib/ as the older ones have them, by depmod -b too.
  if [ ! -e "${kernel_dir[$machine]}/lib" ] && [ -d "${kernel_dir[$machine]}/usr/lib/modules" ]; then
    ln -s usr/lib "${kernel_dir[$machine]}/lib"
  fi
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
  [ -e "$from/modules.dep" ] || depmod -b "${kernel_dir[$machine]}" "$version"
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
  cp "$work/boot.md5" "$work/root.md5" "$work/fat96.head" "$work/ext4.super" "$root/vm/"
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

# --- the machines ------------------------------------------------------------------------------

# The image is also the machine's virtio disk (snapshot: what the machine writes stays there).
common=(-accel tcg -m 1024 -nographic -no-reboot -nic none
  -drive "file=$image,format=raw,if=virtio,snapshot=on")

# boot MACHINE ARCH: makes the machine's initramfs and runs it to its end (or the timeout); its
# console goes to $work/MACHINE.log, qemu's status to $work/MACHINE.status.
boot() {
  local name=$1 arch=$2 status=0 kernel
  : >"$work/$name.log"
  echo 1 >"$work/$name.status"
  kernel=${kernel_dir[$name]}/boot/vmlinuz-${kernel_version[$name]}
  if [ "$arch" = amd64 ]; then
    initramfs "$name" amd64 "$work/$name.cpio.gz" amd64="$native"
    timeout "$vm_timeout" qemu-system-x86_64 "${common[@]}" -kernel "$kernel" \
      -initrd "$work/$name.cpio.gz" -append "console=ttyS0 panic=-1 loglevel=1" \
      </dev/null >"$work/$name.log" 2>&1 || status=$?
  else
    initramfs "$name" arm64 "$work/$name.cpio.gz" arm64="$arm64_build" armhf="$armhf_build"
    timeout "$vm_timeout" qemu-system-aarch64 -M virt -cpu cortex-a72 "${common[@]}" \
      -kernel "$kernel" -initrd "$work/$name.cpio.gz" -append "console=ttyAMA0 panic=-1 loglevel=1" \
      </dev/null >"$work/$name.log" 2>&1 || status=$?
  fi
  rm -rf "$work/initramfs-$name" "$work/$name.cpio.gz"
  echo "$status" >"$work/$name.status"
}

# Each machine is one qemu thread under TCG: as many at once as there are cores, at most all.
jobs=${KELVANE_VM_JOBS:-$(nproc)}
start=$SECONDS
running=0
for machine in "${machines[@]}"; do
  read -r name suite arch <<<"$machine"
  if [ "$running" -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
  boot "$name" "$arch" &
  running=$((running + 1))
done
wait
kernels=()
for machine in "${machines[@]}"; do
  read -r name suite arch <<<"$machine"
  kernels+=("$name ${kernel_version[$name]}")
done
echo "vm: ${#machines[@]} machines ran in $((SECONDS - start)) s, $jobs at a time ($(printf '%s, ' "${kernels[@]}" | sed 's/, $//'))"

# --- their results -----------------------------------------------------------------------------
# Each line as the machine wrote it, after the machine's name.
mkdir -p "$cache/logs"
passed=0 failed=0
for machine in "${machines[@]}"; do
  read -r name suite arch <<<"$machine"
  log=$work/$name.log
  status=$(cat "$work/$name.status" 2>/dev/null || echo "?")
  tr -d '\r' <"$log" >"$log.txt"
  cp "$log.txt" "$cache/logs/$name.log"
  unfinished=""
  if ! grep -qx vm-cases-done "$log.txt"; then
    unfinished="the machine stopped before its last case (qemu's status $status)"
    [ "$status" = 124 ] && unfinished="the machine did not finish within $vm_timeout s"
  fi
  planned=$(grep -c '^plan ' "$log.txt" || true)
  if [ "$planned" -eq 0 ]; then
    echo "FAIL $name machine: no case ran: ${unfinished:-no plan}"
    failed=$((failed + 1))
  fi
  while read -r _ build case_name; do
    result=$(grep -E "^(ok|FAIL) $build $case_name(:|\$)" "$log.txt" || true)
    if [ -z "$result" ]; then
      echo "FAIL $name: $build $case_name: no result: ${unfinished:-the case printed nothing}"
      failed=$((failed + 1))
    elif [ "${result%% *}" = ok ]; then
      echo "${result%% *} $name: ${result#* }"
      passed=$((passed + 1))
    else
      echo "${result%% *} $name: ${result#* }"
      failed=$((failed + 1))
    fi
  done < <(grep '^plan ' "$log.txt")
  if [ -n "$unfinished" ] || [ "$planned" -eq 0 ]; then
    echo "--- the last lines of the $name machine's console:"
    tail -n 30 "$log.txt"
    echo "---"
  fi
done
echo "vm: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
