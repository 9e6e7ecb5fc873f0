#!/usr/bin/env bash
# kelvane in containers, where Pi images are built: podman (with runc) runs a busybox image made
# here from Debian's busybox-static (no registry is asked), with the built kelvane and a sample
# image passed in as volumes. The cases: both partitions mounted and unmounted; a /dev without
# the loop nodes; the same image held across the container's boundary, either way round, under
# another name; a container that ends with its mounts in place; containers without the rights
# (to the loop devices, to mount), each refused with the option that fixes it. (The project's own
# suite in bare Debian containers is tests/container/run_releases.sh.)
#
#   tests/container/run_containers.sh [KELVANE]
#
# KELVANE defaults to build/kelvane (a static build: it runs in the busybox image). Installs the
# host packages it needs (podman, runc, busybox-static).
# Runs inside a private mount namespace, so nothing the host side mounts outlives it.
# Exit status: 0 every case passed, 1 a case failed, 77 skipped (podman cannot run here); under
# CI (CI set) a skip is a failure.
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
export KELVANE=${1:-${KELVANE:-$source_dir/build/kelvane}}
export KELVANE_SOURCE_DIR=$source_dir
source "$source_dir/tests/lib/kernel.sh"
source "$source_dir/scripts/lib/packages.sh"

skip() {
  if [ -n "${CI:-}" ]; then
    echo "FAIL: container tests cannot run: $1 (under CI a skip is a failure)"
    exit 1
  fi
  echo "SKIP: container tests: $1"
  exit 77
}

[ "$(id -u)" -eq 0 ] || skip "containers with loop devices need root"
if [ -z "${KELVANE_IN_NAMESPACE:-}" ]; then
  need_packages podman runc busybox-static e2fsprogs fdisk || skip "podman cannot be installed"
fi
[ -x "$KELVANE" ] || skip "$KELVANE is not built"
if readelf -l "$KELVANE" | grep -q INTERP; then
  skip "$KELVANE is not linked statically: it would not run in the busybox image"
fi
kernel_test_setup sfdisk mkfs.ext4 e2fsck debugfs podman
make_pi_image pi.img
mkdir first second
root_offset=$((PI_ROOT_START * 512))

# The flags this machine's podman needs: runc (crun fails here), cgroupfs, and limits of its own.
podman_run=(podman --runtime runc --cgroup-manager=cgroupfs run --rm --ulimit nofile=1024:1024
  --ulimit nproc=1000:1000)

# The busybox image: busybox-static and the group disk, which kelvane gives the nodes it makes.
tree=$(mktemp -d)
mkdir -p "$tree"/{bin,dev,proc,sys,tmp,mnt,etc,run}
cp /bin/busybox "$tree/bin/"
"$tree/bin/busybox" --list | grep -vx busybox | while read -r tool; do ln -s busybox "$tree/bin/$tool"; done
printf 'root:x:0:0:root:/root:/bin/sh\n' >"$tree/etc/passwd"
printf 'root:x:0:\ndisk:x:6:\n' >"$tree/etc/group"
tar -C "$tree" -cf busybox.tar . && rm -rf "$tree"
podman import -q busybox.tar kelvane-test-busybox >/dev/null 2>&1 || skip "podman cannot import an image"
rm -f busybox.tar
# Each import is a new image (the tree's times differ): gone with the run, not left untagged.
at_exit "podman rmi -f kelvane-test-busybox >/dev/null 2>&1"
"${podman_run[@]}" kelvane-test-busybox true >/dev/null 2>&1 || skip "podman cannot start a container here"

# in_container FLAGS... -- SCRIPT: runs SCRIPT by sh in a busybox container with FLAGS, kelvane
# as /kelvane and the image as /image.img; sets $out, $err and $status as run does.
in_container() {
  local flags=()
  while [ "$1" != -- ]; do flags+=("$1"); shift; done
  local o e
  o=$(mktemp) e=$(mktemp)
  timeout 120 "${podman_run[@]}" "${flags[@]}" -v "$KELVANE:/kelvane:ro" -v "$work/pi.img:/image.img" \
    kelvane-test-busybox sh -c "mkdir -p /mnt/b /mnt/r; $2" >"$o" 2>"$e" </dev/null
  status=$?
  out=$(cat "$o"; printf x) out=${out%x}
  err=$(cat "$e"; printf x) err=${err%x}
  rm -f "$o" "$e"
}

