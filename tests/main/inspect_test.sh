#!/usr/bin/env bash
# The inspection job of the binary: the partition report, the fatal stops and their statuses,
# and that inspecting never writes to the image.
source "$KELVANE_SOURCE_DIR/tests/lib/testlib.sh"

command -v sfdisk >/dev/null || skip "sfdisk (package fdisk) is not installed"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1

# table IMAGE SIZE_MIB: writes an MBR (or GPT) table from standard input into a new sparse file.
table() {
  truncate -s "$2M" "$1"
  sfdisk --quiet --no-reread --no-tell-kernel "$1" >/dev/null
}

make_pi_image pi.img
before=$(sha256sum pi.img)
boot="Boot: start=$((PI_BOOT_START * 512)) len=$((PI_BOOT_SECTORS * 512))"
root="Root: start=$((PI_ROOT_START * 512)) len=$((PI_ROOT_SECTORS * 512))"

scenario "report"
run --info pi.img
expect_run 0 "$boot"$'\n'"$root"$'\n' ""

# Partitions that sfdisk places itself, not at numbers this test gives it: kelvane's report
# must say where sfdisk's own reading of the table finds them.
scenario "report agrees with sfdisk"
printf '%s\n' "label: dos" "size=5MiB, type=c, bootable" "type=83" | table placed.img 12
run -i placed.img
read -r boot_at boot_sectors root_at root_sectors < <(sfdisk --json placed.img | tr -d ' \n' |
  sed 's/.*"partitions":\[{[^}]*"start":\([0-9]*\),"size":\([0-9]*\)[^}]*},{[^}]*"start":\([0-9]*\),"size":\([0-9]*\).*/\1 \2 \3 \4/')
if [[ "${boot_at:-} ${boot_sectors:-} ${root_at:-} ${root_sectors:-}" =~ ^([0-9]+ ){3}[0-9]+$ ]]; then
  expect_run 0 "Boot: start=$((boot_at * 512)) len=$((boot_sectors * 512))"$'\n'"Root: start=$((root_at * 512)) len=$((root_sectors * 512))"$'\n' ""
else
  fail "sfdisk --json reads no two partitions in placed.img"
fi

# Where a 32-bit file offset or length would wrap: a boot partition longer than 4 GiB and a
# root partition from past 4 GiB, in a 6 GiB sparse image.
scenario "partitions past 4 GiB"
make_large_pi_image large.img
run -i large.img
expect_run 0 "Boot: start=$((PI_LARGE_BOOT_START * 512)) len=$((PI_LARGE_BOOT_SECTORS * 512))"$'\n'"Root: start=$((PI_LARGE_ROOT_START * 512)) len=$((PI_LARGE_ROOT_SECTORS * 512))"$'\n' ""

scenario "image only: checked, nothing written"
run pi.img
expect_run 0 "" ""

# Another user, through setpriv: only root may change to one.
not_root_reason="not root: setpriv can run kelvane as another user only for root"
scenario "report by an unprivileged user, from a relative path"
if [ "$(id -u)" -eq 0 ]; then
  chmod 0755 "$work"
  run_as setpriv --reuid=65534 --regid=65534 --clear-groups -- -i ./pi.img
  expect_run 0 "$boot"$'\n'"$root"$'\n' ""
else
  skip_case "$not_root_reason"
fi

scenario "missing image"
run -i nope.img
expect_run 101 "" $'kelvane: Failed to open file: nope.img: No such file or directory (os error 2)\n'

scenario "empty image path"
run -i ""
expect_run 101 "" $'kelvane: Failed to open file: : No such file or directory (os error 2)\n'

scenario "unreadable image as an unprivileged user"
if [ "$(id -u)" -eq 0 ]; then
  cp pi.img secret.img && chmod 0600 secret.img
  run_as setpriv --reuid=65534 --regid=65534 --clear-groups -- -i secret.img
  expect_run 101 "" $'kelvane: Failed to open file: secret.img: Permission denied (os error 13)\n'
