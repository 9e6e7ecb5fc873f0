#!/usr/bin/env bash
# No second writer on the root partition, while another program writes its bytes or while the
# machine changes as kelvane waits. One table: each row makes a first writer over the root
# partition's bytes and writes a witness through it: a paused virtual machine on a loop device of
# the whole image (its locks on the device's node), the same read-only, a process that holds such
# a device open for writing (one that only reads it is no writer, nor stalls the look when another
# has a file open on a stopped FUSE daemon); a writer in a pid namespace of its own, a virtual
# machine that kelvane's own pid namespace (with its /proc) does not show; a device rebound to the image during the wait for
# another run's lock, a virtual machine started on the image during that wait, a number kelvane
# freed and another program bound; /proc/partitions unreadable or short of a bound device.
# kelvane is refused with the row's hint, the command the hint names is run as written (or the
# row's own mend where the hint names none), and kelvane then mounts (or it mounts at once);
# either way the mount shows the witness, and once all is ended e2fsck -fn finds the root file
# system clean. A new row is a function below and a line in `rows`. Then: an ordinary mount
# looks at no process's descriptors.
# Runs inside a private mount namespace, so nothing it mounts outlives it.
source "$KELVANE_SOURCE_DIR/tests/lib/kernel.sh"
kernel_test_setup sfdisk mkfs.ext4 e2fsck debugfs
make_pi_image pi.img
mkdir root first
root_offset=$((PI_ROOT_START * 512))
witness="written through the first writer"
refused="Attaching loop device failed"$'\n'"Failed to mount root partition to: 'root'"$'\n'

# write_witness DEVICE OFFSET: /witness written into the root file system that starts OFFSET
# bytes into DEVICE, through DEVICE.
write_witness() {
  echo "$witness" >witness.txt
  debugfs -w -R "write witness.txt witness" "$1?offset=$2" >/dev/null 2>&1
}

# The root partition of $image copied out: e2fsck -fn finds it clean, and the witness in it.
expect_root_clean() {
  dd if="$image" of=root.ext4 bs=512 skip=$PI_ROOT_START count=$PI_ROOT_SECTORS status=none
  expect_true "e2fsck -fn finds the root file system clean" e2fsck -fn root.ext4 >/dev/null 2>&1
  expect_eq "the witness" "$witness" "$(debugfs -R 'cat /witness' root.ext4 2>/dev/null)"
  rm -f root.ext4
}

# until_true WHAT COMMAND...: waits up to 10 s for COMMAND to succeed.
until_true() {
  local what=$1 i
  shift
  for i in $(seq 200); do "$@" && return 0; sleep 0.05; done
  fail "gave up waiting for $what"
  return 1
}

# ended PID: PID's process is gone, or a zombie that `wait` reaps at once.
ended() { ! ps -o stat= -p "$1" | grep -qv Z; }

# whole_image: $whole, a loop device over the whole image (as losetup binds it), the witness
# written through it.
whole_image() {
  whole=$(losetup -f --show pi.img)
  write_witness "$whole" "$root_offset"
}

