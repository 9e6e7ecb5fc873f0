#!/usr/bin/env bash
# The same image under any name is the same image: with the root partition mounted through one
# name, kelvane refuses it through every other (a link, a bind mount, /proc/self/fd/N, another
# mount namespace), whoever mounted it first; the file system stays clean with the first mount's
# writes in it. A read-only device whose storage does not answer, and a virtual machine that
# runs the image, are refused with their reasons within moments, and so is one whose storage is
# gone; a read-write one cannot hold the image and is not asked. Every other loop device that may
# hold it is asked once a run, whatever its backing file is called.
# Runs inside a private mount namespace, so nothing it mounts outlives it.
# Native build only: the cases are steered by strace, which would see the emulator.
source "$KELVANE_SOURCE_DIR/tests/lib/kernel.sh"
[ -z "${KELVANE_EMULATOR:-}" ] || skip "the cases are steered by strace, which sees the emulator"
kernel_test_setup sfdisk mkfs.ext4 e2fsck debugfs nsenter strace
make_pi_image pi.img
mkdir first second
root_offset=$((PI_ROOT_START * 512))

# The root partition copied out: e2fsck -fn finds it clean, and the first mount's witness in it.
expect_root_clean() {
  dd if=pi.img of=root.ext4 bs=512 skip=$PI_ROOT_START count=$PI_ROOT_SECTORS status=none
  expect_true "e2fsck -fn finds the root file system clean" e2fsck -fn root.ext4 >/dev/null 2>&1
  expect_eq "the witness" "written through the first mount" \
    "$(debugfs -R 'cat /witness' root.ext4 2>/dev/null)"
  rm -f root.ext4
}

# first_mount WHO PATH: mounts the root partition on first/ through PATH, by mount -o loop or
# by kelvane, and writes the witness through it.
first_mount() {
  case $1 in
    mount) mount -o loop,offset=$root_offset "$2" first ;;
    kelvane) "$KELVANE" -r first "$2" >/dev/null ;;
  esac
  echo "written through the first mount" >first/witness
}

# Each way to give the same file another name: how to make it, the path the first mounter uses,
# the path kelvane is given second, and how to undo it.
ways=(
  "symbolic link|ln -s pi.img link.img|pi.img|link.img|rm link.img"
  "symbolic link, the other way|ln -s pi.img link.img|link.img|pi.img|rm link.img"
  "hard link, removed after the first mount|ln pi.img hard.img|hard.img|pi.img|:"
  "bind mount of the file under another name|touch bound.img; mount --bind pi.img bound.img|bound.img|pi.img|umount bound.img; rm bound.img"
  "the same, the other way|touch bound.img; mount --bind pi.img bound.img|pi.img|bound.img|umount bound.img; rm bound.img"
  "bind-mounted folder|mkdir view; mount --bind . view|view/pi.img|pi.img|umount view; rmdir view"
  "/proc/self/fd/N|exec 7<pi.img|pi.img|/proc/self/fd/7|exec 7<&-"
)
for way in "${ways[@]}"; do
  IFS='|' read -r name make first_path second_path undo <<<"$way"
  for who in mount kelvane; do
    scenario "$name, mounted first by $who"
    eval "$make"
    first_mount "$who" "$first_path"
    [ "$name" != "hard link, removed after the first mount" ] || rm hard.img
    device=$(source_of first)
    run -r second "$second_path"
    detach=""
    [ "$who" = kelvane ] || [ "$(cat "/sys/block/${device#/dev/}/loop/autoclear")" = 1 ] ||
      detach=" && losetup -d $device"
    expect_run 0 "" "Attaching loop device failed"$'\n'"Failed to mount root partition to: 'second'"$'\n'"hint: ${phrase_attached} $device, mounted on '$PWD/first'; ${phrase_second_device}: unmount it first with: umount $PWD/first$detach"$'\n'
    expect_eq "nothing on second" "" "$(source_of second)"
    expect_eq "only the first mount's device is bound" "$device" "$(losetup -n -O NAME -j pi.img)"
    umount first
    expect_unbound pi.img
    expect_root_clean
    eval "$undo"
  done
done

for who in mount kelvane; do
  scenario "another mount namespace, where the folder is bound elsewhere, mounted first by $who"
  mkdir -p elsewhere
  rm -f ready
  unshare -m --propagation private bash -c '
    mount --bind "$PWD" elsewhere && cd elsewhere &&
    case $0 in
      mount) mount -o loop,offset=$1 pi.img first ;;
      kelvane) "$2" -r first pi.img >/dev/null ;;
    esac && echo "written through the first mount" >first/witness && touch ready && exec sleep 60' \
    "$who" "$root_offset" "$KELVANE" &
  holder=$!
  for i in $(seq 100); do [ -e ready ] && break; sleep 0.05; done
  device=$(nsenter -t $holder -m findmnt -n -o SOURCE --mountpoint "$PWD/elsewhere/first")
  run -r second pi.img
  expect_run 0 "" "Attaching loop device failed"$'\n'"Failed to mount root partition to: 'second'"$'\n'"hint: ${phrase_attached} $device, mounted on '$PWD/elsewhere/first' in the mount namespace of process $holder (sleep); ${phrase_second_device}: unmount it there first with: nsenter -t $holder -m umount $PWD/elsewhere/first"$'\n'
  expect_eq "only the first mount's device is bound" "$device" "$(losetup -n -O NAME -j pi.img)"
  kill $holder
  wait $holder 2>/dev/null
  expect_unbound pi.img
  expect_root_clean
  rmdir elsewhere
