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

scenario "report agrees with sfdisk"
sfdisk_boot=$(sfdisk --json pi.img | tr -d ' \n' | sed 's/.*"partitions":\[{[^}]*"start":\([0-9]*\),"size":\([0-9]*\).*/\1 \2/')
expect_eq "boot start and size" "Boot: start=$(( ${sfdisk_boot% *} * 512 )) len=$(( ${sfdisk_boot#* } * 512 ))" "${out%%$'\n'*}"

# Where a 32-bit file offset or length would wrap: a boot partition longer than 4 GiB and a
# root partition from past 4 GiB, in a 6 GiB sparse image.
scenario "partitions past 4 GiB"
make_large_pi_image large.img
run -i large.img
expect_run 0 "Boot: start=$((PI_LARGE_BOOT_START * 512)) len=$((PI_LARGE_BOOT_SECTORS * 512))"$'\n'"Root: start=$((PI_LARGE_ROOT_START * 512)) len=$((PI_LARGE_ROOT_SECTORS * 512))"$'\n' ""

scenario "image only: checked, nothing written"
run pi.img
expect_run 0 "" ""

scenario "report by an unprivileged user, from a relative path"
chmod 0755 "$work"
run_as setpriv --reuid=65534 --regid=65534 --clear-groups -- -i ./pi.img
expect_run 0 "$boot"$'\n'"$root"$'\n' ""

scenario "missing image"
run -i nope.img
expect_run 101 "" $'kelvane: Failed to open file: nope.img: No such file or directory (os error 2)\n'

scenario "empty image path"
run -i ""
expect_run 101 "" $'kelvane: Failed to open file: : No such file or directory (os error 2)\n'

scenario "unreadable image as an unprivileged user"
cp pi.img secret.img && chmod 0600 secret.img
run_as setpriv --reuid=65534 --regid=65534 --clear-groups -- -i secret.img
expect_run 101 "" $'kelvane: Failed to open file: secret.img: Permission denied (os error 13)\n'

scenario "a directory as the image"
mkdir dir.img
run -i dir.img
expect_run 101 "" $'kelvane: Parsing partitions failed: Is a directory (os error 21)\n'

scenario "shorter than one sector"
head -c 100 pi.img >short.img
run -i short.img
expect_run 101 "" $'kelvane: Parsing partitions failed: unexpected end of file: failed to fill whole buffer\n'

scenario "no boot signature"
truncate -s 1M zero.img
run -i zero.img
expect_eq "status" 101 "$status"
expect_eq "message" "kelvane: Parsing partitions failed: not found" "${err%%$'\n'*}"
expect_true "hint names the boot signature" grep -q '^hint: .*boot signature' <<<"$err"

scenario "bad status byte"
cp pi.img status.img && printf '\x7f' | dd of=status.img bs=1 seek=$((446 + 32)) conv=notrunc status=none
run -i status.img
expect_run 101 "" $'kelvane: Parsing partitions failed: invalid data: invalid status code in partition 2: 7f\n'

# layout IMAGE HINT_PATTERN: the image is refused by the layout rule with a hint matching the pattern.
layout() {
  run -i "$1"
  expect_eq "status" 101 "$status"
  expect_eq "standard output" "" "$out"
  expect_eq "message" "kelvane: Image file is not a normal raspberry pi image: ()" "${err%%$'\n'*}"
  expect_true "hint matches '$2' in: $err" grep -qi -- "^hint: .*$2" <<<"$err"
}

scenario "boot flag clear"
table noflag.img 8 <<<$'label: dos\nstart=2048, size=4096, type=c\nstart=6144, size=4096, type=83'
layout noflag.img "sfdisk --activate"

scenario "three partitions"
table three.img 8 <<<$'label: dos\nstart=2048, size=2048, type=c, bootable\nstart=4096, size=2048, type=83\nstart=6144, size=2048, type=83'
layout three.img "3 partitions"

scenario "GPT"
table gpt.img 8 <<<$'label: gpt\nstart=2048, size=2048\nstart=4096, size=2048'
layout gpt.img "GPT"

scenario "inspection never writes to the image"
expect_eq "image unchanged" "$before" "$(sha256sum pi.img)"

scenario "report into a full device"
"$KELVANE" -i pi.img >/dev/full 2>err.txt
status=$?
expect_eq "status" 101 "$status"
expect_true "says the write failed: $(cat err.txt)" grep -q '^kelvane: .*No space left on device (os error 28)$' err.txt

scenario "report into a closed pipe"
# The reader closes its end first; only then does kelvane start writing.
rm -f closed
{ while [ ! -e closed ]; do sleep 0.01; done; "$KELVANE" -i pi.img 2>err.txt; echo $? >status.txt; } \
  | { exec 0<&-; touch closed; }
wait
expect_eq "status" 101 "$(cat status.txt)"
expect_true "says the write failed: $(cat err.txt)" grep -q '^kelvane: .*Broken pipe (os error 32)$' err.txt

finish