# holding PID: PID's process has $whole open: the descriptor is in /proc/PID/fd.
holding() {
  local fd
  for fd in /proc/"$1"/fd/*; do [ "$(readlink "$fd")" = "$whole" ] && return 0; done
  return 1
}

# locking PID: PID's process holds an open-file-description lock (QEMU's).
locking() { grep -qs OFDLCK /proc/"$1"/fdinfo/*; }

# A paused virtual machine on $whole, read-only when $1 is readonly: $user.
virtual_machine() {
  command -v qemu-system-x86_64 >/dev/null || {
    skip_case "needs qemu-system-x86_64 (Debian package qemu-system-x86)"
    return 1
  }
  whole_image
  qemu-system-x86_64 -S -accel tcg -display none -nodefaults -monitor none -serial none \
    -drive file="$whole",format=raw,if=virtio${1:+,readonly=on} 2>/dev/null &
  user=$!
  until_true "the virtual machine's lock" locking "$user"
  hint="${phrase_attached} $whole, in use by process $user (qemu-system-x86), which holds a lock on it (a virtual machine that runs it?); ${phrase_second_device}: stop it first with: kill $user"
}

# A process that has $whole open with the shell's redirection $1 (<> or <): $user.
shell_holding() {
  whole_image
  bash -c "exec 3$1\"\$0\"; exec sleep 60" "$whole" &
  user=$!
  until_true "the process to open $whole" holding "$user"
}

# needs TOOL...: the row is left out, saying why, when a TOOL is missing.
needs() {
  local tool
  for tool; do
    command -v "$tool" >/dev/null || { skip_case "needs $tool"; return 1; }
  done
}

# kelvane_in_the_background ARGS...: kelvane -r root ARGS... started, its streams in out.txt and
# err.txt; `kelvane_ended` waits for it and sets $status, $out and $err ($ran: the row ran it),
# the lines that tell of waiting for the lock left out.
kelvane_in_the_background() {
  "$@" >out.txt 2>err.txt </dev/null &
  kelvane=$!
}
kelvane_ended() {
  wait "$kelvane"
  status=$?
  out=$(cat out.txt; printf x) out=${out%x}
  err=$(sed '/^kelvane: waiting for /d' err.txt; printf x) err=${err%x}
  ran=1
}

# held_by_loop DEVICE: the hint for DEVICE (no autoclear) mounted on first/.
held_by_loop() {
  hint="${phrase_attached} $1, mounted on '$PWD/first'; ${phrase_second_device}: unmount it first with: umount $PWD/first && losetup -d $1"
}

# another_run_holds_the_lock: for three seconds, as another run of kelvane would.
another_run_holds_the_lock() {
  flock /dev/loop-control sleep 3 &
  locker=$!
  row_end="wait $locker"
  sleep 0.2
}

# opened_by PID NAME: PID's process has the file NAME of this folder open.
opened_by() {
  local fd
  for fd in /proc/"$1"/fd/*; do [ "$(readlink "$fd")" = "$PWD/$2" ] && return 0; done
  return 1
}

# written_by PID: the hint for a process that writes the image itself.
written_by() {
  hint="process $1 ($(cat /proc/"$1"/comm)) has the image 'pi.img' open for writing (a repair tool on it, a download or copy still running, a program that maps it), and a mount beside it would be a second writer of the file system, which corrupts it: let it finish, or stop it with: kill $1"
}

# debugfs -w on the root partition of NAME (pi.img or a hard link of it) as IMAGE?offset=N,
# waiting at its prompt: $user.
debugfs_at_its_prompt() {
  write_witness pi.img "$root_offset"
  sleep 60 2>/dev/null | debugfs -w "$1?offset=$root_offset" >/dev/null 2>&1 &
  user=$!
  until_true "debugfs to open $1" opened_by "$user" "$1"
  written_by "$user"
}

# The rows: each a function that makes the first writer over the root partition's bytes and
# writes the witness through it, and sets
#   hint    the hint kelvane's refusal ends with; empty when kelvane is to mount at once;
#   user    the first writer's pid, waited for after the hint's command, ended at the end;
#   whole   the loop device it writes through, unbound at the end;
#   card    a block device of the image that kelvane is run on instead of pi.img;
#   mend    what ends the first writer where the hint names no command (eval'd);
#   image   the image, when not pi.img (removed at the end);
#   ran     set (by kelvane_ended) when the row ran kelvane itself;
#   row_end what else ends the row (eval'd), and run_with what kelvane is run under.
row_virtual_machine() { virtual_machine; }
row_read_only_virtual_machine() { virtual_machine readonly; }
row_writer() {
  shell_holding "<>"
  hint="${phrase_attached} $whole, open for writing by process $user (sleep); ${phrase_second_device}: stop it first with: kill $user"
}
row_reader() { shell_holding "<"; }
# The writer in a pid namespace of its own: /proc shows it here under the number this namespace
# gives it, which the hint names.
row_writer_in_a_pid_namespace() {
  needs unshare || return 1
  whole_image
  # The writer is not the namespace's first process, which a signal from here would not end.
  unshare -p -f bash -c 'bash -c "exec 3<>\"\$0\"; exec sleep 60" "$0" & wait' "$whole" &
  local outer=$! first=""
  until_true "the namespace's first process" eval 'first=$(pgrep -P '"$outer"'); [ -n "$first" ]' || return 1
  until_true "the writer in its namespace" eval 'user=$(pgrep -P '"$first"' -x sleep); [ -n "$user" ]' || return 1
  until_true "the process to open $whole" holding "$user"
  row_end="wait $outer"
  hint="${phrase_attached} $whole, open for writing by process $user (sleep); ${phrase_second_device}: stop it first with: kill $user"
}
# kelvane in a pid namespace of its own, with its /proc, where the virtual machine is not
# listed: the lock on the device's node, which the kernel tells across namespaces, still
# refuses it; the hint cannot name the process. The work folder is made a shared mount first,
# so that the mount made in kelvane's namespace shows here too.
row_virtual_machine_outside_the_pid_namespace() {
  virtual_machine || return 1
  # (Into the folder again: the shell stood in the one the bind mount covers.)
  mount --bind "$work" "$work" && mount --make-shared "$work" && cd "$work" || return 1
  run_with=(unshare -p -f -m --propagation unchanged sh -c 'mount -t proc proc /proc && exec "$@"' sh)
  hint="${phrase_attached} $whole, in use by another process, which holds a lock on it (a virtual machine that runs it?); ${phrase_second_device}"
  mend="kill $user"
  row_end="cd /; umount -l $work; cd $work"
}
# Beside a reader, a process with a file open on a FUSE file system whose daemon is stopped:
# the look through /proc takes what the kernel has cached of that file, and does not wait on it.
row_stalled_storage() {
  command -v bindfs >/dev/null && [ -e /dev/fuse ] || {
    skip_case "needs bindfs and /dev/fuse"
    return 1
  }
  mkdir -p stalled/under stalled/over
  echo "on stalled storage" >stalled/under/file
  bindfs -o attr_timeout=0,entry_timeout=0 "$PWD/stalled/under" "$PWD/stalled/over"
  local daemon
  daemon=$(pgrep -n -f "^bindfs .* $PWD/stalled/over\$")
  [ -n "$daemon" ] || {
    fail "no bindfs daemon for stalled/over"
    return 1
  }
  shell_holding "<"
  bash -c 'exec 4<"$0"; exec sleep 60' stalled/over/file &
  local stalled_reader=$!
  until_true "the file on the FUSE mount to be open" test -e /proc/$stalled_reader/fd/4
  at_exit "kill -CONT $daemon"
  # Resumed first: closing a file on it waits for the daemon.
  row_end="kill -CONT $daemon; kill $stalled_reader; wait $stalled_reader; umount stalled/over"
  kill -STOP "$daemon"
  # Every thread of the daemon stopped, so that no request reaches it.
  until_true "the daemon to stop" eval "! grep -qv '^[0-9]* ([^)]*) T' /proc/$daemon/task/*/stat"
  # A look that waited on the daemon would never end: a bound on the run.
  run_with=(timeout -s KILL 10)
}

