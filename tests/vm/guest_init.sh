#!/bin/sh
# shellcheck shell=dash
# /init of the test virtual machines (busybox sh): runs every case of the table below with each
# kelvane build the machine was given, and writes one line per case to the serial console:
#   plan BUILD CASE          before anything runs, for every case it will run
#   ok BUILD CASE            the case passed
#   FAIL BUILD CASE: WHY     the case failed (every failed check, separated by "; ")
#   vm-cases-done            after the last case
# then powers the machine off. tests/vm/run_vms.sh builds the machine and reads the lines.
#
# What the host puts into the initramfs:
#   /vm/config          shell assignments: BUILDS (names), BOOT_START BOOT_LEN ROOT_START ROOT_LEN
#                       (bytes, as parted reads the image's table)
#   /vm/bin/BUILD/kelvane   the binary of each build
#   /vm/src/tests/lib/testlib.sh, /vm/src/scripts/lib/images.sh   the shell tests' library,
#                       whose checks the cases use, and what it sources
#   /vm/boot.md5, /vm/root.md5   md5sum lists of the files put into each file system (paths
#                       relative to the file system's top)
#   /vm/fat96.head      the first 4 MiB of a FAT32 made over 96 MiB, more than the boot partition
#   /vm/ext4.super      the super block of an ext4 of 32 MiB (its bytes 1024 to 2047)
#   /sbin/e2fsck        e2fsck, linked statically
#   /lib/modules/VERSION    the kernel's modules, with depmod's index
# The disk image is the machine's virtio disk /dev/vda (a stand-in for an SD card); the cases
# on an image file use a copy of it in /work.

PATH=/bin:/sbin:/usr/bin:/usr/sbin
export PATH
/bin/busybox mkdir -p /proc /sys /dev /tmp /work /m /sbin /usr/bin /usr/sbin
/bin/busybox --install -s
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev 2>/dev/null
mount -t tmpfs tmpfs /tmp
mount -t tmpfs tmpfs /work

. /vm/config

stop() {
  echo "vm-cases-done"
  sync
  poweroff -f
  sleep 60
}

# The drivers a stock system has loaded once it runs from an ext4 root on a virtio disk. The
# kernel loads every other module itself when asked for it, through /sbin/modprobe.
for m in virtio_pci virtio_mmio virtio_blk loop ext4; do
  modprobe -q "$m"
done
for _ in $(seq 100); do
  [ -b /dev/vda2 ] && [ -c /dev/loop-control ] && break
  sleep 0.1
done
if ! [ -b /dev/vda2 ] || ! [ -c /dev/loop-control ]; then
  echo "vm-setup-failed: no /dev/vda2 or /dev/loop-control: $(ls /dev | tr '\n' ' ')"
  stop
fi
IMAGE=/work/pi.img
CARD=/dev/vda
if ! dd if=$CARD of=$IMAGE bs=1M 2>/tmp/dd.txt; then
  echo "vm-setup-failed: cannot copy $CARD: $(cat /tmp/dd.txt)"
  stop
fi

# --- checks -----------------------------------------------------------------------------------

# The shell tests' own: scenario, run (the build's kelvane, $KELVANE), expect_eq, expect_run,
# expect_contains, fail, quoted; each case's failed checks gathered for its one line.
testlib_lines=cases
KELVANE_SOURCE_DIR=/vm/src
. /vm/src/tests/lib/testlib.sh

mounted_line() { printf "Mounted %s partition to: '%s'\n" "$1" "$2"; }

# fs_type DIR: the type of the file system mounted last on DIR (nothing if none is).
fs_type() { awk -v d="$1" '$2 == d { t = $3 } END { print t }' /proc/mounts; }
source_of() { awk -v d="$1" '$2 == d { s = $1 } END { print s }' /proc/mounts; }

