#!/usr/bin/env bash
# Mounting partitions with the binary against the real kernel: the whole job, each failure line
# of the mount procedure, the superuser test, and that nothing stays bound to a test image.
# Runs inside a private mount namespace, so nothing it mounts outlives it; the faults (a missing
# /proc/filesystems, an unusable /dev/loop-control ...) are made there with bind mounts.
source "$KELVANE_SOURCE_DIR/tests/lib/testlib.sh"

[ "$(id -u)" -eq 0 ] || skip "mounting needs root"
[ -c /dev/loop-control ] || skip "no /dev/loop-control on this machine"
for tool in sfdisk mkfs.ext4 debugfs unshare setpriv losetup findmnt; do
  command -v $tool >/dev/null || skip "$tool is not installed"
done
if [ -z "${KELVANE_IN_NAMESPACE:-}" ]; then
  KELVANE_IN_NAMESPACE=1 exec unshare -m --propagation private bash "$0" "$@"
fi

work=$(mktemp -d)
cleanup() {
  for m in $(findmnt -rn -o TARGET | grep "^$work" | sort -r); do umount -l "$m"; done
  rm -rf "$work"
}
trap cleanup EXIT
cd "$work" || exit 1
make_pi_image pi.img
mkdir boot root

# Under an emulator (a cross build) the loop-device ioctls and mount reach the kernel only if it
# passes them through: try once.
if [ -n "${KELVANE_EMULATOR:-}" ]; then
  run -b boot pi.img
  [ "$status" -eq 0 ] && [ -z "$err" ] ||
    skip "$KELVANE_EMULATOR does not pass the loop-device and mount calls through: $err"
  umount boot
fi

# bound IMAGE: the loop devices bound to IMAGE, one a line. Autoclear lets go of a device right
# after the unmount, but give the kernel a moment.
bound() {
  local i
  for i in $(seq 50); do
    [ -z "$(losetup -n -O NAME -j "$1")" ] && return 0
    sleep 0.1
  done
  losetup -n -O NAME -j "$1"
}
expect_unbound() { expect_eq "loop devices still bound to $1" "" "$(bound "$1")"; }
source_of() { findmnt -n -o SOURCE --mountpoint "$1"; }