# Writers of the image file itself, and the readers and loop devices beside which it mounts.
row_debugfs() { debugfs_at_its_prompt pi.img; }
row_debugfs_through_a_hard_link() {
  ln pi.img link.img
  row_end="rm link.img"
  debugfs_at_its_prompt link.img
}
row_download() {
  write_witness pi.img "$root_offset"
  sleep 60 2>/dev/null | dd of=pi.img bs=64K conv=notrunc status=none &
  user=$!
  until_true "dd to open the image" opened_by "$user" pi.img
  written_by "$user"
}
row_shared_mapping() {
  write_witness pi.img "$root_offset"
  # mmap(2) itself: Python's mmap module keeps a descriptor of its own.
  python3 -c 'import ctypes, os, sys, time
libc = ctypes.CDLL(None, use_errno=True)
libc.mmap.restype = ctypes.c_void_p
libc.mmap.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_int, ctypes.c_int, ctypes.c_int,
                      ctypes.c_long]
descriptor = os.open(sys.argv[1], os.O_RDWR)
if libc.mmap(None, 4096, 3, 1, descriptor, 0) in (None, ctypes.c_void_p(-1).value):
    sys.exit("mmap: " + os.strerror(ctypes.get_errno()))
os.close(descriptor)
time.sleep(60)' pi.img &
  user=$!
  until_true "the image mapped, its descriptor closed" \
    eval "grep -q ' $PWD/pi.img\$' /proc/$user/maps && ! opened_by $user pi.img"
  written_by "$user"
}
# The same on an overlay (a container's own files), whose mapping holds the file of the layer
# beneath: a lease on the overlay's file does not see it, /proc does.
# The layers on a tmpfs of their own: an overlay takes no upper layer on another overlay (a
# container's own files).
row_shared_mapping_on_an_overlay() {
  layers=$(mktemp -d) && mount -t tmpfs tmpfs "$layers" || { fail "no tmpfs for the layers"; return 1; }
  row_end="cd /; umount -l $work; umount $layers; rmdir $layers; cd $work"
  mkdir "$layers/upper" "$layers/work"
  cp --sparse=always pi.img "$layers/upper/"
  if ! mount -t overlay overlay -o "lowerdir=$work,upperdir=$layers/upper,workdir=$layers/work" "$work"; then
    fail "the overlay could not be mounted"
    return 1
  fi
  cd "$work" || return 1
  row_shared_mapping
}
row_exclusive_flock() {
  write_witness pi.img "$root_offset"
  # -o: the lock stays with flock, which waits for its command.
  flock -x -o pi.img sleep 60 &
  user=$!
  until_true "flock to lock the image" grep -qs "FLOCK.*WRITE $user " /proc/locks
  hint="process $user (flock) holds a lock on the image 'pi.img' (a virtual machine that runs it?), and a mount would write under it: stop it first with: kill $user"
}
row_image_reader() {
  write_witness pi.img "$root_offset"
  bash -c 'exec 3<"$0"; exec sleep 60' pi.img &
  user=$!
  until_true "the process to open the image" opened_by "$user" pi.img
}
# debugfs on the image, and kelvane in a pid namespace of its own, with its /proc, where debugfs
# is not listed: the kernel says the file is written, and no process in view writes it.
row_debugfs_out_of_view() {
  debugfs_at_its_prompt pi.img || return 1
  mount --bind "$work" "$work" && mount --make-shared "$work" && cd "$work" || return 1
  run_with=(unshare -p -f -m --propagation unchanged sh -c 'mount -t proc proc /proc && exec "$@"' sh)
  hint="the kernel says the image 'pi.img' is open for writing, and no process in view has it open so (one in another pid namespace, a container's?), and a mount beside it would be a second writer of the file system, which corrupts it: stop that writer first"
  mend="kill $user"
  row_end="cd /; umount -l $work; cd $work"
}
# The boot partition's loop device, as an earlier run of kelvane leaves it: it writes the image.
row_boot_bound() {
  write_witness pi.img "$root_offset"
  whole=$(losetup -f --show -o $((PI_BOOT_START * 512)) pi.img)
}

