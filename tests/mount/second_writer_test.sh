#!/usr/bin/env bash
# No second writer on the root partition, even when the machine changes while kelvane waits:
# each row makes a first writer on the root partition of pi.img (a mount that writes a witness
# into it), then runs kelvane -r second pi.img against it in its own way. kelvane must refuse
# with the reason, bind nothing, and leave the file system clean with the witness in it.
# Runs inside a private mount namespace, so nothing it mounts outlives it.
source "$KELVANE_SOURCE_DIR/tests/lib/kernel.sh"
[ -z "${KELVANE_EMULATOR:-}" ] || skip "the cases are steered by strace, which sees the emulator"
kernel_test_setup sfdisk mkfs.ext4 e2fsck debugfs strace flock setpriv
make_pi_image pi.img
mkdir first second
root_offset=$((PI_ROOT_START * 512))
witness="written through the first writer"

# write_witness: the first writer's write, through its mount on first/.
write_witness() { echo "$witness" >first/witness && sync first/witness; }

# The root partition of $image copied out: e2fsck -fn finds it clean, and the first writer's
# witness in it (when the first writer is a mount).
expect_root_clean() {
  dd if="$image" of=root.ext4 bs=512 skip=$PI_ROOT_START count=$PI_ROOT_SECTORS status=none
  expect_true "e2fsck -fn finds the root file system clean" e2fsck -fn root.ext4 >/dev/null 2>&1
  [ -n "$no_first_writer" ] ||
    expect_eq "the witness" "$witness" "$(debugfs -R 'cat /witness' root.ext4 2>/dev/null)"
  rm -f root.ext4
}

# wait_for FILE TEXT: until FILE holds TEXT (at most 10 s).
wait_for() {
  local i
  for i in $(seq 200); do
    grep -qF -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.05
  done
  return 1
}

# held_by_loop DEVICE: the refusal for a first writer that mounted DEVICE (no autoclear) on
# first/.
held_by_loop() {
  refusal="Attaching loop device failed"$'\n'"Failed to mount root partition to: 'second'"$'\n'"hint: the partition is already attached to $1, mounted on '$PWD/first'; a second device on it would corrupt the file system: unmount it first with: umount $PWD/first && losetup -d $1"$'\n'
}

# A device bound to a copy of the image at the root partition's offset, looked at by kelvane
# while another run holds the lock on /dev/loop-control; meanwhile it is freed and bound again,
# same number and offset, to pi.img itself, and mounted.
rebound_during_the_lock_wait() {
  cp pi.img copy.img
  device=$(losetup -f --show -o "$root_offset" copy.img)
  flock /dev/loop-control sleep 3 &
  locker=$!
  sleep 0.2
  "$KELVANE" -r second pi.img >out.txt 2>err.txt </dev/null &
  kelvane=$!
  wait_for err.txt "waiting for" || fail "kelvane did not wait for the lock"
  losetup -d "$device"
  losetup -o "$root_offset" "$device" pi.img || { skip_case "$device was taken in between"; wait; return 1; }
  mount "$device" first && write_witness
  wait "$kelvane"
  status=$?
  wait "$locker"
  out=$(cat out.txt) err=$(sed '/^kelvane: waiting for /d' err.txt; printf x) err=${err%x}
  held_by_loop "$device"
  undo="losetup -d $device"
  rm -f copy.img
}

# A virtual machine started on the image itself while kelvane waits for the lock: it locks the
# image (the first writer is the guest; no witness, nothing mounted on first/).
machine_started_during_the_lock_wait() {
  command -v qemu-system-x86_64 >/dev/null ||
    { skip_case "needs qemu-system-x86_64 (Debian package qemu-system-x86)"; return 1; }
  flock /dev/loop-control sleep 3 &
  locker=$!
  sleep 0.2
  "$KELVANE" -r second pi.img >out.txt 2>err.txt </dev/null &
  kelvane=$!
  wait_for err.txt "waiting for" || fail "kelvane did not wait for the lock"
  qemu-system-x86_64 -S -display none -nodefaults -monitor none -serial none \
    -drive file=pi.img,format=raw,if=virtio &
  vm=$!
  for i in $(seq 100); do grep -q OFDLCK /proc/locks && break; sleep 0.05; done
  wait "$kelvane"
  status=$?
  wait "$locker"
  out=$(cat out.txt) err=$(sed '/^kelvane: waiting for /d' err.txt; printf x) err=${err%x}
  refusal="Attaching loop device failed"$'\n'"Failed to mount root partition to: 'second'"$'\n'"hint: process $vm (qemu-system-x86) holds a lock on the image 'pi.img' (a virtual machine that runs it?), and a mount would write under it: stop it first with: kill $vm"$'\n'
  undo="kill $vm; wait $vm 2>/dev/null"
  no_first_writer=1
}

