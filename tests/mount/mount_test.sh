#!/usr/bin/env bash
# Mounting partitions with the binary against the real kernel: what only the binary shows (the
# whole job from the inspection on, the order of lines on the two streams and the hints after
# each "Failed to mount" line, the superuser test, runs at the same time, kill points, closed
# descriptors, a replaced image, no /proc, a detach or a path lookup made to fail, the two-step
# binding of kernels before 5.8), and that nothing stays bound to a test image. Each
# failure of the mount procedure itself, and what the devices are bound with, are the C++ kernel
# tests' (partition_mount_test.cc, loop_device_test.cc).
# Runs inside a private mount namespace, so nothing it mounts outlives it; the faults (a missing
# /proc/filesystems, an unusable /dev/loop-control ...) are made there with bind mounts.
source "$KELVANE_SOURCE_DIR/tests/lib/kernel.sh"
test_setup sfdisk mkfs.ext4 debugfs setpriv strace md5sum pgrep python3
make_pi_image pi.img
mkdir boot root

scenario "real user id not 0"
# As root, as nobody; otherwise as the developer who runs the tests.
user=$(id -u) as_user=(--)
if [ "$user" -eq 0 ]; then
  chmod 0755 "$work"
  user=65534 as_user=(setpriv --reuid=65534 --regid=65534 --clear-groups --)
fi
run_as "${as_user[@]}" -i -b boot pi.img
expect_eq "status" 101 "$status"
expect_eq "report" "Boot: start=$((PI_BOOT_START * 512)) len=$((PI_BOOT_SECTORS * 512))"$'\n'"Root: start=$((PI_ROOT_START * 512)) len=$((PI_ROOT_SECTORS * 512))"$'\n' "$out"
expect_eq "fatal stop" "kelvane: Mounting partitions requires root"$'\n'"hint: mounting needs the superuser, a real user id of 0, and this run's is $user: run it as root, for example through sudo; the report (-i) needs no rights"$'\n' "$err"
expect_eq "nothing mounted" "" "$(findmnt -n -o SOURCE --mountpoint boot)"

kernel_cases || finish_here

# Under an emulator (a cross build) the loop-device ioctls and mount reach the kernel only if it
# passes them through: try once.
if [ -n "${KELVANE_EMULATOR:-}" ]; then
  run -b boot pi.img
  [ "$status" -eq 0 ] && [ -z "$err" ] ||
    skip "$KELVANE_EMULATOR does not pass the loop-device and mount calls through: $err"
  umount boot
fi