# The boot partition mounted beside: by an earlier run of kelvane, whose device carries its mark
# and holds the image open for writing, or by mount -o loop with an offset and a size limit.
# Root then mounts.
row_boot_mounted_by_kelvane() {
  write_witness pi.img "$root_offset"
  run -b first pi.img
  expect_run 0 $'Mounted boot partition to: \'first\'\n' ""
  row_end="umount first"
}
row_boot_mounted_with_mount_loop() {
  write_witness pi.img "$root_offset"
  mount -o loop,offset=$((PI_BOOT_START * 512)),sizelimit=$((PI_BOOT_SECTORS * 512)) pi.img first
  row_end="umount first"
}

# A card: a loop device of the whole image with its partitions added, as a reader shows an SD
# card, the witness written through the image: $card, kelvane run on it, and the node of its root
# partition, $node.
card_with_partitions() {
  write_witness pi.img "$root_offset"
  whole=$(losetup -f --show pi.img)
  partx -a "$whole"
  partition_nodes "$whole"
  card=$whole node=${whole}p2
}
# opened_node PID NODE: PID's process has the block device NODE open.
opened_node() {
  local fd
  for fd in /proc/"$1"/fd/*; do [ "$(readlink "$fd")" = "$2" ] && return 0; done
  return 1
}
row_card_machine_on_root() {
  needs qemu-system-x86_64 || return 1
  card_with_partitions
  qemu-system-x86_64 -S -accel tcg -display none -nodefaults -monitor none -serial none \
    -drive file="$node",format=raw,if=virtio 2>/dev/null &
  user=$!
  until_true "the virtual machine's lock" locking "$user"
  hint="${phrase_attached} $node, in use by process $user (qemu-system-x86), which holds a lock on it (a virtual machine that runs it?); ${phrase_second_device}: stop it first with: kill $user"
}
row_card_writer_on_root() {
  card_with_partitions
  sleep 60 2>/dev/null | dd of="$node" bs=64K conv=notrunc status=none &
  user=$!
  until_true "dd to open $node" opened_node "$user" "$node"
  hint="${phrase_attached} $node, open for writing by process $user (dd); ${phrase_second_device}: stop it first with: kill $user"
}

# A device bound to a copy of the image at the root partition's offset, looked at by kelvane
# while another run holds the lock on /dev/loop-control; meanwhile it is freed and bound again,
# same number and offset, to pi.img itself, and mounted.
row_rebound_during_the_lock_wait() {
  needs flock || return 1
  cp pi.img copy.img
  local device
  device=$(losetup -f --show -o "$root_offset" copy.img)
  another_run_holds_the_lock
  kelvane_in_the_background "$KELVANE" -r root pi.img
  until_true "kelvane to wait for the lock" grep -qs "waiting for" err.txt
  losetup -d "$device"
  rm copy.img
  losetup -o "$root_offset" "$device" pi.img || {
    skip_case "$device was taken in between"
    kelvane_ended
    return 1
  }
  mount "$device" first && echo "$witness" >first/witness
  kelvane_ended
  held_by_loop "$device"
}

# A virtual machine started on the image itself while kelvane waits for the lock: it locks the
# image.
row_machine_started_during_the_lock_wait() {
  needs flock qemu-system-x86_64 || return 1
  write_witness pi.img "$root_offset"
  another_run_holds_the_lock
  kelvane_in_the_background "$KELVANE" -r root pi.img
  until_true "kelvane to wait for the lock" grep -qs "waiting for" err.txt
  qemu-system-x86_64 -S -accel tcg -display none -nodefaults -monitor none -serial none \
    -drive file=pi.img,format=raw,if=virtio 2>/dev/null &
  user=$!
  until_true "the virtual machine's lock" locking "$user"
  kelvane_ended
  hint="process $user (qemu-system-x86) holds a lock on the image 'pi.img' (a virtual machine that runs it?), and a mount would write under it: stop it first with: kill $user"
}

# kelvane's own device, freed when the boot partition's mount fails (its file system wiped),
# bound by another program to the root partition and mounted while kelvane waits to start on
# root (its second take of the lock, held back by strace).
row_freed_by_kelvane_then_bound() {
  needs strace || return 1
  image=wiped.img
  cp pi.img wiped.img
  dd if=/dev/zero of=wiped.img bs=512 seek=$PI_BOOT_START count=2048 conv=notrunc status=none
  mkdir -p boot
  kelvane_in_the_background env ASAN_OPTIONS=detect_leaks=0 strace -o trace.txt -e trace=ioctl,flock \
    -e inject=flock:delay_enter=3000000:when=3 "$KELVANE" -b boot -r root wiped.img
  until_true "kelvane to free its boot device" grep -qs LOOP_CLR_FD trace.txt
  local number device
  number=$(sed -n 's/.*LOOP_CTL_GET_FREE) *= *\([0-9]*\).*/\1/p' trace.txt | head -1)
  device=/dev/loop$number
  losetup -o "$root_offset" "$device" wiped.img || {
    skip_case "$device was taken in between"
    kelvane_ended
    return 1
  }
  mount "$device" first && echo "$witness" >first/witness
  local asked
  asked=$(grep -c LOOP_CTL_GET_FREE trace.txt)
  if [ "$asked" -ne 1 ]; then
    # The pause missed its call. That is another program's doing only when the trace shows it:
    # the lock found held (kelvane tried it more often than the pause counts on), or the device
    # it was offered bound by someone else first; kelvane asking again unprompted is a fault.
    kelvane_ended
    umount root first 2>/dev/null
    losetup -d "$device"
    if grep -qE '^flock\(.*LOCK_NB.*= -1 EAGAIN' trace.txt; then
      skip_case "another program held the lock on /dev/loop-control, so the pause missed its call"
    elif grep -qE 'LOOP_(CONFIGURE|SET_FD).*= -1 EBUSY' trace.txt; then
      skip_case "another program bound the device kelvane was offered, so it asked again"
    else
      fail "kelvane asked for a free device $asked times before the pause, with the lock free and no device taken from under it"
    fi
    return 1
  fi
  kelvane_ended
  expect_eq "the boot partition's failure" "Mounting partition failed" "$(sed -n 1p err.txt)"
  err=$(sed -n '/^Attaching loop device failed$/,$p' err.txt; printf x) err=${err%x}
  held_by_loop "$device"
}