done

# hold_image_open: a process that holds the image open for reading ($reader), as a reader of
# it would: kelvane's write lease is refused then, and only its read lease proves anything.
hold_image_open() {
  sleep 600 <pi.img &
  reader=$!
  at_exit "kill $reader"
}
drop_image_reader() { kill "$reader"; wait "$reader" 2>/dev/null; }

scenario "every other loop device that may hold the image is asked once a run, whatever its backing file is called"
# While nothing else has the image open, no device is bound to it, and none is asked. While a
# reader has it open, read-only ones are asked once; read-write ones bound to other files cannot
# hold it while nothing writes the image, and are never asked.
read_only=() read_write=()
for i in 1 2; do
  head -c 1M /dev/zero >"other$i.img"
  read_only+=("$(losetup -f --show -r "other$i.img")")
done
for i in 3 4; do
  head -c 1M /dev/zero >"other$i.img"
  read_write+=("$(losetup -f --show "other$i.img")")
done
for opener in nothing reader; do
  [ "$opener" = nothing ] || hold_image_open
  ASAN_OPTIONS=detect_leaks=0 strace -f -qq -e trace=openat -o trace.txt "$KELVANE" -b first -r second pi.img >/dev/null 2>&1
  for device in "${read_only[@]}"; do
    expect_eq "beside $opener: opens of $device, read-only" "$([ "$opener" = nothing ] && echo 0 || echo 1)" \
      "$(grep -c -F "\"$device\"" trace.txt)"
  done
  for device in "${read_write[@]}"; do
    expect_eq "beside $opener: opens of $device, read-write" 0 "$(grep -c -F "\"$device\"" trace.txt)"
  done
  expect_eq "beside $opener: mounted" "raspberrypi" "$(cat second/etc/hostname 2>&1)"
  umount first second
  [ "$opener" = nothing ] || drop_image_reader
done
for device in "${read_only[@]}" "${read_write[@]}"; do losetup -d "$device"; done

# stop_storage NAME LOSETUP_OPTION...: a 1 MiB file on a FUSE mount (bindfs) under NAME/over,
# bound to a loop device ($stopped) with the options given, and the daemon ($daemon) stopped,
# every thread of it, so that no request reaches it: a request it took before stopping would
# hold the asker, and the device with it, until it answers.
stop_storage() {
  local name=$1 i
  shift
  mkdir -p "$name/under" "$name/over"
  head -c 1M /dev/zero >"$name/under/other.img"
  bindfs -o attr_timeout=0,entry_timeout=0 "$PWD/$name/under" "$PWD/$name/over"
  daemon=$(daemon_of "$PWD/$name/over")
  stopped=$(losetup -f --show "$@" "$name/over/other.img")
  at_exit "kill -CONT $daemon; losetup -d $stopped"
  kill -STOP "$daemon"
  for i in $(seq 100); do
    ! grep -qv '^[0-9]* ([^)]*) T' /proc/"$daemon"/task/*/stat && break
    sleep 0.01
  done
}

# daemon_of MOUNT_POINT: the bindfs daemon of this run's MOUNT_POINT, not the newest bindfs on
# the machine, which may be another run's (stopping or killing that one would break it).
daemon_of() { pgrep -n -f "^bindfs .* $1\$"; }

scenario "a loop device whose storage does not answer"
if ! command -v bindfs >/dev/null || [ ! -e /dev/fuse ]; then
  skip_case "needs bindfs and /dev/fuse"
else
  # Read-only, beside a reader of the image: a device bound read-write to another file is never
  # asked (below), nor is any while nothing else has the image open.
  stop_storage stalled -r
  stalled=$stopped
  hold_image_open
  start=$(date +%s%N)
  run -b first -r second pi.img
  took=$(( ($(date +%s%N) - start) / 1000000 ))
  hint="hint: $stalled did not answer within 1 s: the storage of the file it is bound to does not respond (a stopped FUSE daemon, an unreachable network share?), so kelvane cannot tell whether it holds the partition: free it with: losetup -d $stalled"
  expect_run 0 "" "Attaching loop device failed"$'\n'"Failed to mount boot partition to: 'first'"$'\n'"$hint"$'\n'"Attaching loop device failed"$'\n'"Failed to mount root partition to: 'second'"$'\n'"$hint"$'\n'
  expect_true "refused within 2 s, not $took ms" test "$took" -lt 2000
  # losetup would wait on the stalled device as well: /sys tells what is bound.
  expect_eq "devices bound to files here" "$stalled" \
    "$(grep -l "^$work/" /sys/block/loop*/loop/backing_file | sed 's|^/sys/block|/dev|; s|/loop/backing_file$||')"
  run_hint_command
  # A device bound read-only lets go of its file only once the storage answers again.
  kill -CONT "$daemon"
  for i in $(seq 100); do [ -e "/sys/block/${stalled#/dev/}/loop/backing_file" ] || break; sleep 0.05; done
  expect_true "the hint's command freed $stalled" test ! -e "/sys/block/${stalled#/dev/}/loop/backing_file"
  run -b first -r second pi.img
  expect_run 0 $'Mounted boot partition to: \'first\'\nMounted root partition to: \'second\'\n' ""
  umount first second stalled/over
  drop_image_reader