# loops_of FILE: the loop devices whose backing file is FILE, on one line.
loops_of() {
  local f d
  for f in /sys/block/loop*/loop/backing_file; do
    [ -r "$f" ] && [ "$(cat "$f")" = "$1" ] && { d=${f#/sys/block/}; printf '%s ' "${d%%/*}"; }
  done
}

# expect_unbound FILE: after an unmount, automatic clearing frees the devices; give it 5 s.
expect_unbound() {
  local _
  for _ in $(seq 50); do
    [ -z "$(loops_of "$1")" ] && return
    sleep 0.1
  done
  fail "still bound to $1 after the unmount: $(loops_of "$1")"
}

# expect_boot_tree DIR: the boot partition is mounted on DIR as vfat, and every file put into
# it is there under its long name, with its bytes.
expect_boot_tree() {
  local type
  type=$(fs_type "$1")
  [ -n "$type" ] || { fail "nothing mounted on $1"; return; }
  expect_eq "type of $1" vfat "$type"
  expect_contains "listing of $1" bcm2711-rpi-4-b.dtb "$(ls "$1" 2>&1)"
  expect_files "$1" /vm/boot.md5
}

# expect_files DIR LIST: the files of the md5sum LIST are under DIR, with their bytes.
expect_files() {
  local wrong
  wrong=$(cd "$1" && md5sum -c "$2" 2>/dev/null | grep -v ': OK$')
  [ -z "$wrong" ] || fail "files missing or changed under $1: $(quoted "$wrong")"
}

# expect_root_tree DIR: the root partition is mounted on DIR as ext4, with its files.
expect_root_tree() {
  local type
  type=$(fs_type "$1")
  [ -n "$type" ] || { fail "nothing mounted on $1"; return; }
  expect_eq "type of $1" ext4 "$type"
  expect_files "$1" /vm/root.md5
  # (Unless the boot partition is mounted on its boot/, which then shows the FAT files.)
  [ -d "$1/boot/firmware" ] || [ -n "$(fs_type "$1/boot")" ] || fail "no boot/firmware under $1"
}

# expect_offset DIR START: the loop device mounted on DIR starts at byte START of its file.
expect_offset() {
  local dev
  dev=$(source_of "$1")
  [ -n "$dev" ] || return # the tree checks tell
  expect_eq "offset of $dev on $1" "$2" "$(cat "/sys/block/${dev#/dev/}/loop/offset" 2>&1)"
}

# unmount_all: everything mounted under /m, innermost first.
unmount_all() {
  local d
  for d in $(awk '$2 ~ "^/m/" { print $2 }' /proc/mounts | tac); do
    umount "$d" || fail "cannot unmount $d"
  done
}

# --- the kernel's module state before a case ---------------------------------------------------

# Block-device file systems of a distribution kernel that are modules; "many" loads those of
# them the kernel has, as a machine that has seen many kinds of media would have.
OTHER_FS="btrfs xfs jfs reiserfs nilfs2 f2fs hfs hfsplus minix ufs sysv qnx4 qnx6 befs affs efs omfs romfs cramfs squashfs isofs udf ntfs3 exfat erofs bfs freevxfs hpfs"

listed() { grep -q "[[:space:]]$1\$" /proc/filesystems; }
loaded() { grep -q "^$1 " /proc/modules; }

# set_modules STATE: bare (no FAT driver: a stock kernel after boot), vfat (vfat loaded),
# msdos (msdos loaded, vfat not), many (many other file systems, then vfat, listed last).
# A state that cannot be made is a failure of the case ("setup: ...").
set_modules() {
  local m t want have
  for m in vfat msdos fat $OTHER_FS; do
    loaded "$m" && { rmmod "$m" 2>/dev/null || fail "setup: cannot unload $m"; }
  done
  case $1 in
    bare) ;;
    vfat) modprobe vfat ;;
    msdos) modprobe msdos ;;
    many)
      for m in $OTHER_FS; do
        grep -q "/$m.ko:" "/lib/modules/$(uname -r)/modules.dep" || continue
        modprobe "$m" 2>/dev/null || fail "setup: modprobe $m failed"
      done
      for t in btrfs xfs squashfs iso9660 udf; do listed "$t" || fail "setup: $t not listed"; done
      modprobe vfat
      ;;
  esac
  for t in vfat msdos; do
    want=no
    case "$1:$t" in vfat:vfat | many:vfat | msdos:msdos) want=yes ;; esac
    have=no
    listed "$t" && have=yes
    [ "$want" = "$have" ] || fail "setup: $t listed in /proc/filesystems: $have, wanted $want"
  done
}

# --- the cases ----------------------------------------------------------------------------------

info_lines() { printf 'Boot: start=%s len=%s\nRoot: start=%s len=%s\n' "$BOOT_START" "$BOOT_LEN" "$ROOT_START" "$ROOT_LEN"; }
both_mounted_lines() { mounted_line boot /m/boot; mounted_line root /m/root; }

