#!/usr/bin/env bash
# No second writer on a partition, whichever way the other one reaches its bytes: a partition of
# a loop device over the whole image, a loop device stacked on one, a device held for itself by
# a program, a program that takes no lock binding at the same moment (raced, and forced under
# strace at both points where kelvane undoes its own), a device bound to another file and then
# to the partition during the run; the wait for another run's lock, said
# aloud, and given up; a target swapped after it was checked. Each refusal's hint names a
# command, and the command is run as written.
# Runs inside a private mount namespace, so nothing it mounts outlives it.
# Native build only: the races are steered by strace, which would see the emulator.
source "$KELVANE_SOURCE_DIR/tests/lib/kernel.sh"
[ -z "${KELVANE_EMULATOR:-}" ] || skip "the races are steered by strace, which sees the emulator"
kernel_test_setup sfdisk mkfs.ext4 nsenter partx flock strace perl pkill pgrep
make_pi_image pi.img
mkdir root other
# refused_then_mended IMAGE HINT: mounting IMAGE's root partition is refused, the one hint being
# HINT; the command the hint names is run as written, and the mount then goes through.
refused_then_mended() {
  run -r root "$1"
  expect_run 0 "" "Attaching loop device failed"$'\n'"Failed to mount root partition to: 'root'"$'\n'"hint: $2"$'\n'
  expect_eq "nothing on root" "" "$(source_of root)"
  run_hint_command
  run -r root "$1"
  expect_run 0 $'Mounted root partition to: \'root\'\n' ""
  umount root
}

scenario "the root partition mounted through a partition of a loop device over the whole image"
whole=$(losetup -f --show pi.img)
mount_second_partition "$whole" other
refused_then_mended pi.img "${phrase_attached} ${whole}p2, mounted on '$PWD/other'; ${phrase_second_device}: unmount it first with: umount $PWD/other && losetup -d $whole"
expect_unbound pi.img

scenario "the image given as a loop device on the file, its root partition mounted through another"
run -r other pi.img
held_by=$(source_of other)
card=$(losetup -f --show pi.img)
refused_then_mended "$card" "${phrase_attached} $held_by, mounted on '$PWD/other'; ${phrase_second_device}: unmount it first with: umount $PWD/other"
losetup -d "$card"
expect_eq "nothing bound" "" "$(bound pi.img)"

scenario "a device bound without a mount is freed by the hint's command"
idle=$(losetup -f --show -o $((PI_ROOT_START * 512)) pi.img)
refused_then_mended pi.img "${phrase_attached} $idle, not mounted; ${phrase_second_device}: free it with: losetup -d $idle"

scenario "the root partition mounted in another mount namespace"
rm -f ready
unshare -m --propagation private bash -c '"$0" -r other pi.img >/dev/null && touch ready && exec sleep 30' "$KELVANE" &
other_space=$!
for i in $(seq 100); do [ -e ready ] && break; sleep 0.05; done
held_by=$(nsenter -t $other_space -m findmnt -n -o SOURCE --mountpoint "$PWD/other")
refused_then_mended pi.img "${phrase_attached} $held_by, mounted on '$PWD/other' in the mount namespace of process $other_space (sleep); ${phrase_second_device}: unmount it there first with: nsenter -t $other_space -m umount $PWD/other"
kill $other_space
wait $other_space 2>/dev/null

scenario "mounting again right after an unmount, while something still has the old device open"
run -r root pi.img
old=$(source_of root)
sleep 0.3 <"$old" &
umount root
run -r root pi.img
expect_run 0 $'Mounted root partition to: \'root\'\n' ""
wait
umount root
expect_eq "nothing bound" "" "$(bound pi.img)"

scenario "a device that a program holds for itself is refused at once, not waited for as one being freed"
run -r root pi.img
held=$(source_of root)
sleep 30 <"$held" &
keeper=$!
umount root
# Still bound while it is open; now opened exclusively too, as a device mapper or a mount would.
perl -MFcntl -e 'sysopen(my $f, $ARGV[0], O_RDONLY | O_EXCL) or die "$ARGV[0]: $!\n"; sleep 30' "$held" &
exclusive=$!
sleep 0.2
ASAN_OPTIONS=detect_leaks=0 strace -qq -o trace.txt -e trace=openat,pread64 "$KELVANE" -r root pi.img >out.txt 2>err.txt
status=$? out=$(<out.txt)
expect_eq "status" 0 "$status"
expect_eq "standard error" "Attaching loop device failed"$'\n'"Failed to mount root partition to: 'root'"$'\n'"hint: ${phrase_attached} $held, in use (mounted in another mount namespace, or opened by a program); ${phrase_second_device}" "$(<err.txt)"
list_fd=$(sed -n 's|^openat(.*"/proc/partitions".*= \([0-9]*\)$|\1|p' trace.txt)
looks=$(grep -c "^pread64($list_fd," trace.txt)
# A device being freed is looked at 20 times over a second.
expect_true "the list of devices read a few times, not waited on: $looks" test "$looks" -lt 8
kill "$exclusive" "$keeper"
wait "$exclusive" "$keeper" 2>/dev/null
expect_unbound pi.img