scenario "both partitions"
run -b boot -r root pi.img
expect_run 0 $'Mounted boot partition to: \'boot\'\nMounted root partition to: \'root\'\n' ""
bdev=$(source_of boot) rdev=$(source_of root)
expect_true "boot on a loop device ($bdev)" test -b "$bdev" -a "${bdev#/dev/loop}" != "$bdev"
expect_true "root on another loop device ($rdev)" test -b "$rdev" -a "$rdev" != "$bdev"
expect_eq "boot files" "cmdline.txt config.txt" "$(ls boot | grep txt | tr '\n' ' ' | sed 's/ $//')"
expect_eq "root files" "raspberrypi" "$(cat root/etc/hostname)"
expect_eq "read-write" "rw" "$(findmnt -n -o OPTIONS --mountpoint root | cut -d, -f1)"
n=${bdev#/dev/loop}
expect_eq "boot device offset" $((PI_BOOT_START * 512)) "$(cat /sys/block/loop$n/loop/offset)"
expect_eq "boot device autoclear" 1 "$(cat /sys/block/loop$n/loop/autoclear)"
expect_eq "boot device reaches to the end of the image" \
  $(( $(stat -c %s pi.img) - PI_BOOT_START * 512 )) $(( $(cat /sys/block/loop$n/size) * 512 ))
echo "written through the mount" >root/home/pi/note.txt
umount boot root
expect_unbound pi.img
expect_eq "written file in the image" "written through the mount" \
  "$(debugfs -R 'cat /home/pi/note.txt' "pi.img?offset=$((PI_ROOT_START * 512))" 2>/dev/null)"

scenario "partitions past 4 GiB"
make_large_pi_image large.img
run -b boot -r root large.img
expect_run 0 $'Mounted boot partition to: \'boot\'\nMounted root partition to: \'root\'\n' ""
rdev=$(source_of root)
expect_eq "root device offset" $((PI_LARGE_ROOT_START * 512)) "$(cat "/sys/block/${rdev#/dev/}/loop/offset")"
expect_eq "root files" "raspberrypi" "$(cat root/etc/hostname)"
expect_eq "boot files" "cmdline.txt config.txt" "$(ls boot | grep txt | tr '\n' ' ' | sed 's/ $//')"
umount boot root
expect_unbound large.img
rm large.img

scenario "target that does not exist"
run -b nowhere pi.img
expect_run 0 "" $'Mounting partition failed\nFailed to mount boot partition to: \'nowhere\'\n'
expect_unbound pi.img

scenario "boot fails, root mounts; the directory is echoed as typed"
run -b nowhere/ -r root/ pi.img
expect_run 0 $'Mounted root partition to: \'root/\'\n' \
  $'Mounting partition failed\nFailed to mount boot partition to: \'nowhere/\'\n'
umount root
expect_unbound pi.img

scenario "empty directory value"
run --mboot= pi.img
expect_run 0 "" $'Mounting partition failed\nFailed to mount boot partition to: \'\'\n'
expect_unbound pi.img

scenario "read-only image"
mkdir ro && cp pi.img ro/pi.img && mount --bind ro ro && mount -o remount,bind,ro ro
run -r root ro/pi.img
expect_run 0 "" $'Attaching loop device failed\nFailed to mount root partition to: \'root\'\n'
expect_unbound ro/pi.img
umount ro

scenario "only nodev file systems"
printf 'nodev\tsysfs\nnodev\tproc\n' >nodev.txt
mount --bind nodev.txt /proc/filesystems
run -b boot pi.img
umount /proc/filesystems
expect_run 0 "" $'Mounting partition failed\nFailed to mount boot partition to: \'boot\'\n'
expect_unbound pi.img

scenario "file-system list that is not UTF-8"
printf '\text4\n\t\xff\xfe\n' >bad.txt
mount --bind bad.txt /proc/filesystems
run -i -b boot pi.img
umount /proc/filesystems
expect_eq "status" 101 "$status"
expect_eq "report first" "Boot: start=$((PI_BOOT_START * 512)) len=$((PI_BOOT_SECTORS * 512))" "${out%%$'\n'*}"
expect_true "fatal message: $err" grep -q '^kelvane: No supported filesystems: invalid data' <<<"$err"
expect_unbound pi.img

scenario "no /proc/filesystems"
mkdir noproc && mount -t tmpfs none noproc && mount --bind noproc /proc
run -b boot pi.img
umount /proc
expect_eq "status" 101 "$status"
expect_eq "standard output" "" "$out"
# A sanitizer build adds warnings of its own when /proc is gone: look at kelvane's lines.
expect_eq "fatal stop" "kelvane: No supported filesystems: No such file or directory (os error 2)" \
  "$(grep -v '^==' <<<"$err" | grep -v -e '^False positive' -e '^For details')"
expect_unbound pi.img

scenario "no /proc/self/fd"
cp /proc/filesystems noproc/filesystems && mount --bind noproc /proc
run -b boot pi.img
umount /proc
expect_eq "status" 101 "$status"
expect_true "fatal message names /proc/self/fd: $err" grep -q '^kelvane: .*/proc/self/fd' <<<"$err"
expect_eq "nothing mounted" "" "$(source_of boot)"
expect_unbound pi.img

scenario "loop control that cannot be opened"
# A stand-in that opens for reading only.
touch notadevice && mount --bind notadevice /dev/loop-control && mount -o remount,bind,ro /dev/loop-control
run -b boot pi.img
umount /dev/loop-control
umount boot 2>/dev/null
expect_run 0 "" $'Opening loop control failed\nFailed to mount boot partition to: \'boot\'\n'

scenario "loop control that is no loop control"
mount --bind /dev/null /dev/loop-control
run -b boot pi.img
umount /dev/loop-control
expect_run 0 "" $'No free loop device\nFailed to mount boot partition to: \'boot\'\n'

scenario "real user id not 0"
chmod 0755 "$work"
run_as setpriv --reuid=65534 --regid=65534 --clear-groups -- -i -b boot pi.img
expect_eq "status" 101 "$status"
expect_eq "report" "Boot: start=$((PI_BOOT_START * 512)) len=$((PI_BOOT_SECTORS * 512))"$'\n'"Root: start=$((PI_ROOT_START * 512)) len=$((PI_ROOT_SECTORS * 512))"$'\n' "$out"
expect_eq "fatal stop" $'kelvane: Mounting partitions requires root\n' "$err"
expect_eq "nothing mounted" "" "$(source_of boot)"

scenario "effective user id 0, real user id not 0"
run_as setpriv --ruid=65534 --euid=0 -- -b boot pi.img
expect_run 101 "" $'kelvane: Mounting partitions requires root\n'

scenario "several runs at the same time"
pids=()
for i in 1 2 3 4; do
  cp pi.img "p$i.img" && mkdir "b$i" "r$i"
  "$KELVANE" -b "b$i" -r "r$i" "p$i.img" >"out$i" 2>"err$i" &
  pids+=($!)
done
for i in 1 2 3 4; do
  wait "${pids[$((i - 1))]}"
  expect_eq "run $i status" 0 $?
  for part in boot:b root:r; do
    name=${part%:*} dir=${part#*:}$i
    if grep -qx "Mounted $name partition to: '$dir'" "out$i"; then
      expect_eq "run $i $name mounted" "$PWD/$dir" "$(findmnt -n -o TARGET --mountpoint "$dir")"
    else
      # Another run may take the same free device first; then attaching fails cleanly.
      expect_true "run $i $name failure lines: $(cat "err$i")" \
        grep -qx "Failed to mount $name partition to: '$dir'" "err$i"
    fi
  done
  umount "b$i" "r$i" 2>/dev/null
done
for i in 1 2 3 4; do expect_unbound "p$i.img"; done

finish
