#!/usr/bin/env bash
# Tables that pass the layout rule but whose partitions a mount would damage: one over the
# table in sector 0, the two overlapping, one reaching past the image's end, one of no length. A partition asked
# for is refused with the mount procedure's line and a reason, before /dev/loop-control is even
# opened; the report (-i) shows the table as it is. As root against the real kernel, as the
# mounts of a test that failed would be real: in a private mount namespace, so nothing outlives
# it. Without root the refusals run in a user namespace of the developer's own, where kelvane
# is root enough to get to them; the one case that mounts is then skipped.
source "$KELVANE_SOURCE_DIR/tests/lib/kernel.sh"
test_setup sfdisk mkfs.ext4 strace sha256sum findmnt losetup
as_root=()
if [ "$(id -u)" -ne 0 ]; then
  unshare -r true 2>/dev/null || skip "not root, and no user namespace to be root in: $kernel_missing"
  as_root=(unshare -r)
fi
make_pi_image pi.img
mkdir boot root

# set_slot IMAGE SLOT STATUS TYPE LBA SECTORS: writes one MBR slot (CHS fields zero).
le32() { printf '\\x%02x\\x%02x\\x%02x\\x%02x' $(($1 & 255)) $(($1 >> 8 & 255)) $(($1 >> 16 & 255)) $(($1 >> 24 & 255)); }
set_slot() {
  printf "$(printf '\\x%02x\\x00\\x00\\x00\\x%02x\\x00\\x00\\x00' "$3" "$4")$(le32 "$5")$(le32 "$6")" |
    dd of="$1" bs=1 seek=$((446 + 16 * $2)) conv=notrunc status=none
}
boot_slot() { set_slot "$1" 0 0x80 0x0c "$2" "$3"; }
root_slot() { set_slot "$1" 1 0x00 0x83 "$2" "$3"; }
bytes() { echo "bytes $(($1 * 512)) to $((($1 + $2) * 512 - 1))"; }

image_end=$((PI_ROOT_START + PI_ROOT_SECTORS))  # sectors
overlap_start=$((PI_BOOT_START + PI_BOOT_SECTORS / 2))
cut_short=$(((PI_ROOT_START + PI_ROOT_SECTORS / 2) * 512))  # bytes
cut_short_text="the image ends at byte $cut_short, before the partition's end at byte $((image_end * 512)): it is ${phrase_cut_short}"

cp pi.img overlap.img && root_slot overlap.img $overlap_start $PI_ROOT_SECTORS
cp pi.img table.img && boot_slot table.img 0 $PI_ROOT_START
cp pi.img cut.img && truncate -s $cut_short cut.img
cp pi.img longer.img && root_slot longer.img $PI_ROOT_START $((2 * PI_ROOT_SECTORS))
cp pi.img past.img && root_slot past.img $image_end 2048
cp pi.img empty.img && root_slot empty.img $PI_ROOT_START 0
cp pi.img sector.img && root_slot sector.img $PI_ROOT_START 1

# refused NAME IMAGE LINES ARGS...: kelvane ARGS... IMAGE writes LINES to standard error and
# nothing to standard output, ends with status 0, and never opens /dev/loop-control; nothing
# is bound or mounted, and the image is unchanged.
refused() {
  local name=$1 image=$2 expected=$3 sum
  shift 3
  scenario "$name"
  sum=$(sha256sum <"$image")
  # A sanitizer build's leak check cannot work under a tracer.
  ASAN_OPTIONS=detect_leaks=0 run_as "${as_root[@]}" strace -f -qq -e trace=openat -o trace.txt -- "$@" "$image"
  expect_run 0 "" "$expected"$'\n'
  expect_eq "/dev/loop-control opened" "" "$(grep -o '/dev/loop-control' trace.txt)"
  expect_eq "mounted" "" "$(findmnt -rn -o TARGET | grep "^$work")"
  expect_eq "loop devices bound" "" "$(losetup -n -O NAME -j "$image")"
  expect_eq "image unchanged" "$sum" "$(sha256sum <"$image")"
}
failed() { printf 'Mounting partition failed\nFailed to mount %s partition to: %s\nhint: %s\n' "$1" "'$2'" "$3"; }
overlap() { echo "the partition ($1) overlaps the other partition ($2): writes through either would destroy the other's data"; }