# The root partition copied out: e2fsck -fn finds it clean, and the witness in it.
expect_root_clean() {
  dd if=pi.img of=root.ext4 bs=512 skip=$PI_ROOT_START count=$PI_ROOT_SECTORS status=none
  expect_true "e2fsck -fn finds the root file system clean" e2fsck -fn root.ext4 >/dev/null 2>&1
  expect_eq "the witness" "$1" "$(debugfs -R 'cat /witness' root.ext4 2>/dev/null)"
  rm -f root.ext4
}

# matches TEXT PATTERN: TEXT is PATTERN, where * stands for any run of characters.
matches() { [[ $1 == $2 ]]; }

both_mounted=$'Mounted boot partition to: \'/mnt/b\'\nMounted root partition to: \'/mnt/r\'\n'

scenario "both partitions mounted in a container, and unmounted"
in_container --privileged -- '/kelvane -b /mnt/b -r /mnt/r /image.img && cat /mnt/r/etc/hostname && umount /mnt/b /mnt/r'
expect_run 0 "$both_mounted"$'raspberrypi\n' ""
expect_unbound pi.img

scenario "a container's /dev without the loop nodes: kelvane makes those it needs, and they stay"
in_container --privileged -- 'for node in /dev/loop[0-9]*; do rm "$node"; done
  /kelvane -b /mnt/b -r /mnt/r /image.img || exit 1
  for dir in /mnt/b /mnt/r; do
    node=$(awk -v dir=$dir "\$2 == dir { print \$1 }" /proc/mounts)
    echo "$node $(stat -c "%a %G %t:%T" $node) $(cat /sys/block/${node#/dev/}/dev)"
  done
  umount /mnt/b /mnt/r'