# The root partition mounted by mount -o loop, with /proc/partitions unreadable to kelvane (a
# file of mode 0 over it, kelvane without the rights that pass over modes).
row_list_unreadable() {
  needs setpriv || return 1
  mount -o loop,offset="$root_offset" pi.img first && echo "$witness" >first/witness
  : >nothing && chmod 0 nothing
  mount --bind nothing /proc/partitions
  run_as setpriv --bounding-set -dac_override,-dac_read_search \
    --inh-caps -dac_override,-dac_read_search -- -r root pi.img
  ran=1
  umount /proc/partitions
  hint="cannot tell whether another device holds the partition, so it is not mounted: reading /proc/partitions: Permission denied (os error 13)"
  mend="umount first"
}

# The same, with a /proc/partitions that lists no loop device at all.
row_list_short() {
  mount -o loop,offset="$root_offset" pi.img first && echo "$witness" >first/witness
  printf 'major minor  #blocks  name\n\n' >short
  mount --bind short /proc/partitions
  run -r root pi.img
  ran=1
  umount /proc/partitions
  # Which device it names first depends on what else this machine has bound.
  hint="cannot tell whether another device holds the partition, so it is not mounted: invalid data: /proc/partitions lacks loop*, which /sys/block shows with bytes: the list of devices cannot be trusted"
  # shellcheck disable=SC2053
  [[ $err == "${refused}hint: "$hint$'\n' ]] && hint=${err#"${refused}hint: "} hint=${hint%$'\n'}
  mend="umount first"
}

rows=(
  "row_virtual_machine|a paused virtual machine on a loop device of the whole image"
  "row_read_only_virtual_machine|the same virtual machine with the drive read-only: its locks forbid other writers"
  "row_writer|a process that holds a loop device of the whole image open for writing"
  "row_reader|a process that holds it open only for reading is no writer"
  "row_writer_in_a_pid_namespace|a writer in a pid namespace of its own"
  "row_virtual_machine_outside_the_pid_namespace|a virtual machine that kelvane's pid namespace does not show"
  "row_stalled_storage|the same, while a stopped FUSE daemon's file is open in another process"
  "row_rebound_during_the_lock_wait|a device rebound to the image during the wait for another run's lock"
  "row_machine_started_during_the_lock_wait|a virtual machine started on the image during that wait"
  "row_list_unreadable|/proc/partitions unreadable"
  "row_list_short|/proc/partitions lacking a bound device"
  "row_debugfs|debugfs -w on the image's root partition (IMAGE?offset=N), at its prompt"
  "row_debugfs_through_a_hard_link|the same through a hard link of the image"
  "row_download|dd still writing the image from a pipe, as a download does"
  "row_shared_mapping|a process that maps the image shared and writable, its descriptor closed"
  "row_shared_mapping_on_an_overlay|the same on an overlay"
  "row_exclusive_flock|an exclusive flock on the image, as crosvm takes"
  "row_debugfs_out_of_view|debugfs on the image, out of the view of kelvane's pid namespace"
  "row_image_reader|a process that holds the image open only for reading is no writer"
  "row_boot_bound|the boot partition's loop device, as an earlier run leaves it, is no writer of root"
  "row_boot_mounted_by_kelvane|the boot partition mounted by an earlier run of kelvane is no writer of root"
  "row_boot_mounted_with_mount_loop|the boot partition mounted with mount -o loop,offset=,sizelimit= is none either"
  "row_card_machine_on_root|a card: a paused virtual machine on its root partition's node"
  "row_card_writer_on_root|a card: dd writing its root partition's node"
)
# Steered by strace, which under an emulator would see the emulator: the native build runs it.
[ -n "${KELVANE_EMULATOR:-}" ] ||
  rows+=("row_freed_by_kelvane_then_bound|a number kelvane freed, bound to the image by another program")
for row in "${rows[@]}"; do
  scenario "${row#*|}"
  hint="" user="" whole="" mend="" image=pi.img card="" ran="" row_end="" run_with=()
  "${row%%|*}" || { eval "$row_end"; continue; }
  [ -n "$ran" ] || run_as "${run_with[@]}" -- -r root "${card:-pi.img}"
  if [ -n "$hint" ]; then
    expect_run 0 "" "${refused}hint: $hint"$'\n'
    expect_eq "nothing on root" "" "$(source_of root)"
    if case_passing; then
      if [ -n "$mend" ]; then eval "$mend"; else run_hint_command; fi
      [ -z "$user" ] || until_true "process $user to end" ended "$user"
      run_as "${run_with[@]}" -- -r root "${card:-$image}"
    else
      umount root 2>/dev/null
    fi
  fi
  if case_passing; then
    expect_run 0 $'Mounted root partition to: \'root\'\n' ""
    expect_eq "the witness, through kelvane's mount" "$witness" "$(cat root/witness 2>&1)"
    umount root
  fi
  [ -z "$user" ] || { kill "$user" 2>/dev/null; wait "$user" 2>/dev/null; }
  eval "$row_end"
  [ -z "$whole" ] || losetup -d "$whole"
  expect_unbound "$image"
  expect_root_clean
  [ "$image" = pi.img ] || rm "$image"
done

scenario "a virtual machine started on the image while kelvane's mount lasts refuses to run; after the unmount it runs"
# qemu_on_image: a paused virtual machine started on pi.img, its messages in qemu.txt: $user.
qemu_on_image() {
  qemu-system-x86_64 -S -accel tcg -display none -nodefaults -monitor none -serial none \
    -drive file=pi.img,format=raw,if=virtio 2>qemu.txt &
  user=$!
}
if needs qemu-system-x86_64; then
  run -r root pi.img
  expect_run 0 $'Mounted root partition to: \'root\'\n' ""
  qemu_on_image
  if until_true "the virtual machine to refuse to run" ended "$user"; then
    wait "$user"
    expect_eq "the virtual machine's exit status" 1 "$?"
    expect_true "it says why: $(cat qemu.txt)" grep -q 'Failed to get "write" lock' qemu.txt
  else
    kill "$user"
    wait "$user" 2>/dev/null
  fi
  umount root
  until_true "the device to be freed" eval '[ -z "$(bound pi.img)" ]'
  qemu_on_image
  until_true "the virtual machine's lock" locking "$user"
  kill "$user"
  wait "$user" 2>/dev/null
fi

# Counted under strace, which under an emulator would see the emulator: the native build runs it.
if [ -z "${KELVANE_EMULATOR:-}" ]; then
  scenario "an ordinary mount looks at no process's descriptors; one beside a device over the image does"
  if ! command -v strace >/dev/null; then
    skip_case "needs strace"
  else
    # opens_of_descriptors: how many of /proc's PID/fd folders the last traced run opened.
    opens_of_descriptors() { grep -cE '^[0-9]+ +openat\(.*"(/proc/)?[0-9]+/fd"' trace.txt; }
    ASAN_OPTIONS=detect_leaks=0 strace -f -qq -e trace=openat -o trace.txt "$KELVANE" -r root pi.img >/dev/null 2>&1
    expect_eq "mounted" "raspberrypi" "$(cat root/etc/hostname 2>&1)"
    expect_eq "process folders opened" 0 "$(opens_of_descriptors)"
    umount root
    whole=$(losetup -f --show pi.img)
    ASAN_OPTIONS=detect_leaks=0 strace -f -qq -e trace=openat -o trace.txt "$KELVANE" -r root pi.img >/dev/null 2>&1
    expect_eq "mounted beside an unused device" "raspberrypi" "$(cat root/etc/hostname 2>&1)"
    expect_true "process folders opened beside $whole: $(opens_of_descriptors)" test "$(opens_of_descriptors)" -gt 0
    umount root
    losetup -d "$whole"
  fi
fi

finish