# kelvane's own device, freed when the boot partition's mount fails (its file system wiped),
# bound by another program to the root partition and mounted while kelvane waits to start on
# root (its second take of the lock, held back by strace).
freed_by_kelvane_then_bound() {
  image=wiped.img
  cp pi.img wiped.img
  dd if=/dev/zero of=wiped.img bs=512 seek=$PI_BOOT_START count=2048 conv=notrunc status=none
  mkdir -p boot
  strace -o trace.txt -e trace=ioctl,flock -e inject=flock:delay_enter=3000000:when=3 \
    "$KELVANE" -b boot -r second wiped.img >out.txt 2>err.txt </dev/null &
  kelvane=$!
  wait_for trace.txt "LOOP_CLR_FD" || fail "kelvane did not free its boot device"
  number=$(sed -n 's/.*LOOP_CTL_GET_FREE) *= *\([0-9]*\).*/\1/p' trace.txt | head -1)
  device=/dev/loop$number
  losetup -o "$root_offset" "$device" wiped.img || { skip_case "$device was taken in between"; wait; return 1; }
  mount "$device" first && write_witness
  if [ "$(grep -c LOOP_CTL_GET_FREE trace.txt)" -ne 1 ]; then
    # The pause missed its call (another program held the lock, so kelvane asked more often).
    wait "$kelvane"
    umount second first 2>/dev/null
    losetup -d "$device"
    skip_case "kelvane went on before the device was bound: it had to wait for the lock"
    return 1
  fi
  wait "$kelvane"
  status=$?
  out=$(cat out.txt) err=$(sed -n '/^Attaching loop device failed$/,$p' err.txt; printf x) err=${err%x}
  expect_eq "the boot partition's failure" "Mounting partition failed" "$(sed -n 1p err.txt)"
  held_by_loop "$device"
  undo="losetup -d $device"
}

# The root partition mounted by mount -o loop, with /proc/partitions unreadable to kelvane (a
# file of mode 0 over it, kelvane without the rights that pass over modes).
list_unreadable() {
  mount -o loop,offset="$root_offset" pi.img first && write_witness
  : >nothing && chmod 0 nothing
  mount --bind nothing /proc/partitions
  run_as setpriv --bounding-set -dac_override,-dac_read_search --inh-caps -dac_override,-dac_read_search -- -r second pi.img
  umount /proc/partitions
  refusal="Attaching loop device failed"$'\n'"Failed to mount root partition to: 'second'"$'\n'"hint: cannot tell whether another device holds the partition, so it is not mounted: reading /proc/partitions: Permission denied (os error 13)"$'\n'
}

# The same, with a /proc/partitions that lists no loop device at all.
list_short() {
  mount -o loop,offset="$root_offset" pi.img first && write_witness
  printf 'major minor  #blocks  name\n\n' >short
  mount --bind short /proc/partitions
  run -r second pi.img
  umount /proc/partitions
  # Which device it names first depends on what else this machine has bound.
  refusal="Attaching loop device failed"$'\n'"Failed to mount root partition to: 'second'"$'\n'"hint: cannot tell whether another device holds the partition, so it is not mounted: invalid data: /proc/partitions lacks loop*, which /sys/block shows with bytes: the list of devices cannot be trusted"$'\n'
  # shellcheck disable=SC2053
  [[ $err == $refusal ]] && refusal=$err
}

rows=(
  "a device rebound to the image during the lock wait|rebound_during_the_lock_wait"
  "a virtual machine started on the image during the lock wait|machine_started_during_the_lock_wait"
  "a number kelvane freed, bound to the image by another program|freed_by_kelvane_then_bound"
  "/proc/partitions unreadable|list_unreadable"
  "/proc/partitions lacking a bound device|list_short"
)
for row in "${rows[@]}"; do
  IFS='|' read -r name make <<<"$row"
  scenario "$name"
  refusal="" image=pi.img undo=: no_first_writer=""
  $make || continue
  expect_run 0 "" "$refusal"
  expect_eq "nothing on second" "" "$(source_of second)"
  [ -n "$no_first_writer" ] || umount first
  eval "$undo"
  expect_unbound "$image"
  expect_root_clean
  [ "$image" = pi.img ] || rm "$image"
done
finish
