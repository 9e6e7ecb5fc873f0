# What the shell tests against the real kernel share, on top of testlib.sh and phrases.sh, which
# it sources.
#
# kernel_test_setup TOOL...: skips without root, /dev/loop-control or one of the TOOLs; runs
#   the script again inside a private mount namespace, so nothing it mounts outlives it; then
#   makes a work folder and goes into it. At exit whatever is mounted under the folder is
#   unmounted, any loop device still bound to a file in it is unbound, and the folder removed.
# test_setup TOOL...: the same for a script whose first cases need neither root nor loop
#   devices: it skips only without the TOOLs, and sets $kernel_missing to why the kernel is out
#   of reach (empty when it is not); `kernel_cases || finish_here` then ends the script there,
#   saying why, when it is.
source "$(dirname "${BASH_SOURCE[0]}")/testlib.sh"
source "$(dirname "${BASH_SOURCE[0]}")/phrases.sh"

kernel_test_setup() {
  test_setup "$@"
  [ -z "$kernel_missing" ] || skip "$kernel_missing"
}

test_setup() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || skip "$tool is not installed"
  done
  kernel_missing=""
  if [ "$(id -u)" -ne 0 ]; then
    kernel_missing="mounting needs root"
  elif [ ! -c /dev/loop-control ]; then
    kernel_missing="no /dev/loop-control on this machine"
  else
    for tool in unshare losetup findmnt; do
      command -v "$tool" >/dev/null || kernel_missing="$tool is not installed"
    done
  fi
  if [ -z "$kernel_missing" ] && [ -z "${KELVANE_IN_NAMESPACE:-}" ]; then
    KELVANE_IN_NAMESPACE=1 exec unshare -m --propagation private bash "$0"
  fi
  work=$(mktemp -d)
  trap clean_work EXIT
  cd "$work" || exit 1
}

# kernel_cases: whether the kernel's cases can run here; when not, they are left out, saying
# why (under CI, a failure).
kernel_cases() {
  [ -n "$kernel_missing" ] || return 0
  scenario "the cases from here on"
  skip_case "$kernel_missing"
  return 1
}
finish_here() {
  finish
  exit
}

# at_exit COMMAND: run first at exit, whatever happened (a stopped daemon resumed, a loop device
# unbound whose backing file no longer shows under the work folder).
at_exit() { exit_commands+=("$1"); }
exit_commands=()

clean_work() {
  local m d
  for d in "${exit_commands[@]}"; do eval "$d" 2>/dev/null; done
  if [ -z "$kernel_missing" ]; then
    for m in $(findmnt -rn -o TARGET | grep "^$work" | sort -r); do umount -l "$m"; done
    for d in $(losetup -n -O NAME,BACK-FILE | awk -v w="$work/" 'index($2, w) == 1 { print $1 }'); do
      losetup -d "$d"
    done
  fi
  rm -rf "$work"
}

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

# run_hint_command: the command that the last hint of the last run names after "with: ", run
# as written.
run_hint_command() { local command=${err##*with: }; eval "${command%$'\n'}"; }

expect_unbound() { expect_eq "loop devices still bound to $1" "" "$(bound "$1")"; }
source_of() { findmnt -n -o SOURCE --mountpoint "$1"; }

# partition_nodes DEVICE: the nodes of DEVICE's partitions (partx -a adds them to the kernel),
# made where /dev lacks them: a container's /dev gets none of its own. There, a node made for an
# earlier partition of the same name stays, and may carry another device's number: the kernel
# numbers the partitions of loop devices afresh each time. Such a node is made again.
partition_nodes() {
  local name=${1#/dev/} part number node
  for part in /sys/block/"$name"/"$name"p*; do
    [ -e "$part/dev" ] || continue
    number=$(cat "$part/dev") node=/dev/${part##*/}
    if [ -e "$node" ]; then
      [ "$(stat -c '%Hr:%Lr' "$node")" = "$number" ] && continue
      rm -f "$node"
    fi
    mknod "$node" b "${number%:*}" "${number#*:}"
  done
}

# mount_second_partition DEVICE TARGET: the second (root) partition of DEVICE, a loop device over
# a whole image, added to the kernel (partx -a), given its node, and mounted on TARGET, as
# another program would hold the root partition's bytes through it.
mount_second_partition() {
  partx -a "$1" && partition_nodes "$1" && mount "${1}p2" "$2"
}

# paused SPEC ARGS...: kelvane run with ARGS in the background under strace, held at its first
# call of the name SPEC starts with, as SPEC says (getuid:delay_exit=400000: 0.4 s after that
# call returns), its streams in out.txt and err.txt; `resumed` waits for it and sets $status,
# $out and $err. (LeakSanitizer cannot work under a tracer: a sanitizer build is told not to.)
paused() {
  local spec=$1
  shift
  ASAN_OPTIONS=detect_leaks=0 strace -o /dev/null -e trace="${spec%%:*}" -e inject="$spec:when=1" \
    "$KELVANE" "$@" >out.txt 2>err.txt </dev/null &
  paused_run=$!
}
# mounted_soon DIR: waits until something is mounted on DIR, as a run paused after its mount
# has, 10 s at the most.
mounted_soon() {
  local tries=200
  until mountpoint -q "$1" || [ $((tries -= 1)) -eq 0 ]; do sleep 0.05; done
}
resumed() {
  wait "$paused_run"
  status=$?
  out=$(cat out.txt; printf x) out=${out%x}
  err=$(cat err.txt; printf x) err=${err%x}
}

# call_number TRACE NAME PATTERN: how many calls of NAME an strace log (-o, one process) shows up
# to the first whose line matches PATTERN (an awk pattern), that one included: the `when=` of an
# inject that is to hit that call.
call_number() {
  awk -v name="$2(" -v pattern="$3" 'index($0, name) == 1 { n++; if ($0 ~ pattern) { print n; exit } }' "$1"
}