scenario "a device bound read-write to another file, bound to the partition while kelvane waits: found"
# Left unasked while it is bound to the other file; once bound anew, it is asked.
head -c 1M /dev/zero >other.img
moved=$(losetup -f --show other.img)
paused flock:delay_enter=1000000 -r root pi.img
sleep 0.4
losetup -d "$moved"
losetup -o $((PI_ROOT_START * 512)) "$moved" pi.img
resumed
expect_run 0 "" "Attaching loop device failed"$'\n'"Failed to mount root partition to: 'root'"$'\n'"hint: ${phrase_attached} $moved, not mounted; ${phrase_second_device}: free it with: losetup -d $moved"$'\n'
expect_eq "nothing on root" "" "$(source_of root)"
run_hint_command
expect_unbound pi.img
rm other.img

scenario "a device over the partition listed after more than a page of other devices: found"
# /proc/partitions is read in pieces of about a page: the device bound last comes in a later one.
fillers=()
for i in $(seq 160); do
  head -c 64K /dev/zero >"filler$i.img"
  fillers+=("$(losetup -f --show "filler$i.img")")
done
last=$(losetup -f --show -o $((PI_ROOT_START * 512)) pi.img)
expect_true "the list is longer than a page" test "$(wc -c </proc/partitions)" -gt "$(getconf PAGESIZE)"
run -r root pi.img
expect_run 0 "" "Attaching loop device failed"$'\n'"Failed to mount root partition to: 'root'"$'\n'"hint: ${phrase_attached} $last, not mounted; ${phrase_second_device}: free it with: losetup -d $last"$'\n'
losetup -d "$last"
for device in "${fillers[@]}"; do losetup -d "$device"; done
rm filler*.img
expect_unbound pi.img

scenario "racing mount -o loop: kelvane's device never stays when it was bound second"
rounds=200 late=0
for round in $(seq $rounds); do
  mount -o loop,offset=$((PI_ROOT_START * 512)) pi.img other 2>/dev/null &
  "$KELVANE" -r root pi.img >/dev/null 2>&1 &
  wait
  ours=$(source_of root) theirs=$(source_of other)
  if [ -n "$ours" ] && [ -n "$theirs" ] && [ "$ours" != "$theirs" ]; then
    a=$(cat "/sys/block/${ours#/dev/}/diskseq") b=$(cat "/sys/block/${theirs#/dev/}/diskseq")
    [ "$a" -lt "$b" ] || late=$((late + 1))
  fi
  umount root 2>/dev/null
  umount other 2>/dev/null
  [ -z "$(bound pi.img)" ] || { fail "round $round: still bound: $(bound pi.img)"; break; }
done
expect_eq "rounds in which kelvane's device was bound second and stayed" 0 "$late"

scenario "another program binds the partition while kelvane takes its device: kelvane undoes its own"
# Held as it asks for a free device, after its look found nothing over the partition.
paused ioctl:delay_enter=1000000 -r root pi.img
sleep 0.4
theirs=$(losetup -f --show -o $((PI_ROOT_START * 512)) pi.img)
resumed
expect_run 0 "" "Attaching loop device failed"$'\n'"Failed to mount root partition to: 'root'"$'\n'"hint: kelvane undid its own device: another program bound one over the partition at the same time, $theirs, not mounted; ${phrase_second_device}: free it with: losetup -d $theirs"$'\n'
expect_eq "only theirs bound" "$theirs" "$(losetup -n -O NAME -j pi.img)"
run_hint_command
expect_unbound pi.img

scenario "a partition of a device bound before kelvane's is mounted as kelvane mounts: kelvane unmounts its own"
whole=$(losetup -f --show pi.img)
# Held right after its mount: the device over the whole image held nothing at its looks.
paused mount:delay_exit=1500000 -r root pi.img
mounted_soon root
mount_second_partition "$whole" other
resumed
expect_run 0 "" "Mounting partition failed"$'\n'"Failed to mount root partition to: 'root'"$'\n'"hint: kelvane undid its own device: another program bound one over the partition at the same time, ${whole}p2, mounted on '$PWD/other'; ${phrase_second_device}: unmount it first with: umount $PWD/other && losetup -d $whole"$'\n'
expect_eq "nothing on root" "" "$(source_of root)"
run_hint_command
expect_unbound pi.img