else
  skip_case "$not_root_reason"
fi

scenario "bad status byte"
cp pi.img status.img && printf '\x7f' | dd of=status.img bs=1 seek=$((446 + 32)) conv=notrunc status=none
run -i status.img
expect_run 101 "" $'kelvane: Parsing partitions failed: invalid data: invalid status code in partition 2: 7f\n'

# Refusals with their reasons. hint_case NAME FIRST_LINE HINT ARGS...: kelvane ARGS fails with
# status 101, the fixed line FIRST_LINE and then exactly the line "hint: HINT". A hint that
# names a command ("... with: COMMAND") is then put to the test: the command runs on a copy of
# the image, in a folder of its own, and the image must pass afterwards.
hint_case() {
  local name=$1 line=$2 hint=$3
  shift 3
  scenario "$name"
  run_as timeout 10 -- "$@"
  expect_run 101 "" "kelvane: $line"$'\n'"hint: $hint"$'\n'
  case $hint in
    *" with: "*)
      local command=${hint##*with: } image=${!#} fix
      # An unpacked image has a name of its own.
      [[ $hint == *"unpack it to '"* ]] && { image=${hint#*unpack it to \'}; image=${image%%\'*}; }
      fix=$(mktemp -d)
      cp -- "${!#}" "$fix/"
      # A word $'...' (a name with a control byte) is bash's, as it is zsh's and ksh's, not sh's.
      local shell=sh
      [[ $command == *"\$'"* ]] && shell=bash
      (cd "$fix" && "$shell" -c "$command" >/dev/null 2>&1)
      expect_eq "status 0 after: $command" 0 "$(cd "$fix" && "$KELVANE" -- "${image##*/}" >/dev/null 2>&1; echo $?)"
      rm -rf "$fix"
      ;;
  esac
}
not_pi="Image file is not a normal raspberry pi image: ()"
parse="Parsing partitions failed"

mkdir dir.img
hint_case "a directory" "$parse: Is a directory (os error 21)" \
  "'dir.img' is a directory; name the image file in it" -i dir.img
mkfifo fifo.img
hint_case "a FIFO without a writer: no waiting" "$parse: invalid data: not a file or a block device" \
  "'fifo.img' is a pipe; an image must be a file or a block device, which can be read at any offset: save it to a file first" -i fifo.img
hint_case "a character device" "$parse: invalid data: not a file or a block device" \
  "'/dev/null' is a character device; an image must be a file or a block device, which can be read at any offset: save it to a file first" -i /dev/null
# perl-base, which holds Socket, is essential to Debian: on every machine, bare ones too.
if perl -MSocket -e 'socket(S, AF_UNIX, SOCK_STREAM, 0) && bind(S, pack_sockaddr_un("socket.img")) or die "$!\n"'; then
  hint_case "a Unix socket" "$parse: invalid data: not a file or a block device" \
    "'socket.img' is a socket; an image must be a file or a block device, which can be read at any offset: save it to a file first" -i socket.img
else
  fail "perl cannot make a Unix socket here"
fi
head -c 300 pi.img >short.img
hint_case "shorter than one sector" "$parse: unexpected end of file: failed to fill whole buffer" \
  "'short.img' has only 300 bytes, less than one 512-byte sector: it cannot be a disk image" -i short.img
truncate -s 1M zero.img
hint_case "no boot signature" "$parse: not found" \
  "sector 0 of the image has no MBR boot signature (bytes 55 aa at offset 510)" -i zero.img

for tool in "xz .xz" "gzip .gz" "bzip2 .bz2" "zstd .zst"; do
  set -- $tool
  command -v "$1" >/dev/null || { fail "$1 is not installed"; continue; }
  "$1" -q -c pi.img >"pi.img$2"
  unpack="$1 -dk"
  [ "$1" = zstd ] && unpack="zstd -d"
  hint_case "compressed with $1" "$parse: not found" \
    "'pi.img$2' is compressed with $1: unpack it to 'pi.img' with: $unpack pi.img$2" -i "pi.img$2"
  # The unpacker takes the suffix off the file's name, and refuses a name that leaves none or
  # leaves "." or "..".
  for only in "$2" "./$2" ".$2" "..$2"; do
    cp "pi.img$2" "$only"
    hint_case "compressed with $1, named $only" "$parse: not found" \
      "'$only' is compressed with $1; unpack it first ($unpack wants a name ending in $2, with a file name before it)" -i "$only"
  done
done
# A small image packs into less than a sector: the reading ends early, the hint is the same.
printf '%s\n' "label: dos" "start=64, size=512, type=c, bootable" "start=576, size=1024, type=83" |
  table tiny.img 1
xz -q -k tiny.img
expect_true "tiny.img.xz is shorter than a sector" test "$(stat -c %s tiny.img.xz)" -lt 512
rm tiny.img
hint_case "compressed into less than a sector" "$parse: unexpected end of file: failed to fill whole buffer" \
  "'tiny.img.xz' is compressed with xz: unpack it to 'tiny.img' with: xz -dk tiny.img.xz" -i tiny.img.xz
cp pi.img.xz packed.img
hint_case "compressed, with a name the unpacker does not take" "$parse: not found" \
  "'packed.img' is compressed with xz; unpack it first (xz -dk wants a name ending in .xz)" -i packed.img

truncate -s 8M bare-ext4.img && mkfs.ext4 -q -F bare-ext4.img
hint_case "one bare ext4 file system" "$parse: not found" \
  "'bare-ext4.img' holds an ext2/ext3/ext4 file system on its own, not a disk image with a partition table (a copy of one partition?)" \
  -i bare-ext4.img
if command -v mkfs.vfat >/dev/null; then
  truncate -s 40M bare-fat.img && mkfs.vfat -F 32 bare-fat.img >/dev/null
  run -i bare-fat.img
  expect_eq "bare FAT: status" 101 "$status"
  expect_eq "bare FAT: hint" "hint: 'bare-fat.img' holds a FAT file system on its own, not a disk image with a partition table (a copy of one partition?)" \
    "$(sed -n 2p <<<"$err")"
else
  fail "mkfs.vfat (dosfstools) is not installed"
fi

# The layout rule. The commands in the hints name the partition by its number and the image
# as one shell word.
pi_table() {  # pi_table IMAGE LINES...: a 16 MiB image with the given sfdisk lines
  local image=$1
  shift
  printf '%s\n' "label: dos" "$@" | table "$image" 16
}
flag_byte="one byte in each partition's entry of the MBR that the Pi's firmware ignores (sfdisk changes those bytes and nothing else)"
# The boot flag clear, the boot partition in slot SLOT of the table of image NAME: the hint's
# command names the partition by its number and the image as the one shell word WORD. A name
# that starts with - comes after --.
#   NAME              SLOT  WORD                  CASE
boot_flag_rows=(
  noflag.img        1     noflag.img            "boot flag clear"
  slot2.img         2     slot2.img             "boot flag clear, boot partition in slot 2"
  "my image.img"    1     "'my image.img'"      "boot flag clear, a path with a space"
  -odd.img          1     ./-odd.img            "boot flag clear, a path that starts with -"
  $'no\nflag.img'   1     "\$'no\\nflag.img'"   "boot flag clear, a path with a line feed: a word bash takes as it is"
)
for ((i = 0; i < ${#boot_flag_rows[@]}; i += 4)); do
  name=${boot_flag_rows[i]} slot=${boot_flag_rows[i + 1]} word=${boot_flag_rows[i + 2]}
  if [ "$slot" -eq 1 ]; then
    pi_table "./$name" "start=2048, size=8192, type=c" "start=10240, size=8192, type=83"
  else
    pi_table "./$name" "$name$slot : start=2048, size=8192, type=c" "$name$((slot + 1)) : start=10240, size=8192, type=83"
  fi
  arguments=(-i "$name")
  [[ $name == -* ]] && arguments=(-i -- "$name")
  hint_case "${boot_flag_rows[i + 3]}" "$not_pi" \
    "the first partition is not marked bootable; images are often made without the boot flag, $flag_byte: set it with: sfdisk --activate $word $slot" \
    "${arguments[@]}"
done
pi_table linuxfirst.img "start=2048, size=8192, type=83" "start=10240, size=8192, type=c"
hint_case "Linux entry before the FAT entry, on the disk too: no command can mend it" "$not_pi" \
  "the partitions are in the wrong order: the first in the table is the Linux one (type 0x83), the second the FAT one (type 0x0c); the boot partition must come first, and it lies after the root partition on the disk too" -i linuxfirst.img
pi_table swapped.img "start=10240, size=8192, type=83" "start=2048, size=8192, type=c, bootable"
hint_case "Linux entry before the FAT entry, which lies first on the disk" "$not_pi" \
  "the partitions are in the wrong order: the first in the table is the Linux one (type 0x83), the second the FAT one (type 0x0c); the boot partition must come first; it lies first on the disk: put the table in the disk's order with: sfdisk --reorder swapped.img" -i swapped.img
pi_table swapped2.img "start=10240, size=8192, type=83, bootable" "start=2048, size=8192, type=c"
hint_case "the same, with the boot flag on the Linux entry" "$not_pi" \
  "the partitions are in the wrong order: the first in the table is the Linux one (type 0x83), the second the FAT one (type 0x0c); the boot partition must come first; it lies first on the disk: put the table in the disk's order with: sfdisk --reorder swapped2.img && sfdisk --activate swapped2.img 1" -i swapped2.img
pi_table bothflags.img "start=2048, size=8192, type=c, bootable" "start=10240, size=8192, type=83, bootable"
hint_case "the root partition marked bootable" "$not_pi" \
  "the second partition is marked bootable, expected it not to be; only the boot partition may carry the boot flag, $flag_byte: move it with: sfdisk --activate bothflags.img 1" \
  -i bothflags.img
# The other FAT types (FAT32 CHS, FAT16 LBA, FAT16, FAT16 under 32 MiB), the boot flag set.
for type in b e 6 4; do
  pi_table "fat$type.img" "start=2048, size=8192, type=$type, bootable" "start=10240, size=8192, type=83"
  hint_case "boot partition of type 0x0$type" "$not_pi" \
    "the first partition has type 0x0$type, expected 0x0c (FAT32 with LBA addressing); it is FAT all the same: give it the FAT32 LBA type with: sfdisk --part-type fat$type.img 1 c" \
    -i "fat$type.img"
done
pi_table twofaults.img "start=2048, size=8192, type=e" "start=10240, size=8192, type=83"
hint_case "flag clear and type 0x0e: no one command mends both" "$not_pi" \
  "the first partition is not marked bootable" -i twofaults.img
pi_table three.img "start=2048, size=2048, type=c, bootable" "start=4096, size=2048, type=83" "start=6144, size=2048, type=83"
hint_case "three partitions" "$not_pi" "found 3 partitions, expected 2" -i three.img
# x86 boot code in front of the table starts with a jump too, as a FAT boot sector does; the
# FAT type texts (at 0x52 for FAT32, 0x36 for FAT12/16) are not there, so the table counts.
cp three.img bootcode.img
{ printf '\xeb\x58\x90'; head -c 87 /dev/zero | tr '\0' '\220'; } | dd of=bootcode.img conv=notrunc status=none
printf 'LOADER  ' | dd of=bootcode.img bs=1 seek=$((0x52)) conv=notrunc status=none
printf 'BOOT' | dd of=bootcode.img bs=1 seek=$((0x36)) conv=notrunc status=none
hint_case "three partitions behind x86 boot code" "$not_pi" "found 3 partitions, expected 2" -i bootcode.img
printf '%s\n' "label: gpt" "start=2048, size=2048" "start=4096, size=2048" | table gpt.img 8
hint_case "GPT" "$not_pi" "the table is a GPT, expected an MBR table" -i gpt.img

scenario "the boot flag's command changes one byte, the flag"
cp noflag.img flagged.img
sfdisk --activate flagged.img 1 >/dev/null 2>&1
expect_eq "bytes changed (position, before, after)" "447 0 200" "$(cmp -l noflag.img flagged.img | tr -s ' ' | sed 's/^ //')"

# (Under an emulator strace would see the emulator's calls; a sanitizer build's leak check
# cannot work under a tracer.)
if [ -z "${KELVANE_EMULATOR:-}" ] && command -v strace >/dev/null; then
  scenario "a FIFO or a character device is never opened"
  for path in fifo.img /dev/null; do
    ASAN_OPTIONS=detect_leaks=0 strace -f -qq -e trace=open,openat -o trace.txt "$KELVANE" -i "$path" >/dev/null 2>&1
    expect_eq "opens of $path" "" "$(grep -F "\"$path\"" trace.txt)"
  done
fi

scenario "inspection never writes to the image"
expect_eq "image unchanged" "$before" "$(sha256sum pi.img)"

# The report where it cannot be written. report_into WHERE: runs kelvane -i pi.img with its
# standard output at WHERE and its standard error in err.txt; sets $status.
#   full         /dev/full
#   closed-pipe  a pipe whose reader closed its end before kelvane starts writing
#   closed       closed
#   closed-both  closed, and standard error closed too
report_into() {
  rm -f err.txt
  case $1 in
    full) "$KELVANE" -i pi.img >/dev/full 2>err.txt; status=$? ;;
    closed-pipe)
      rm -f closed
      { while [ ! -e closed ]; do sleep 0.01; done; "$KELVANE" -i pi.img 2>err.txt; echo $? >status.txt; } \
        | { exec 0<&-; touch closed; }
      wait
      status=$(cat status.txt)
      ;;
    closed) "$KELVANE" -i pi.img >&- 2>err.txt; status=$? ;;
    closed-both) "$KELVANE" -i pi.img >&- 2>&-; status=$? ;;
  esac
}
# A stream the caller closed is held on a read-only /dev/null, so that the image never takes
# its number and a line written to it still fails. Each case ends with status 101 and says
# which write failed, where standard error is open.
#   WHERE        CASE                                                       STANDARD ERROR
stream_rows=(
  full         "report into a full device"                                "kelvane: Writing to standard output failed: No space left on device (os error 28)"
  closed-pipe  "report into a closed pipe"                                "kelvane: Writing to standard output failed: Broken pipe (os error 32)"
  closed       "report with standard output closed"                       "kelvane: Writing to standard output failed: Bad file descriptor (os error 9)"$'\n'"hint: standard output is closed or open only for reading: the line has nowhere to go"
  closed-both  "report with standard output and standard error closed"    "(closed)"
)
for ((i = 0; i < ${#stream_rows[@]}; i += 3)); do
  scenario "${stream_rows[i + 1]}"
  report_into "${stream_rows[i]}"
  expect_eq "status" 101 "$status"
  [ "${stream_rows[i + 2]}" = "(closed)" ] || expect_eq "says which write failed" "${stream_rows[i + 2]}" "$(cat err.txt)"
done

scenario "nothing to write, standard streams closed"
"$KELVANE" pi.img <&- >&- 2>&-
expect_eq "status" 0 "$?"
expect_eq "image unchanged" "$before" "$(sha256sum pi.img)"

finish
