#!/usr/bin/env bash
# A cross-built binary, run under its emulator, must print the same bytes and end with the same
# status as the native one on the same images: a Pi image, one with partitions past 4 GiB, a GPT
# with a full 128-entry array (whose CRC the arm64 build checks with its CRC32 instructions)
# and that GPT with one byte of its array broken.
source "$KELVANE_SOURCE_DIR/tests/lib/testlib.sh"

[ -n "${KELVANE_REFERENCE:-}" ] ||
  skip "no native kelvane to compare with: configure with -DKELVANE_REFERENCE_BINARY=\$PWD/build/kelvane"
[ -x "$KELVANE_REFERENCE" ] || skip "the native kelvane $KELVANE_REFERENCE is not built"
command -v sfdisk >/dev/null || skip "sfdisk (package fdisk) is not installed"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1

make_pi_image pi.img
make_large_pi_image large.img
make_full_gpt_image gpt128.img
# The first entry's type GUID: sector 2, the array's first byte.
cp gpt128.img gpt128-broken.img
printf '\x01' | dd of=gpt128-broken.img bs=1 seek=1024 conv=notrunc status=none

# same ARGS...: both binaries with ARGS; the native run's results are the expected ones.
same() {
  KELVANE=$KELVANE_REFERENCE run "$@"
  local native_status=$status native_out=$out native_err=$err
  run "$@"
  expect_run "$native_status" "$native_out" "$native_err"
}

for image in pi.img large.img gpt128.img gpt128-broken.img; do
  scenario "--info $image"
  same --info "$image"
done

# What both printed is what the images hold (a fault both builds share shows here).
scenario "partitions past 4 GiB"
run --info large.img
expect_run 0 "Boot: start=$((PI_LARGE_BOOT_START * 512)) len=$((PI_LARGE_BOOT_SECTORS * 512))"$'\n'"Root: start=$((PI_LARGE_ROOT_START * 512)) len=$((PI_LARGE_ROOT_SECTORS * 512))"$'\n' ""
scenario "full GPT: read, then refused by the layout rule"
run --info gpt128.img
expect_true "hint counts 128 partitions: $err" grep -q '^hint: found 128 partitions' <<<"$err"
scenario "GPT with a broken array: its CRC disagrees"
run --info gpt128-broken.img
expect_eq "message" "kelvane: Parsing partitions failed: invalid data: table crc invalid" "${err%%$'\n'*}"

finish