scenario "both partitions"
run -b boot -r root pi.img
expect_run 0 $'Mounted boot partition to: \'boot\'\nMounted root partition to: \'root\'\n' ""
bdev=$(source_of boot) rdev=$(source_of root)
expect_true "boot on a loop device ($bdev)" test -b "$bdev" -a "${bdev#/dev/loop}" != "$bdev"
expect_true "root on another loop device ($rdev)" test -b "$rdev" -a "$rdev" != "$bdev"
expect_eq "boot files" "cmdline.txt config.txt" "$(ls boot | grep txt | tr '\n' ' ' | sed 's/ $//')"
expect_eq "root files" "raspberrypi" "$(cat root/etc/hostname)"
# The offset is the one the inspection found in the table.
expect_eq "boot device offset" $((PI_BOOT_START * 512)) "$(cat "/sys/block/${bdev#/dev/}/loop/offset")"
umount boot root
expect_unbound pi.img

scenario "README's session, as written"
# The indented block after "Mount both partitions (as root)": "$ " lines are run (as root,
# without sudo, kelvane from this build), the others are what they print. /mnt is a tmpfs of
# this namespace.
mount -t tmpfs kelvane-test /mnt
session=$(awk '/^Mount both partitions \(as root\)/ { on = 1; next } on && /^    / { print substr($0, 5); seen = 1; next } seen { exit }' "$KELVANE_SOURCE_DIR/README.md")
expected="" got=""
while IFS= read -r line; do
  if [[ $line == '$ '* ]]; then
    command=${line#\$ }
    command=${command//sudo /}
    command=${command//kelvane /\"\$KELVANE\" }
    got+=$(eval "$command" 2>&1; printf x)
    got=${got%x}
  else
    expected+=$line$'\n'
  fi
done <<<"$session"
expect_true "the session has commands" test -n "$expected"
expect_eq "what the session prints" "$expected" "$got"
expect_unbound pi.img
"$KELVANE" -b /mnt/boot pi.img >/dev/null
expect_eq "the line written is in the image" "dtparam=audio=on" "$(tail -n 1 /mnt/boot/config.txt)"
umount /mnt/boot
umount /mnt
expect_unbound pi.img

scenario "the file a device is bound to keeps its read-ahead"
# The prober tells the kernel that it reads at random (POSIX_FADV_RANDOM): on the descriptor the
# device is bound to, that would hold for every read through the mount.
ASAN_OPTIONS=detect_leaks=0 strace -qq -e trace=fadvise64,ioctl -e signal=none -o trace.txt \
  "$KELVANE" -b boot -r root pi.img >/dev/null
bound_to=$(sed -n 's/.*LOOP_CONFIGURE, {fd=\([0-9]*\),.*/\1/p' trace.txt | sort -u)
advised=$(sed -n 's/^fadvise64(\([0-9]*\), .*POSIX_FADV_RANDOM.*/\1/p' trace.txt | sort -u)
expect_true "devices bound ($bound_to) and probes advised ($advised)" test -n "$bound_to" -a -n "$advised"
expect_eq "descriptors both bound and advised to read at random" "" \
  "$(comm -12 <(echo "$bound_to") <(echo "$advised"))"
umount boot root

scenario "boot inside root: root is mounted first, boot inside it"
mkdir pi
for targets in "pi/boot/firmware pi" "./pi/boot/firmware/ pi/" "$PWD/pi/boot/firmware pi"; do
  set -- $targets
  run -b "$1" -r "$2" pi.img
  expect_run 0 "Mounted root partition to: '$2'"$'\n'"Mounted boot partition to: '$1'"$'\n' ""
  expect_eq "root files ($targets)" "raspberrypi" "$(cat pi/etc/hostname)"
  expect_eq "boot files ($targets)" "cmdline.txt config.txt" "$(ls pi/boot/firmware | grep txt | tr '\n' ' ' | sed 's/ $//')"
  umount pi/boot/firmware pi
  expect_unbound pi.img
done

scenario "boot inside root through a link in the image: boot is not mounted"
run -r root pi.img
ln -s "$PWD/boot" root/boot/link
umount root
run -b pi/boot/link/ -r pi pi.img
expect_run 0 $'Mounted root partition to: \'pi\'\n' \
  "Mounting partition failed"$'\n'"Failed to mount boot partition to: 'pi/boot/link/'"$'\n'"hint: 'pi/boot/link/' leads through a symbolic link inside the file system mounted just before; kelvane follows no link inside an image: give the directory the link points to"$'\n'
expect_eq "nothing on the link's target" "" "$(source_of boot)"
rm pi/boot/link
umount pi
expect_unbound pi.img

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

scenario "boot fails, root mounts; the directory is echoed as typed"
run -b nowhere/ -r root/ pi.img
expect_run 0 $'Mounted root partition to: \'root/\'\n' \
  $'Mounting partition failed\nFailed to mount boot partition to: \'nowhere/\'\nhint: the directory \'nowhere/\' does not exist\n'
umount root
expect_unbound pi.img

scenario "a directory with control bytes is echoed with them escaped"
mkdir $'ro\x1bot\n'
run -r $'ro\x1bot\n' pi.img
expect_run 0 $'Mounted root partition to: \'ro\\x1bot\\n\'\n' ""
expect_eq "root files" "raspberrypi" "$(cat $'ro\x1bot\n'/etc/hostname)"
umount $'ro\x1bot\n'
expect_unbound pi.img

scenario "empty directory value"
run --mboot= pi.img
expect_run 0 "" $'Mounting partition failed\nFailed to mount boot partition to: \'\'\nhint: the directory \'\' does not exist\n'
expect_unbound pi.img

# The hint names the first mount's directory as the kernel's mountinfo has it escaped (a space
# as \040): as it is between quotes, and as one shell word in its command.
mkdir root2 "my root"
for held in "root|$PWD/root" "my root|'$PWD/my root'"; do
  dir=${held%%|*} word=${held#*|}
  scenario "a second run on a partition mounted on '$dir' is refused"
  run -r "$dir" pi.img
  first=$(source_of "$dir")
  echo "first mount's file" >"$dir/home/pi/first.txt"
  run -b boot -r root2 pi.img
  expect_run 0 $'Mounted boot partition to: \'boot\'\n' \
    "Attaching loop device failed"$'\n'"Failed to mount root partition to: 'root2'"$'\n'"hint: ${phrase_attached} $first, mounted on '$PWD/$dir'; ${phrase_second_device}: unmount it first with: umount $word"$'\n'
  expect_eq "nothing on root2" "" "$(source_of root2)"
  umount boot "$dir"
  expect_unbound pi.img
  expect_eq "the first mount's file is in the image" "first mount's file" \
    "$(debugfs -R 'cat /home/pi/first.txt' "pi.img?offset=$((PI_ROOT_START * 512))" 2>/dev/null)"
done

# Under an emulator strace would see the emulator's own calls, not the program's: the cases
# that steer a run by its system calls are the native build's.
if [ -z "${KELVANE_EMULATOR:-}" ]; then
scenario "an image replaced after inspection is neither bound nor mounted"
cp pi.img swap.img && cp pi.img other.img
# The superuser test comes right after the inspection: hold the run there and swap the file.
paused getuid:delay_exit=400000 -r root swap.img
sleep 0.2
mv other.img swap.img
resumed
expect_run 0 "" "Attaching loop device failed"$'\n'"Failed to mount root partition to: 'root'"$'\n'"hint: the image 'swap.img' was replaced after it was inspected: the file there now was neither bound nor mounted"$'\n'
expect_eq "nothing mounted" "" "$(source_of root)"
expect_unbound swap.img

scenario "a device that cannot be unbound after a failed mount is left to autoclear, and said so"
# No file system on the boot partition: the mount fails after the binding. The detach of the
# run traced once is the call made to fail.
cp pi.img blank.img
dd if=/dev/zero of=blank.img bs=512 seek=$PI_BOOT_START count=4096 conv=notrunc status=none
ASAN_OPTIONS=detect_leaks=0 strace -qq -o trace.txt -e trace=ioctl "$KELVANE" -b boot blank.img >/dev/null 2>&1
detach=$(call_number trace.txt ioctl LOOP_CLR_FD)
run_as env ASAN_OPTIONS=detect_leaks=0 strace -o /dev/null -e trace=ioctl \
  -e inject=ioctl:error=EBUSY:when="$detach" -- -b boot blank.img
expect_eq "status" 0 "$status"
mapfile -t lines <<<"${err%$'\n'}"
expect_eq "the procedure's lines, then the request's" "Mounting partition failed|Loop device detach failed|Failed to mount boot partition to: 'boot'" \
  "$(IFS='|'; echo "${lines[*]:0:3}")"
expect_true "the last hint says autoclear frees the device: ${lines[-1]}" \
  grep -qx 'hint: autoclear frees /dev/loop[0-9]* as soon as kelvane closes it' <<<"${lines[-1]}"
# The kernel's words about the device come between the main hint and the last.
said=$(grep -c '^hint: the kernel said: ' <<<"$err")
expect_eq "lines" $((5 + said)) "${#lines[@]}"
expect_unbound blank.img

scenario "the loop device's path cannot be read back: a fatal stop, and autoclear frees the device"
ASAN_OPTIONS=detect_leaks=0 strace -qq -o trace.txt -e trace=readlink "$KELVANE" -b boot pi.img >/dev/null 2>&1
umount boot
looked_up=$(call_number trace.txt readlink '"/proc/self/fd/')
run_as env ASAN_OPTIONS=detect_leaks=0 strace -o /dev/null -e trace=readlink \
  -e inject=readlink:error=EACCES:when="$looked_up" -- -b boot pi.img
expect_run 101 "" "kelvane: Could not read the loop device's path from /proc/self/fd"$'\n'
expect_eq "nothing mounted" "" "$(source_of boot)"
expect_unbound pi.img

scenario "a kernel without LOOP_CONFIGURE (before 5.8): bound in two steps, every signal held between"
ASAN_OPTIONS=detect_leaks=0 strace -qq -o trace.txt -e trace=ioctl "$KELVANE" -r root pi.img >/dev/null 2>&1
umount root
configure=$(call_number trace.txt ioctl LOOP_CONFIGURE)
unknown=(-e inject=ioctl:error=ENOTTY:when="$configure")
ASAN_OPTIONS=detect_leaks=0 strace -qq -o trace.txt -e trace=ioctl,rt_sigprocmask "${unknown[@]}" \
  "$KELVANE" -r root pi.img >out.txt 2>err.txt
expect_eq "status" 0 "$?"
expect_eq "mounted" "Mounted root partition to: 'root'" "$(<out.txt)"
expect_eq "offset and autoclear" "$((PI_ROOT_START * 512)) 1" "$(losetup -n -O OFFSET,AUTOCLEAR -j pi.img | xargs)"
umount root
expect_unbound pi.img
# A signal that arrives as the first step begins ends the run only once the second is made:
# with autoclear on, the device then goes with the process.
blocked=$(call_number trace.txt rt_sigprocmask 'SIG_BLOCK, ~')
ASAN_OPTIONS=detect_leaks=0 strace -qq -o trace.txt -e trace=ioctl,rt_sigprocmask "${unknown[@]}" \
  -e inject=rt_sigprocmask:delay_exit=1000000:when="$blocked" "$KELVANE" -r root pi.img >/dev/null 2>&1 &
tracer=$!
# The refused LOOP_CONFIGURE is the line before the held call.
for i in $(seq 100); do grep -q INJECTED trace.txt 2>/dev/null && break; sleep 0.02; done
sleep 0.1
kill -TERM "$(pgrep -P "$tracer")"
wait "$tracer"
expect_eq "status" 143 "$?"
expect_eq "from the signal's arrival on" "LOOP_SET_FD LOOP_SET_STATUS64 SIG_SETMASK killed by SIGTERM" \
  "$(sed -n '/(DELAYED)/,$p' trace.txt | grep -o -e LOOP_SET_FD -e LOOP_SET_STATUS64 -e SIG_SETMASK -e 'killed by SIGTERM' | xargs)"
expect_unbound pi.img

# A kernel before 5.8, as a seccomp filter makes one: LOOP_CONFIGURE unknown.
before_5_8=(python3 "$KELVANE_SOURCE_DIR/tests/lib/refuse_ioctls.py" LOOP_CONFIGURE=ENOTTY)
# LOOP_SET_STATUS64 and the pauses, as strace shows them: "status:0 pause status:EAGAIN ..."
status_calls() {
  sed -n -e 's/.*LOOP_SET_STATUS64.* = \(-1 \)\{0,1\}\([A-Z0-9]*\).*/status:\2/p' -e 's/^clock_nanosleep.*/pause/p' "$1" | xargs
}

scenario "a kernel before 5.8 that refuses the offset while the device's cache holds pages: set again after a pause"
ASAN_OPTIONS=detect_leaks=0 "${before_5_8[@]}" strace -qq -o trace.txt -e trace=ioctl \
  "$KELVANE" -r root pi.img >/dev/null 2>&1
umount root
status_set=$(call_number trace.txt ioctl LOOP_SET_STATUS64)
ASAN_OPTIONS=detect_leaks=0 "${before_5_8[@]}" strace -qq -o trace.txt -e trace=ioctl,clock_nanosleep \
  -e inject=ioctl:error=EAGAIN:when="$status_set" "$KELVANE" -r root pi.img >out.txt 2>err.txt
expect_eq "status" 0 "$?"
expect_eq "mounted" "Mounted root partition to: 'root'" "$(<out.txt)"
expect_eq "nothing on standard error" "" "$(<err.txt)"
expect_eq "the status refused, a pause, the status set" "status:EAGAIN pause status:0" "$(status_calls trace.txt)"
expect_eq "offset and autoclear" "$((PI_ROOT_START * 512)) 1" "$(losetup -n -O OFFSET,AUTOCLEAR -j pi.img | xargs)"
umount root
expect_unbound pi.img

scenario "a kernel before 5.8 that keeps refusing the offset: kelvane gives up after 64 tries and leaves nothing bound"
run_as "${before_5_8[@]}" LOOP_SET_STATUS64=EAGAIN env ASAN_OPTIONS=detect_leaks=0 \
  strace -qq -o trace.txt -e trace=ioctl,clock_nanosleep -- -r root pi.img
expect_run 0 "" "Attaching loop device failed"$'\n'"Failed to mount root partition to: 'root'"$'\n'"hint: the kernel refused to bind the image: Resource temporarily unavailable (os error 11)"$'\n'
expect_eq "64 tries, a pause between each two" "$(printf 'status:EAGAIN pause %.0s' $(seq 63))status:EAGAIN" "$(status_calls trace.txt)"
expect_eq "nothing on root" "" "$(source_of root)"
expect_unbound pi.img

# A device bound before kelvane's, whose partition is mounted while kelvane mounts its own: the
# check after the mount finds it, and kelvane's mount is to go. ARGS: strace's further words.
mkdir -p other
mount_while_theirs_is_mounted() {
  whole=$(losetup -f --show pi.img)
  ASAN_OPTIONS=detect_leaks=0 strace -o /dev/null -e trace=mount,umount2 \
    -e inject=mount:delay_exit=1500000:when=1 "$@" "$KELVANE" -r root pi.img >out.txt 2>err.txt </dev/null &
  paused_run=$!
  mounted_soon root
  mount_second_partition "$whole" other
}
# The device kelvane bound: the one at the root partition's offset.
ours() { losetup -n -O NAME,OFFSET -j pi.img | awk -v at=$((PI_ROOT_START * 512)) '$2 == at { print $1 }'; }
theirs_hint() {
  echo "hint: another program bound a device over the partition at the same time as kelvane, ${whole}p2, mounted on '$PWD/other'; ${phrase_second_device}: unmount it first with: umount $PWD/other && losetup -d $whole"
}

scenario "kelvane's mount to be undone lies under another program's: that one stays, and kelvane says what is left"
mount_while_theirs_is_mounted
sleep 0.2
mount -t tmpfs over-kelvane root
resumed
own=$(ours)
expect_run 0 "" "Mounting partition failed"$'\n'"Failed to mount root partition to: 'root'"$'\n'"$(theirs_hint)"$'\n'"hint: kelvane could not undo its own mount of $own on '$PWD/root': another mount lies over it, which is not kelvane's to undo, and kelvane's must not stay: once that one is unmounted, finish it with: umount $PWD/root"$'\n'
expect_eq "the other mount on top, kelvane's beneath" "over-kelvane $own" "$(findmnt -n -r -o SOURCE --mountpoint root | tac | xargs)"
umount root
run_hint_command
expect_eq "nothing on root" "" "$(source_of root)"
umount other
losetup -d "$whole"
expect_unbound pi.img

scenario "kelvane's mount to be undone cannot be unmounted: said, with the command that finishes it"
mount_while_theirs_is_mounted -e inject=umount2:error=EBUSY
resumed
own=$(ours)
expect_run 0 "" "Mounting partition failed"$'\n'"Failed to mount root partition to: 'root'"$'\n'"$(theirs_hint)"$'\n'"hint: kelvane could not undo its own mount of $own on '$PWD/root' (Device or resource busy), and it must not stay: finish it with: umount $PWD/root"$'\n'
expect_eq "kelvane's mount still there" "$own" "$(source_of root)"
run_hint_command
expect_eq "nothing on root" "" "$(source_of root)"
umount other
losetup -d "$whole"
expect_unbound pi.img

scenario "a failed mount's line into a full standard error"
# The fatal report of that write goes to the same full stream: strace shows what was written.
ASAN_OPTIONS=detect_leaks=0 strace -qq -e trace=write -e signal=none -s 300 -o trace.txt \
  "$KELVANE" -b nowhere/ pi.img 2>/dev/full
expect_eq "status" 101 "$?"
expect_eq "lines tried on standard error" 'Mounting partition failed\n'$'\n''kelvane: Writing to standard error failed: No space left on device (os error 28)\n' \
  "$(sed -n 's/^write(2, "\(.*\)", [0-9]*) = -1 ENOSPC .*/\1/p' trace.txt)"
expect_unbound pi.img
fi

scenario "closed standard descriptors: no line lands in a loop device"
# A partition without a file system: the mount fails after the binding, with its line for
# standard error while a loop device is open. That line cannot be written (a fatal stop),
# and autoclear frees the device as the process ends.
cp pi.img zeroed.img
dd if=/dev/zero of=zeroed.img bs=512 seek=$PI_BOOT_START count=4096 conv=notrunc status=none
sum=$(md5sum <zeroed.img)
"$KELVANE" -b boot zeroed.img 0<&- 2>&-
expect_eq "status" 101 "$?"
expect_eq "image checksum" "$sum" "$(md5sum <zeroed.img)"
expect_unbound zeroed.img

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

scenario "effective user id 0, real user id not 0"
run_as setpriv --ruid=65534 --euid=0 -- -b boot pi.img
expect_run 101 "" $'kelvane: Mounting partitions requires root\nhint: mounting needs the superuser, a real user id of 0, and this run\'s is 65534: run it as root, for example through sudo; the report (-i) needs no rights\n'

scenario "in a user namespace the kernel refuses the mount itself"
run_as unshare -U -r -m --propagation private -- -r root pi.img
expect_run 0 "" "Mounting partition failed"$'\n'"Failed to mount root partition to: 'root'"$'\n'"hint: the kernel does not let this process mount (Operation not permitted (os error 1)): in a user namespace (rootless podman, --userns, unshare -U) a file system on a block device can be mounted only from outside it: run kelvane outside it, as root, or the container without a user namespace, with --privileged"$'\n'
expect_unbound pi.img

scenario "without the capability CAP_SYS_ADMIN the kernel refuses the mount itself"
run_as setpriv --inh-caps=-sys_admin --bounding-set=-sys_admin -- -r root pi.img
expect_run 0 "" "Mounting partition failed"$'\n'"Failed to mount root partition to: 'root'"$'\n'"hint: the kernel does not let this process mount (Operation not permitted (os error 1)): it lacks the capability CAP_SYS_ADMIN, which mounting needs (a container started without it?): run it as root with every capability; in a container, run it with --privileged"$'\n'
expect_unbound pi.img

if [ -z "${KELVANE_EMULATOR:-}" ]; then
scenario "the target removed while kelvane runs"
mkdir going
paused flock:delay_enter=300000 -r going pi.img
sleep 0.15
rmdir going
resumed
expect_run 0 "" "Mounting partition failed"$'\n'"Failed to mount root partition to: 'going'"$'\n'"hint: the directory 'going' was removed while kelvane ran: nothing was mounted"$'\n'
expect_unbound pi.img

scenario "ENOENT from the mount with the directory still there is no removed directory"
# A driver that cannot load what it needs (ext4 without crc32c) gives ENOENT too.
mkdir staying
ASAN_OPTIONS=detect_leaks=0 run_as strace -o /dev/null -e trace=mount -e inject=mount:error=ENOENT -- -r staying pi.img
expect_run 0 "" "Mounting partition failed"$'\n'"Failed to mount root partition to: 'staying'"$'\n'"hint: the kernel's ext4 driver refused the partition at byte $((PI_ROOT_START * 512)), which holds a file system of type ext4: No such file or directory (os error 2)"$'\n'
expect_unbound pi.img
fi

scenario "16 runs at the same time, each on its own image"
pids=()
for i in $(seq 16); do
  cp pi.img "p$i.img" && mkdir "b$i" "r$i"
  "$KELVANE" -b "b$i" -r "r$i" "p$i.img" >"out$i" 2>"err$i" &
  pids+=($!)
done
for i in $(seq 16); do
  wait "${pids[$((i - 1))]}"
  expect_eq "run $i status" 0 $?
  expect_eq "run $i lines" "Mounted boot partition to: 'b$i'"$'\n'"Mounted root partition to: 'r$i'"$'\n'"$(cat "err$i")" \
    "$(cat "out$i")"$'\n'
  expect_eq "run $i root mounted" "$PWD/r$i" "$(findmnt -n -o TARGET --mountpoint "r$i")"
done
for i in $(seq 16); do umount "b$i" "r$i"; done
for i in $(seq 16); do expect_unbound "p$i.img"; done

scenario "started with SIGCHLD ignored: both partitions mount, nothing waits"
# The kernel reaps at once a child that ends with SIGCHLD where it is ignored; the child that
# asks the loop devices ends without it, and is reaped by kelvane.
run_as env --ignore-signal=CHLD -- -b boot -r root pi.img
expect_run 0 $'Mounted boot partition to: \'boot\'\nMounted root partition to: \'root\'\n' ""
umount boot root
expect_unbound pi.img

# A process that takes the lock itself (flock(2)) and then becomes kelvane: /proc/locks names it,
# that is kelvane. Its descriptor goes along, or (LEAVE=1) stays with a sleep started before.
take_lock_then_exec='
import fcntl, os, sys
fd = os.open("/dev/loop-control", os.O_RDONLY)
fcntl.flock(fd, fcntl.LOCK_EX)
if os.environ.get("LEAVE") and os.fork() == 0:
    os.set_inheritable(fd, True)
    os.execvp("sleep", ["sleep", "2"])
os.set_inheritable(fd, not os.environ.get("LEAVE"))
os.execv(sys.argv[1], sys.argv[1:])'

# Each way kelvane comes to hold the exclusive lock on /dev/loop-control itself: the lock is
# its own, nothing is waited for, both partitions mount.
#   SCENARIO|WRAPPER (the words before kelvane's, eval'd)
own_lock_rows=(
  # flock passes the descriptor that holds the lock on to the command it runs.
  "run under flock's exclusive lock on /dev/loop-control: the lock is kelvane's own, nothing is waited for|flock /dev/loop-control"
  # flock takes it on the shell's descriptor 9, which the shell keeps across its exec.
  "the lock taken for the shell that then became kelvane: its own too|bash -c 'exec 9</dev/loop-control && flock 9 && exec \"\$@\"' locker"
  "the lock taken by the very process that became kelvane: its own|python3 -c \"\$take_lock_then_exec\""
)
for row in "${own_lock_rows[@]}"; do
  scenario "${row%%|*}"
  eval "wrapper=(${row#*|})"
  run_as "${wrapper[@]}" -- -b boot -r root pi.img
  expect_run 0 $'Mounted boot partition to: \'boot\'\nMounted root partition to: \'root\'\n' ""
  umount boot root
  expect_unbound pi.img
done

scenario "run under flock's shared lock on a card: kelvane would wait for itself, says so and binds nothing"
# A run on a block device needs the lock exclusively; one on a file shares it, and mounts.
card=$(losetup -f --show pi.img)
run_as flock -s /dev/loop-control -- -r root "$card"
expect_run 0 "" "Attaching loop device failed"$'\n'"Failed to mount root partition to: 'root'"$'\n'"hint: kelvane holds a shared lock on /dev/loop-control through a descriptor it inherited (flock -s passes its own on), and needs the lock exclusively: it would wait for itself, so nothing was bound: start it under an exclusive lock (flock without -s) or none"$'\n'
expect_eq "nothing bound over the card" "" "$(losetup -n -O NAME -j "$card")"
losetup -d "$card"
expect_unbound pi.img
run_as flock -s /dev/loop-control -- -r root pi.img
expect_run 0 $'Mounted root partition to: \'root\'\n' ""
umount root
expect_unbound pi.img

scenario "the lock taken by the process that became kelvane, left with another: that one is named"
LEAVE=1 python3 -c "$take_lock_then_exec" "$KELVANE" -r root pi.img >out.txt 2>err.txt </dev/null &
runner=$!
sleep 0.3
sleeper=$(pgrep -P "$runner" -x sleep)
wait "$runner"
expect_eq "status" 0 "$?"
expect_eq "mounted after the wait" "Mounted root partition to: 'root'" "$(<out.txt)"
expect_eq "the wait names the holder" "kelvane: waiting for process $sleeper (sleep), which holds the lock on /dev/loop-control (kelvane gives up after 30 s)" "$(<err.txt)"
umount root
expect_unbound pi.img

if [ -z "${KELVANE_EMULATOR:-}" ]; then
scenario "killed at any system call, a run leaves no device bound"
# Each run in a mount namespace of its own: what it mounted goes with it. strace counts the
# calls of each name apart, so the kill points are (name, how many of that name so far).
ASAN_OPTIONS=detect_leaks=0 unshare -m --propagation private strace -qq -o trace.txt "$KELVANE" -b boot -r root pi.img >/dev/null 2>&1
mapfile -t points < <(sed -n 's/^\([a-z_0-9]*\)(.*/\1/p' trace.txt | awk '{ print $1 ":" ++seen[$1] }')
expect_true "a run makes system calls (${#points[@]})" test "${#points[@]}" -gt 50
for point in "${points[@]}"; do
  ASAN_OPTIONS=detect_leaks=0 unshare -m --propagation private strace -o /dev/null \
    -e inject="${point%:*}":signal=SIGKILL:when="${point#*:}" "$KELVANE" -b boot -r root pi.img >/dev/null 2>&1
  left=$(bound pi.img)
  [ -z "$left" ] || { fail "killed at the ${point#*:}th call of ${point%:*}: still bound: $left"; break; }
done
expect_unbound pi.img
fi

finish
