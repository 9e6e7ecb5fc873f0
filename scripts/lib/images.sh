# Sample Raspberry Pi images for the demo and the tests.
#
# make_pi_image IMAGE [BOOT_FS]
#   Makes a sparse image with the usual Raspberry Pi layout: an MBR table with a bootable
#   partition of type 0x0c (boot, 16 MiB at sector 8192) and a partition of type 0x83 (root,
#   32 MiB right after it). The root partition holds an ext4 file system with /etc/hostname
#   and /home/pi/hello.txt; the boot partition holds BOOT_FS (vfat or ext4, default ext4:
#   a kernel without vfat can still mount it) with config.txt and cmdline.txt.
#   Needs sfdisk (fdisk) and mkfs.ext4 (e2fsprogs); vfat also needs mkfs.vfat and mcopy.
#   Prints nothing; fails on the first error.

PI_BOOT_START=8192     # sectors
PI_BOOT_SECTORS=32768  # 16 MiB
PI_ROOT_START=40960
PI_ROOT_SECTORS=65536  # 32 MiB

make_pi_image() {
  local image=$1 boot_fs=${2:-ext4}
  local tree
  tree=$(mktemp -d) || return 1
  rm -f "$image"
  truncate -s $(( (PI_ROOT_START + PI_ROOT_SECTORS) * 512 )) "$image" || return 1
  sfdisk --quiet --no-reread --no-tell-kernel "$image" >/dev/null <<TABLE || return 1
label: dos
unit: sectors
start=$PI_BOOT_START, size=$PI_BOOT_SECTORS, type=c, bootable
start=$PI_ROOT_START, size=$PI_ROOT_SECTORS, type=83
TABLE

  mkdir -p "$tree/boot" "$tree/root/etc" "$tree/root/home/pi"
  printf 'arm_64bit=1\nenable_uart=1\n' >"$tree/boot/config.txt"
  printf 'console=serial0,115200 root=/dev/mmcblk0p2 rootfstype=ext4 rootwait\n' >"$tree/boot/cmdline.txt"
  printf 'raspberrypi\n' >"$tree/root/etc/hostname"
  printf 'hello from the root partition\n' >"$tree/root/home/pi/hello.txt"

  # mke2fs writes straight into the image at the partition's offset: no loop device needed.
  mkfs.ext4 -q -F -L rootfs -E offset=$((PI_ROOT_START * 512)) -d "$tree/root" \
    "$image" $((PI_ROOT_SECTORS / 2))k >/dev/null || return 1
  case $boot_fs in
    ext4)
      mkfs.ext4 -q -F -L bootfs -E offset=$((PI_BOOT_START * 512)) -d "$tree/boot" \
        "$image" $((PI_BOOT_SECTORS / 2))k >/dev/null || return 1
      ;;
    vfat)
      mkfs.vfat -n BOOTFS --offset "$PI_BOOT_START" "$image" $((PI_BOOT_SECTORS / 2)) >/dev/null 2>&1 \
        || return 1
      MTOOLS_SKIP_CHECK=1 mcopy -i "$image@@$((PI_BOOT_START * 512))" \
        "$tree/boot/config.txt" "$tree/boot/cmdline.txt" ::/ || return 1
      ;;
    *) echo "make_pi_image: unknown boot file system: $boot_fs" >&2; return 1 ;;
  esac
  rm -rf "$tree"
}
