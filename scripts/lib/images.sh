# Sample Raspberry Pi images for the demo and the tests.
#
# make_pi_image IMAGE [BOOT_FS]
#   Makes a sparse image with the usual Raspberry Pi layout: an MBR table with a bootable
#   partition of type 0x0c (boot, 16 MiB at sector 8192) and a partition of type 0x83 (root,
#   32 MiB right after it). The root partition holds an ext4 file system with /etc/hostname,
#   /home/pi/hello.txt and an empty /etc/wpa_supplicant; the boot partition holds BOOT_FS
#   (vfat or ext4, default ext4: a kernel without vfat can still mount it) with config.txt and
#   cmdline.txt.
#   Needs sfdisk (fdisk) and mkfs.ext4 (e2fsprogs); vfat also needs mkfs.vfat and mcopy.
#   Prints nothing; fails on the first error.
#
# make_large_pi_image IMAGE
#   The same layout in a 6 GiB sparse image, placed where 32-bit file offsets would fail: a
#   boot partition longer than 4 GiB from sector 8192, and the root partition right after it,
#   from past 4 GiB to the end. Each holds an ext4 file system of 32 MiB at its start, with
#   the files above; the image takes about 9 MiB on the disk.
#
# make_full_gpt_image IMAGE
#   A 160 MiB sparse image with a GPT whose 128-entry array is full: 128 partitions of 1 MiB.
#   Needs sfdisk.

PI_BOOT_START=8192     # sectors
PI_BOOT_SECTORS=32768  # 16 MiB
PI_ROOT_START=40960
PI_ROOT_SECTORS=65536  # 32 MiB

PI_LARGE_BOOT_START=8192
PI_LARGE_BOOT_SECTORS=8404992  # 4 GiB + 8 MiB
PI_LARGE_ROOT_START=8413184    # 4 GiB + 12 MiB
PI_LARGE_ROOT_SECTORS=4169728  # to the end of 6 GiB

make_pi_image() {
  pi_image_with_layout "$1" "${2:-ext4}" $PI_BOOT_START $PI_BOOT_SECTORS $PI_ROOT_START $PI_ROOT_SECTORS
}

make_large_pi_image() {
  pi_image_with_layout "$1" ext4 $PI_LARGE_BOOT_START $PI_LARGE_BOOT_SECTORS \
    $PI_LARGE_ROOT_START $PI_LARGE_ROOT_SECTORS
}

make_full_gpt_image() {
  local image=$1 i
  rm -f "$image"
  truncate -s 160M "$image" || return 1
  {
    echo "label: gpt"
    for i in $(seq 0 127); do echo "start=$((2048 + i * 2048)), size=2048"; done
  } | sfdisk --quiet --no-reread --no-tell-kernel "$image" >/dev/null
}

# pi_image_with_layout IMAGE BOOT_FS BOOT_START BOOT_SECTORS ROOT_START ROOT_SECTORS
#   The image ends with the root partition; each file system takes at most 32 MiB of its partition.
#   The files go into the file systems from a temporary folder, removed whatever the outcome.
pi_image_with_layout() {
  local tree status=0
  tree=$(mktemp -d) || return 1
  pi_image_from_tree "$tree" "$@" || status=$?
  rm -rf "$tree"
  return $status
}

# pi_image_from_tree TREE IMAGE BOOT_FS BOOT_START BOOT_SECTORS ROOT_START ROOT_SECTORS
#   pi_image_with_layout with TREE, an empty folder, for the files. Every step says when it
#   fails: a caller's `set -e` does not reach into a function called before `||`.
pi_image_from_tree() {
  local tree=$1 image=$2 boot_fs=$3 boot_start=$4 boot_sectors=$5 root_start=$6 root_sectors=$7
  local boot_fs_sectors=$(( boot_sectors < 65536 ? boot_sectors : 65536 ))
  local root_fs_sectors=$(( root_sectors < 65536 ? root_sectors : 65536 ))
  rm -f "$image" || return 1
  truncate -s $(( (root_start + root_sectors) * 512 )) "$image" || return 1
  sfdisk --quiet --no-reread --no-tell-kernel "$image" >/dev/null <<TABLE || return 1
label: dos
unit: sectors
start=$boot_start, size=$boot_sectors, type=c, bootable
start=$root_start, size=$root_sectors, type=83
TABLE

  # /boot/firmware: where Raspberry Pi OS mounts the boot partition inside the root one;
  # /etc/wpa_supplicant: where it keeps the Wi-Fi settings (the README copies a file there).
  mkdir -p "$tree/boot" "$tree/root/etc/wpa_supplicant" "$tree/root/home/pi" \
    "$tree/root/boot/firmware" || return 1
  {
    printf 'arm_64bit=1\nenable_uart=1\n' >"$tree/boot/config.txt" &&
      printf 'console=serial0,115200 root=/dev/mmcblk0p2 rootfstype=ext4 rootwait\n' >"$tree/boot/cmdline.txt" &&
      printf 'raspberrypi\n' >"$tree/root/etc/hostname" &&
      printf 'hello from the root partition\n' >"$tree/root/home/pi/hello.txt"
  } || return 1

  # mke2fs writes straight into the image at the partition's offset: no loop device needed.
  mkfs.ext4 -q -F -L rootfs -E offset=$((root_start * 512)) -d "$tree/root" \
    "$image" $((root_fs_sectors / 2))k >/dev/null || return 1
  case $boot_fs in
    ext4)
      mkfs.ext4 -q -F -L bootfs -E offset=$((boot_start * 512)) -d "$tree/boot" \
        "$image" $((boot_fs_sectors / 2))k >/dev/null || return 1
      ;;
    vfat)
      mkfs.vfat -n BOOTFS --offset "$boot_start" "$image" $((boot_fs_sectors / 2)) >/dev/null 2>&1 \
        || return 1
      MTOOLS_SKIP_CHECK=1 mcopy -i "$image@@$((boot_start * 512))" \
        "$tree/boot/config.txt" "$tree/boot/cmdline.txt" ::/ || return 1
      ;;
    *) echo "make_pi_image: unknown boot file system: $boot_fs" >&2; return 1 ;;
  esac
}