case_info() {
  run --info "$IMAGE"
  expect_run 0 "$(info_lines)
" ""
}

# case_mount_both SOURCE [CHECK]: both partitions of SOURCE (image: the image file, card: the
# card) mounted and checked through the mounts (types, files, offsets), then unmounted, after
# which no device is left bound to SOURCE. CHECK adds:
#   devices  two loop devices are bound to SOURCE while it is mounted
#   dmesg    the kernel log gains no error line (as error_lines counts them): no file-system
#            type is tried that refuses the partition
case_mount_both() {
  local source=$IMAGE check=${2:-} lines
  [ "$1" = card ] && source=$CARD
  mkdir -p /m/boot /m/root
  [ "$check" = dmesg ] && dmesg -c >/dev/null
  run -b /m/boot -r /m/root "$source"
  expect_run 0 "$(both_mounted_lines)
" ""
  expect_boot_tree /m/boot
  expect_root_tree /m/root
  expect_offset /m/boot "$BOOT_START"
  expect_offset /m/root "$ROOT_START"
  if [ "$check" = devices ]; then
    # shellcheck disable=SC2046 # one word per device
    set -- $(loops_of "$source")
    expect_eq "devices bound while mounted" 2 "$#"
  fi
  unmount_all
  expect_unbound "$source"
  if [ "$check" = dmesg ]; then
    lines=$(error_lines)
    [ -z "$lines" ] ||
      fail "$(printf '%s\n' "$lines" | wc -l) kernel error lines, the first: $(quoted "$(printf '%s\n' "$lines" | head -n 4)")"
  fi
}

# A file written through the boot mount is in the image: a fresh mount shows it by its long name.
case_write_persists() {
  local name text
  name=kelvane-written-through-the-boot-mount.txt
  text="written by the $BUILD build"
  mkdir -p /m/boot
  run -b /m/boot "$IMAGE"
  expect_run 0 "$(mounted_line boot /m/boot)
" ""
  expect_eq "type of /m/boot" vfat "$(fs_type /m/boot)"
  echo "$text" >/m/boot/$name || fail "cannot write /m/boot/$name"
  unmount_all
  expect_unbound "$IMAGE"
  [ -e /m/boot/$name ] && fail "$name is in the host's directory, not in the image"
  run -b /m/boot "$IMAGE"
  expect_run 0 "$(mounted_line boot /m/boot)
" ""
  expect_contains "listing after a fresh mount" "$name" "$(ls /m/boot 2>&1)"
  expect_eq "$name after a fresh mount" "$text" "$(cat /m/boot/$name 2>&1)"
  rm -f /m/boot/$name
  unmount_all
  expect_unbound "$IMAGE"
}

# While a first run's mounts stand, a second run on the same partitions binds and mounts nothing.
case_second_run() {
  local first
  mkdir -p /m/boot /m/root /m/boot2 /m/root2
  run -b /m/boot -r /m/root "$IMAGE"
  expect_run 0 "$(both_mounted_lines)
" ""
  first=$(loops_of "$IMAGE")
  run -b /m/boot2 -r /m/root2 "$IMAGE"
  expect_eq "exit status" 0 "$status"
  expect_eq "standard output" "" "$out"
  expect_contains "standard error" "Failed to mount boot partition to: '/m/boot2'" "$err"
  expect_contains "standard error" "Failed to mount root partition to: '/m/root2'" "$err"
  expect_eq "mounted on /m/boot2" "" "$(fs_type /m/boot2)"
  expect_eq "mounted on /m/root2" "" "$(fs_type /m/root2)"
  expect_eq "devices bound to the image" "$first" "$(loops_of "$IMAGE")"
  expect_boot_tree /m/boot
  expect_root_tree /m/root
  unmount_all
  expect_unbound "$IMAGE"
}

# error_lines: the kernel log lines since the last `dmesg -c` that tell of an error: level
# warning or worse, or words the file-system drivers use when a mount of the wrong type fails
# ("VFS: Can't find ext4 filesystem", "bad superblock", "Invalid superblock magic number",
# "Unable to identify CD-ROM format", "Magic Mismatch", "Please run fsck" ...). The kernel's
# note that it held back repeated lines (of the loop driver's size changes) is no error.
error_lines() {
  dmesg -r | awk '
    /callbacks suppressed$/ { next }
    { level = -1; if (match($0, /^<[0-9]+>/)) level = substr($0, 2, RLENGTH - 2) % 8 }
    level >= 0 && level <= 4 { print; next }
    tolower($0) ~ /error|can.t find|cannot find|unable|invalid|bad |wrong|not a |couldn.t|failed|corrupt|vfs:|fsck|no valid|magic/ { print }'
}