boot_bytes=$(bytes $PI_BOOT_START $PI_BOOT_SECTORS)
root_bytes=$(bytes $overlap_start $PI_ROOT_SECTORS)
refused "root over the second half of boot: both refused" overlap.img \
  "$(failed boot boot "$(overlap "$boot_bytes" "$root_bytes")")"$'\n'"$(failed root root "$(overlap "$root_bytes" "$boot_bytes")")" \
  -b boot -r root
refused "boot from sector 0, over the table" table.img \
  "$(failed boot boot "the partition starts at byte 0, in sector 0, which holds the partition table: a file system there would overwrite the table")" \
  -b boot
refused "root cut short by the image's end" cut.img "$(failed root root "$cut_short_text")" -r root
refused "root longer than the image, its file system inside" longer.img \
  "$(failed root root "the image ends at byte $((image_end * 512)), before the partition's end at byte $(((PI_ROOT_START + 2 * PI_ROOT_SECTORS) * 512)): it is ${phrase_cut_short}")" \
  -r root
refused "root from the image's end" past.img \
  "$(failed root root "the partition starts at byte $((image_end * 512)), but the image has only $((image_end * 512)) bytes: it is ${phrase_cut_short}")" \
  -r root
refused "root of no length, where an ext4 begins" empty.img \
  "$(failed root root "the partition at byte $((PI_ROOT_START * 512)) has a length of 0 in the partition table: it holds no bytes to mount, and a device over it would reach to the image's end")" \
  -r root

scenario "the report shows a root of no length as the table gives it"
run -i empty.img
expect_run 0 "Boot: start=$((PI_BOOT_START * 512)) len=$((PI_BOOT_SECTORS * 512))"$'\n'"Root: start=$((PI_ROOT_START * 512)) len=0"$'\n' ""

scenario "the report shows an overlapping table as it is"
run -i overlap.img
expect_run 0 "Boot: start=$((PI_BOOT_START * 512)) len=$((PI_BOOT_SECTORS * 512))"$'\n'"Root: start=$((overlap_start * 512)) len=$((PI_ROOT_SECTORS * 512))"$'\n' ""

kernel_cases || finish_here
scenario "only the partition asked for is checked: boot of a cut-short image mounts"
run -b boot cut.img
expect_run 0 "Mounted boot partition to: 'boot'"$'\n' ""
umount boot

scenario "a root of one sector where an ext4 begins: its device ends with that sector, nothing mounts"
sum=$(sha256sum <sector.img)
run -r root sector.img
expect_eq "exit status" 0 "$status"
expect_eq "standard output" "" "$out"
expect_eq "the failure lines" "Mounting partition failed"$'\n'"Failed to mount root partition to: 'root'" \
  "$(printf '%s\n' "$err" | head -n 2)"
expect_true "a hint says the device ended with the partition's 512 bytes" \
  grep -q "^hint: no file system type of this kernel .*so its device ended with the partition's 512 bytes$" <<<"$err"
expect_eq "mounted" "" "$(findmnt -rn -o TARGET | grep "^$work")"
expect_eq "loop devices bound" "" "$(losetup -n -O NAME -j sector.img)"
expect_eq "image unchanged" "$sum" "$(sha256sum <sector.img)"

scenario "a card that cannot tell its size: its end is not known, and not taken as byte 0"
card=$(losetup -f --show pi.img)
run_as python3 "$KELVANE_SOURCE_DIR/tests/lib/refuse_ioctls.py" BLKGETSIZE64=EIO -- -r root "$card"
expect_run 0 "Mounted root partition to: 'root'"$'\n' ""
expect_eq "root files" "raspberrypi" "$(cat root/etc/hostname)"
umount root
losetup -d "$card"

finish