# run_lock_held: waits until the paused run holds a lock on /dev/loop-control (a line of its
# fdinfo), 5 s at most. A run paused as it asks for a free device, after its look, holds what it
# takes there until it has bound one.
control_inode=$(stat -c %i /dev/loop-control)
run_lock_held() {
  local i pid
  for i in $(seq 100); do
    pid=$(pgrep -P "$paused_run" | head -n 1)
    [ -n "$pid" ] && grep -qs "^lock:.*:$control_inode " /proc/"$pid"/fdinfo/* && return 0
    sleep 0.05
  done
  return 1
}
# without_wait_notice TEXT: TEXT without the line that tells of a wait for another run, should
# it start with one (a wait of a second or more, on a busy machine).
without_wait_notice() { printf '%s' "${1#kelvane: waiting for *$'\n'}"; }

scenario "a run on the image under another name waits for the one that looks, then finds its device"
ln pi.img link.img
touch bound.img
mount --bind pi.img bound.img
card=$(losetup -f --show pi.img)
for name in link.img bound.img "$card"; do
  paused ioctl:delay_enter=700000 -r root pi.img
  expect_true "$name: the first run holds its lock" run_lock_held
  run -r other "$name"
  second_status=$status second_out=$out second_err=$(without_wait_notice "$err")
  resumed
  expect_run 0 $'Mounted root partition to: \'root\'\n' ""
  held_by=$(source_of root)
  # It finds the device mounted, or, while the first run still mounts it, held open by that run.
  expect_eq "$name: status" 0 "$second_status"
  expect_eq "$name: standard output" "" "$second_out"
  expect_true "$name: refused for the first run's device: $second_err" \
    test "${second_err#"Attaching loop device failed"$'\n'"Failed to mount root partition to: 'other'"$'\n'"hint: ${phrase_attached} $held_by, "}" != "$second_err"
  expect_eq "$name, nothing on other" "" "$(source_of other)"
  umount root
done
losetup -d "$card"
umount bound.img
rm link.img bound.img
expect_unbound pi.img

scenario "runs on the image's two partitions at once: both mount"
paused ioctl:delay_enter=700000 -r root pi.img
expect_true "the first run holds its lock" run_lock_held
run -b other pi.img
err=$(without_wait_notice "$err")
expect_run 0 $'Mounted boot partition to: \'other\'\n' ""
resumed
expect_run 0 $'Mounted root partition to: \'root\'\n' ""
umount root other
expect_unbound pi.img

scenario "a run on another image goes on while one on its own image holds it off"
cp --sparse=always pi.img pi2.img
paused ioctl:delay_enter=3000000 -r root pi2.img
expect_true "the run on the other image holds its lock" run_lock_held
run -r other pi.img
expect_run 0 $'Mounted root partition to: \'other\'\n' ""
kill -0 "$paused_run" 2>/dev/null
expect_eq "the run on the other image still held" 0 "$?"
resumed
expect_run 0 $'Mounted root partition to: \'root\'\n' ""
umount root other
rm pi2.img
expect_unbound pi.img

scenario "waiting for another run's lock is said aloud"
flock /dev/loop-control sleep 2 &
holder=$!
sleep 0.3
run -r root pi.img
expect_eq "status" 0 "$status"
expect_eq "mounted after the wait" $'Mounted root partition to: \'root\'\n' "$out"
expect_eq "the wait" "kelvane: waiting for process $holder (flock), which holds the lock on /dev/loop-control (kelvane gives up after 30 s)"$'\n' "$err"
wait
umount root

scenario "another run's lock held past 30 s: kelvane gives up and binds nothing"
# -o: the lock stays with flock, not with the command it runs.
flock -o /dev/loop-control sleep 40 &
holder=$!
sleep 0.3
run -r root pi.img
expect_run 0 "" "kelvane: waiting for process $holder (flock), which holds the lock on /dev/loop-control (kelvane gives up after 30 s)"$'\n'"Attaching loop device failed"$'\n'"Failed to mount root partition to: 'root'"$'\n'"hint: gave up after 30 s waiting for process $holder (flock), which holds the lock on /dev/loop-control; nothing was bound"$'\n'
pkill -P "$holder" sleep
wait "$holder"
expect_unbound pi.img

scenario "a target swapped after it was checked: the mount lands on the directory checked"
mkdir checked swapped
ln -s checked target
paused flock:delay_enter=400000 -r target pi.img
sleep 0.2
ln -sfn swapped target
resumed
expect_run 0 $'Mounted root partition to: \'target\'\n' ""
expect_eq "mounted on the directory checked" "raspberrypi" "$(cat checked/etc/hostname 2>&1)"
expect_eq "nothing on the other" "" "$(source_of swapped)"
umount checked
expect_eq "nothing bound" "" "$(bound pi.img)"

finish