expect_eq "status" 0 "$status"
expect_eq "standard error" "" "$err"
nodes=${out#"$both_mounted"}
expect_eq "two nodes made" 2 "$(grep -c . <<<"$nodes")"
while read -r name mode group hex number; do
  expect_eq "$name: mode and group" "660 disk" "$mode $group"
  expect_eq "$name: the kernel's number" "$number" "$((16#${hex%:*})):$((16#${hex#*:}))"
done <<<"${nodes%$'\n'}"
expect_unbound pi.img

for given in "a file volume under another name|/image.img" \
  "a symbolic link to that volume|/link.img"; do
  IFS='|' read -r name path <<<"$given"
  scenario "the host holds the root partition; the container asks through $name"
  mount -o loop,offset=$root_offset pi.img first
  echo "written on the host" >first/witness
  device=$(source_of first)
  in_container --privileged -- "ln -s /image.img /link.img; /kelvane -r /mnt/r $path"
  expect_run 0 "" "Attaching loop device failed"$'\n'"Failed to mount root partition to: '/mnt/r'"$'\n'"hint: ${phrase_attached} $device, in use (mounted in another mount namespace, or opened by a program); ${phrase_second_device}"$'\n'
  expect_eq "only the host's device is bound" "$device" "$(losetup -n -O NAME -j pi.img)"
  umount first
  expect_unbound pi.img
  expect_root_clean "written on the host"
done

scenario "the container holds the root partition; the host asks"
rm -rf signal && mkdir signal
name=kelvane-test-holder-$$
at_exit "podman rm -f $name >/dev/null 2>&1"
"${podman_run[@]}" --privileged --name "$name" -v "$KELVANE:/kelvane:ro" -v "$work/pi.img:/image.img" \
  -v "$work/signal:/signal" kelvane-test-busybox sh -c \
  'mkdir -p /mnt/r && /kelvane -r /mnt/r /image.img && echo "written in the container" >/mnt/r/witness &&
   touch /signal/ready && exec sleep 120' >/dev/null 2>&1 &
for i in $(seq 200); do [ -e signal/ready ] && break; sleep 0.05; done
holder=$(podman inspect -f '{{.State.Pid}}' "$name")
device=$(awk '$2 == "/mnt/r" { print $1 }' "/proc/$holder/mounts")
run -r second pi.img
expect_run 0 "" "Attaching loop device failed"$'\n'"Failed to mount root partition to: 'second'"$'\n'"hint: ${phrase_attached} $device, mounted on '/mnt/r' in the mount namespace of process $holder (sleep); ${phrase_second_device}: unmount it there first with: nsenter -t $holder -m umount /mnt/r"$'\n'
run_hint_command
run -r second pi.img
expect_run 0 $'Mounted root partition to: \'second\'\n' ""
umount second
podman rm -f "$name" >/dev/null 2>&1
wait
expect_unbound pi.img
expect_root_clean "written in the container"

scenario "a container that ends with its mounts in place leaves nothing bound"
in_container --privileged -- '/kelvane -b /mnt/b -r /mnt/r /image.img && echo "written before the end" >/mnt/r/witness'
expect_run 0 "$both_mounted" ""
expect_unbound pi.img
expect_root_clean "written before the end"

scenario "only --cap-add SYS_ADMIN --device /dev/loop-control: mounted, or refused with its hint"
in_container --cap-add SYS_ADMIN --device /dev/loop-control -- '/kelvane -r /mnt/r /image.img'
if [ "$out" != $'Mounted root partition to: \'/mnt/r\'\n' ]; then
  expect_eq "status" 0 "$status"
  expect_true "refused with its hint: $err" matches "$err" "No free loop device"$'\n'"Failed to mount root partition to: '/mnt/r'"$'\n'"hint: the kernel offered /dev/loop*, which ${phrase_no_node} (Operation not permitted): run the container with --privileged"$'\n'
fi
expect_unbound pi.img

scenario "no loop devices passed in"
in_container -- '/kelvane -r /mnt/r /image.img'
expect_run 0 "" "Opening loop control failed"$'\n'"Failed to mount root partition to: '/mnt/r'"$'\n'"hint: this system has no loop devices (/dev/loop-control does not exist): load the kernel's loop module; in a container, run it with --privileged"$'\n'

scenario "the loop device nodes there, but the container's device rules deny them"
nodes=()
for node in /dev/loop[0-9]*; do nodes+=(-v "$node:$node"); done
in_container --cap-add SYS_ADMIN --device /dev/loop-control "${nodes[@]}" -- '/kelvane -r /mnt/r /image.img'
expect_eq "status" 0 "$status"
expect_true "refused with its hint: $err" matches "$err" "No free loop device"$'\n'"Failed to mount root partition to: '/mnt/r'"$'\n'"hint: the kernel offered /dev/loop*, but opening it is refused (Operation not permitted: the device rules of a container?): run it with --privileged"$'\n'
expect_unbound pi.img

scenario "the loop devices passed in, but no CAP_SYS_ADMIN: the mount itself is refused"
losetup -f >/dev/null  # a free device, which the kernel makes when none is left, and its node
devices=(--device /dev/loop-control)
for node in /dev/loop[0-9]*; do devices+=(--device "$node"); done
in_container "${devices[@]}" -- '/kelvane -r /mnt/r /image.img'
expect_run 0 "" "Mounting partition failed"$'\n'"Failed to mount root partition to: '/mnt/r'"$'\n'"hint: the kernel does not let this process mount (Operation not permitted (os error 1)): it lacks the capability CAP_SYS_ADMIN, which mounting needs (a container started without it?): run it as root with every capability; in a container, run it with --privileged"$'\n'
expect_unbound pi.img

scenario "a container in a user namespace"
chmod o+rw pi.img
in_container --privileged --uidmap 0:100000:65536 --gidmap 0:100000:65536 -- '/kelvane -r /mnt/r /image.img'
chmod o-rw pi.img
expect_run 0 "" "Opening loop control failed"$'\n'"Failed to mount root partition to: '/mnt/r'"$'\n'"hint: cannot open /dev/loop-control: Permission denied: in a user namespace (rootless podman, --userns, unshare -U) the loop devices belong to the host's root: run kelvane outside it, as root, or the container without a user namespace, with --privileged"$'\n'

finish