# case_nested INNER HOST_DIR: boot on R/INNER, root on R. R is empty on the host (HOST_DIR no)
# or holds INNER (HOST_DIR yes); either way the root file system has INNER, which the boot mount
# must land on, with the root file system still visible around it.
case_nested() {
  local inner=$1 r=/m/nest host_listing
  mkdir -p $r
  [ "$2" = yes ] && mkdir -p "$r/$inner"
  host_listing=$(ls -A $r)
  run -b "$r/$inner" -r $r "$IMAGE"
  expect_run 0 "$(mounted_line root $r; mounted_line boot "$r/$inner")
" ""
  expect_root_tree $r
  expect_boot_tree "$r/$inner"
  unmount_all
  expect_unbound "$IMAGE"
  expect_eq "the host's $r afterwards" "$host_listing" "$(ls -A $r)"
  [ -z "$(awk -v r=$r '$2 == r || index($2, r "/") == 1' /proc/mounts)" ] && rm -rf $r
}

# The card itself, a block device whose partitions the kernel has scanned.
case_card_info() {
  run --info $CARD
  expect_run 0 "$(info_lines)
" ""
}

# case_card_in_use PARTITION TYPE: with one of the card's partitions mounted by hand, kelvane
# mounts neither partition of the card.
case_card_in_use() {
  mkdir -p /m/hand /m/boot /m/root
  mount -t "$2" "$CARD$1" /m/hand || { fail "setup: mount -t $2 $CARD$1 failed"; return; }
  run -b /m/boot -r /m/root $CARD
  expect_eq "exit status" 0 "$status"
  expect_eq "standard output" "" "$out"
  expect_contains "standard error" "Failed to mount boot partition to: '/m/boot'" "$err"
  expect_contains "standard error" "Failed to mount root partition to: '/m/root'" "$err"
  expect_eq "mounted on /m/boot" "" "$(fs_type /m/boot)"
  expect_eq "mounted on /m/root" "" "$(fs_type /m/root)"
  expect_eq "devices bound to $CARD" "" "$(loops_of $CARD)"
  unmount_all
}

# A FAT that claims more than its partition (196608 sectors in 131072, as mkfs.vfat over 96 MiB
# makes it) is not mounted, though the kernel has vfat: mounted, it would write over the root
# partition. Root, mounted beside it, takes 40 MiB of writes and stays whole: its files are
# there, and e2fsck finds its file system clean. The boot sector's fields tell, as the driver
# reads them: with its type text blank (VARIANT blank), and with a stale ext4 super block at
# its byte 1024 besides (VARIANT stale: two signatures, each claim judged).
case_oversized_fat() {
  local over=/work/oversized.img report
  cp $IMAGE $over && dd if=/vm/fat96.head of=$over bs=512 seek=$((BOOT_START / 512)) conv=notrunc 2>/dev/null ||
    { fail "setup: cannot make $over"; rm -f $over; return; }
  case ${1:-} in
    blank | stale)
      printf '        ' | dd of=$over bs=1 seek=$((BOOT_START + 82)) conv=notrunc 2>/dev/null ||
        { fail "setup: cannot blank the type text"; rm -f $over; return; }
      ;;
  esac
  if [ "${1:-}" = stale ]; then
    dd if=/vm/ext4.super of=$over bs=1024 seek=$(((BOOT_START + 1024) / 1024)) conv=notrunc 2>/dev/null ||
      { fail "setup: cannot write the stale super block"; rm -f $over; return; }
  fi
  mkdir -p /m/boot /m/root
  run -b /m/boot -r /m/root $over
  expect_run 0 "$(mounted_line root /m/root)