fi

scenario "a loop device whose storage does not answer, never asked where it cannot hold the image"
# Bound read-write, while nothing writes the image; bound read-only, while nothing else has the
# image open at all.
if ! command -v bindfs >/dev/null || [ ! -e /dev/fuse ]; then
  skip_case "needs bindfs and /dev/fuse"
else
  for bound in read-write read-only; do
    stop_storage idle $([ "$bound" = read-only ] && echo -r)
    run -b first -r second pi.img
    expect_run 0 $'Mounted boot partition to: \'first\'\nMounted root partition to: \'second\'\n' ""
    umount first second
    kill -CONT "$daemon"
    losetup -d "$stopped"
    for i in $(seq 100); do [ -e "/sys/block/${stopped#/dev/}/loop/backing_file" ] || break; sleep 0.05; done
    umount idle/over
  done
fi

scenario "a loop device whose file's storage is gone"
if ! command -v bindfs >/dev/null || [ ! -e /dev/fuse ]; then
  skip_case "needs bindfs and /dev/fuse"
else
  mkdir -p gone/under gone/over
  head -c 1M /dev/zero >gone/under/other.img
  bindfs -o attr_timeout=0 "$PWD/gone/under" "$PWD/gone/over"
  daemon=$(daemon_of "$PWD/gone/over")
  orphan=$(losetup -f --show -r gone/over/other.img)
  at_exit "losetup -d $orphan"
  kill -KILL "$daemon"
  while kill -0 "$daemon" 2>/dev/null; do sleep 0.01; done
  hold_image_open
  run -r second pi.img
  expect_run 0 "" "Attaching loop device failed"$'\n'"Failed to mount root partition to: 'second'"$'\n'"hint: the kernel cannot say which file $orphan is bound to (Transport endpoint is not connected: is the file's storage gone?), so kelvane cannot tell whether it holds the partition: free it with: losetup -d $orphan"$'\n'
  run_hint_command
  run -r second pi.img
  expect_run 0 $'Mounted root partition to: \'second\'\n' ""
  umount second gone/over
  drop_image_reader
fi

scenario "a virtual machine that runs the image"
if ! command -v qemu-system-x86_64 >/dev/null; then
  skip_case "needs qemu-system-x86_64 (Debian package qemu-system-x86)"
else
  qemu-system-x86_64 -S -display none -nodefaults -monitor none -serial none \
    -drive file=pi.img,format=raw,if=virtio &
  vm=$!
  # Its own lock, not another run's virtual machine's.
  for i in $(seq 100); do grep -qs OFDLCK /proc/"$vm"/fdinfo/* && break; sleep 0.05; done
  run -r second pi.img
  expect_run 0 "" "Attaching loop device failed"$'\n'"Failed to mount root partition to: 'second'"$'\n'"hint: process $vm (qemu-system-x86) holds a lock on the image 'pi.img' (a virtual machine that runs it?), and a mount would write under it: stop it first with: kill $vm"$'\n'
  expect_unbound pi.img
  run_hint_command
  wait $vm 2>/dev/null
  run -r second pi.img
  expect_run 0 $'Mounted root partition to: \'second\'\n' ""
  umount second
fi

finish