" "Mounting partition failed
Failed to mount boot partition to: '/m/boot'
hint: the vfat file system in the partition at byte $BOOT_START claims 100663296 bytes (196608 sectors of 512 bytes), more than the partition's $BOOT_LEN: mounted, it would write over the root partition
hint: make the FAT again over its partition, its files copied off first and back after, with: mkdir fat-files && mcopy -s -i $over@@$BOOT_START '::*' fat-files/ && mkfs.vfat -F 32 --offset $((BOOT_START / 512)) $over $((BOOT_LEN / 1024)) && mcopy -s -i $over@@$BOOT_START fat-files/* ::/
"
  expect_eq "mounted on /m/boot" "" "$(fs_type /m/boot)"
  if [ "$(fs_type /m/root)" = ext4 ]; then
    dd if=/dev/urandom of=/m/root/home/pi/filler bs=1M count=40 2>/dev/null || fail "cannot write 40 MiB through /m/root"
    sync
  fi
  unmount_all
  expect_unbound $over
  [ -e /etc/mtab ] || ln -s /proc/mounts /etc/mtab
  report=$(e2fsck -fn "$over?offset=$ROOT_START" 2>&1) || fail "e2fsck -fn on root: $(quoted "$report")"
  run -r /m/root $over
  expect_run 0 "$(mounted_line root /m/root)
" ""
  expect_root_tree /m/root
  unmount_all
  expect_unbound $over
  rm -f $over
}

# name                   module state  case and its arguments
CASES="
info                     bare   case_info
mount_vfat_loaded        vfat   case_mount_both image
mount_vfat_not_loaded    bare   case_mount_both image
mount_msdos_loaded_first msdos  case_mount_both image
mount_many_drivers       many   case_mount_both image
write_persists           vfat   case_write_persists
second_run_refused       vfat   case_second_run
unbound_after_umount     vfat   case_mount_both image devices
dmesg_clean              bare   case_mount_both image dmesg
dmesg_clean_vfat_loaded  vfat   case_mount_both image dmesg
dmesg_clean_many_drivers many   case_mount_both image dmesg
nested_boot              vfat   case_nested boot no
nested_boot_firmware     vfat   case_nested boot/firmware no
nested_boot_dir_on_host  vfat   case_nested boot yes
card_info                vfat   case_card_info
card_mount               vfat   case_mount_both card
card_refused_vda1_in_use vfat   case_card_in_use 1 vfat
card_refused_vda2_in_use vfat   case_card_in_use 2 ext4
oversized_fat_refused    vfat   case_oversized_fat
oversized_fat_no_text    vfat   case_oversized_fat blank
oversized_fat_stale_ext4 vfat   case_oversized_fat stale
"

# A line feed first: the console may still hold the firmware's last bytes.
echo

# chosen NAME: the case is to run (ONLY, when set, names the cases to run).
chosen() { [ -z "$ONLY" ] || case " $ONLY " in *" $1 "*) true ;; *) false ;; esac; }

# Before the cases, the machine itself, by hand: asked for a file-system type it has not loaded,
# the kernel loads the module through /sbin/modprobe (alias fs-vfat), as a stock system does, and
# mounts by type add no line that error_lines counts. Without that, the cases without vfat
# loaded and those of the kernel log would say nothing about kelvane.
machine=$(uname -m)-kernel
echo "plan $machine mount_by_type"
for BUILD in $BUILDS; do
  echo "$CASES" | while read -r name state fn args; do
    [ -n "$name" ] && chosen "$name" && echo "plan $BUILD $name"
  done
done
scenario "$machine mount_by_type"
set_modules bare
mkdir -p /m/hand/boot /m/hand/root
dmesg -c >/dev/null
mount -t vfat ${CARD}1 /m/hand/boot 2>/dev/null || fail "mount -t vfat ${CARD}1 failed"
mount -t ext4 ${CARD}2 /m/hand/root 2>/dev/null || fail "mount -t ext4 ${CARD}2 failed"
expect_boot_tree /m/hand/boot
expect_root_tree /m/hand/root
unmount_all
lines=$(error_lines)
[ -z "$lines" ] || fail "kernel error lines: $(quoted "$lines")"
case_result
for BUILD in $BUILDS; do
  KELVANE=/vm/bin/$BUILD/kelvane
  echo "$CASES" | while read -r name state fn args; do
    [ -n "$name" ] && chosen "$name" || continue
    scenario "$BUILD $name"
    set_modules "$state"
    # shellcheck disable=SC2086 # the arguments are words
    case_passing && $fn $args </dev/null
    unmount_all
    case_result
  done
done
stop
