#!/usr/bin/env bash
# Images in a format other than the raw disk: archives and the disk images of virtual machines
# and of Android, each made by its own tool from the sample image. kelvane refuses them with
# the fixed line, names the format on the hint line after it and the command that gives the
# raw disk; that command is run as written and must give back the very image it was made from,
# changing none of the files that were there.
source "$KELVANE_SOURCE_DIR/tests/lib/kernel.sh"  # run_hint_command; nothing here needs root

for tool in zip unzip qemu-img img2simg simg2img 7z cmp; do
  # scripts/test installs them (zip, unzip, qemu-utils, android-sdk-libsparse-utils, p7zip-full).
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is not installed"; exit 1; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
make_pi_image pi.img
mkdir made
parse="kelvane: Parsing partitions failed: not found"

# made_by ROW COMMAND: runs COMMAND (words for sh) in a folder of its own with a copy of
# pi.img, and leaves in the folder ROW what it made, pi.img taken out: the files as a user
# who downloaded them has them, without the image they came from.
made_by() {
  rm -rf made && mkdir made && cp pi.img made/
  (cd made && sh -c "$2") >/dev/null 2>&1 || { fail "making the image: $2"; return 1; }
  rm made/pi.img
  rm -rf "$1" && mv made "$1"
}

# The files under the current folder with their sums, one a line.
sums() { find . -type f -print0 | sort -z | xargs -0 -r sha256sum; }

# What the tools make, and the hint. The hint's command runs in the row's folder and must give
# the file RAW, the same bytes as pi.img.
#   FILE                 MADE BY                                                          RAW                   HINT
format_rows=(
  pi.zip               "zip -q pi.zip pi.img"                                             pi.img                "'pi.zip' is a zip archive, not a disk image: unpack the image in it to 'pi.img' (unzip: package unzip) with: unzip pi.zip pi.img"
  "my dl/pi.zip"       "mkdir 'my dl' && mv pi.img ./-odd[1].img && echo notes >README.txt && zip -q 'my dl/pi.zip' README.txt ./-odd[1].img && rm ./-odd[1].img README.txt && touch pi.img" \
                                                                                          "my dl/-odd[1].img"   "'my dl/pi.zip' is a zip archive, not a disk image: unpack the image in it to 'my dl/-odd[1].img' (unzip: package unzip) with: unzip -d 'my dl' 'my dl/pi.zip' '\\-odd\\[1\\].img'"
  comment.zip          "echo 'an archive comment' | zip -q -z comment.zip pi.img"         pi.img                "'comment.zip' is a zip archive, not a disk image: unpack the image in it to 'pi.img' (unzip: package unzip) with: unzip comment.zip pi.img"
  zip64.zip            "zip -q -fz zip64.zip pi.img"                                      pi.img                "'zip64.zip' is a zip archive, not a disk image: unpack the image in it to 'pi.img' (unzip: package unzip) with: unzip zip64.zip pi.img"
  mac.zip              "mkdir __MACOSX && echo fork >__MACOSX/._pi.img && zip -q mac.zip pi.img __MACOSX/._pi.img && rm -r __MACOSX" \
                                                                                          pi.img                "'mac.zip' is a zip archive, not a disk image: unpack the image in it to 'pi.img' (unzip: package unzip) with: unzip mac.zip pi.img"
  pi.img.7z            "7z a -bd pi.img.7z pi.img"                                       pi.img                "'pi.img.7z' is a 7z archive, not a disk image: unpack the image in it (7z: package p7zip-full) with: 7z x pi.img.7z"
  "in 7z/pi.7z"        "mkdir 'in 7z' && 7z a -bd 'in 7z/pi.7z' pi.img"                  "in 7z/pi.img"        "'in 7z/pi.7z' is a 7z archive, not a disk image: unpack the image in it (7z: package p7zip-full) with: 7z x -o'in 7z' 'in 7z/pi.7z'"
  pi.qcow2             "qemu-img convert -O qcow2 pi.img pi.qcow2"                        pi.img                "'pi.qcow2' is a qcow2 disk image (QEMU's), not a raw disk image: convert it to 'pi.img' (qemu-img: package qemu-utils) with: qemu-img convert -f qcow2 -O raw pi.qcow2 pi.img"
  pi.qcow              "qemu-img convert -O qcow pi.img pi.qcow"                          pi.img                "'pi.qcow' is a qcow disk image (QEMU's first format), not a raw disk image: convert it to 'pi.img' (qemu-img: package qemu-utils) with: qemu-img convert -f qcow -O raw pi.qcow pi.img"
  PI.VHD               "qemu-img convert -O vpc -o subformat=dynamic,force_size=on pi.img PI.VHD" \
                                                                                          PI.img                "'PI.VHD' is a dynamic VHD disk image (Virtual PC, Hyper-V), not a raw disk image: convert it to 'PI.img' (qemu-img: package qemu-utils) with: qemu-img convert -f vpc -O raw PI.VHD PI.img"
  pi.img.vhdx          "qemu-img convert -O vhdx pi.img pi.img.vhdx"                      pi.img                "'pi.img.vhdx' is a VHDX disk image (Hyper-V), not a raw disk image: convert it to 'pi.img' (qemu-img: package qemu-utils) with: qemu-img convert -f vhdx -O raw pi.img.vhdx pi.img"
  pi.vmdk              "qemu-img convert -O vmdk pi.img pi.vmdk"                          pi.img                "'pi.vmdk' is a VMDK disk image (VMware), not a raw disk image: convert it to 'pi.img' (qemu-img: package qemu-utils) with: qemu-img convert -f vmdk -O raw pi.vmdk pi.img"
  stream.vmdk          "qemu-img convert -O vmdk -o subformat=streamOptimized pi.img stream.vmdk" \
                                                                                          stream.img            "'stream.vmdk' is a VMDK disk image (VMware), not a raw disk image: convert it to 'stream.img' (qemu-img: package qemu-utils) with: qemu-img convert -f vmdk -O raw stream.vmdk stream.img"
  flat.vmdk            "qemu-img convert -O vmdk -o subformat=monolithicFlat pi.img flat.vmdk" \
                                                                                          flat.img              "'flat.vmdk' is a VMDK descriptor (VMware's text that names the files holding the disk), not a raw disk image: convert it to 'flat.img' (qemu-img: package qemu-utils) with: qemu-img convert -f vmdk -O raw flat.vmdk flat.img"
  pi.simg              "img2simg pi.img pi.simg"                                          pi.img                "'pi.simg' is an Android sparse image, not a raw disk image: convert it to 'pi.img' (simg2img: package android-sdk-libsparse-utils) with: simg2img pi.simg pi.img"
  # The converters overwrite their output: a name already there is not offered.
  "dl/pi.img.qcow2"    "mkdir dl && qemu-img convert -O qcow2 pi.img dl/pi.img.qcow2 && echo mine >dl/pi.img" \
                                                                                          dl/pi.img.qcow2.raw   "'dl/pi.img.qcow2' is a qcow2 disk image (QEMU's), not a raw disk image: convert it to 'dl/pi.img.qcow2.raw' (qemu-img: package qemu-utils) with: qemu-img convert -f qcow2 -O raw dl/pi.img.qcow2 dl/pi.img.qcow2.raw"
  system.img           "img2simg pi.img system.img"                                       system.img.raw        "'system.img' is an Android sparse image, not a raw disk image: convert it to 'system.img.raw' (simg2img: package android-sdk-libsparse-utils) with: simg2img system.img system.img.raw"
)
for ((i = 0; i < ${#format_rows[@]}; i += 4)); do
  file=${format_rows[i]} raw=${format_rows[i + 2]} hint=${format_rows[i + 3]}
  scenario "$file, made by: ${format_rows[i + 1]}"
  made_by "row$i" "${format_rows[i + 1]}" || continue
  cd "row$i" || exit 1
  before=$(sums)
  run -i "$file"
  expect_run 101 "" "$parse"$'\n'"hint: $hint"$'\n'
  run_hint_command >"$work/command.log" 2>&1
  command_status=$?
  expect_eq "status of the hint's command (output in command.log: $(tail -n 3 "$work/command.log" | tr '\n' ' '))" 0 "$command_status"
  expect_true "'$raw' is the image the file was made from" cmp -s -- "$raw" "$work/pi.img"
  run -i "$raw"
  expect_eq "kelvane -i on what the command gave: status" 0 "$status"
  mv -- "$raw" "$work/raw.out" 2>/dev/null
  expect_eq "the files that were there, after the command" "$before" "$(sums)"
  cd "$work" || exit 1
done

# Archives that hold no one image, and an archive cut short: no command unpacks the image, and
# where the hint names one (the list of the files), it works as written. An archive shorter
# than a sector ends the reading of the table early: the fixed line says so. MEMBERS: the names
# the named command lists, in the archive's order.
short="kelvane: Parsing partitions failed: unexpected end of file: failed to fill whole buffer"
#   FILE          LINE    MADE BY                                                   HINT    MEMBERS
zip_rows=(
  docs.zip      short   "echo notes >README.txt && zip -q docs.zip README.txt"    "'docs.zip' is a zip archive without a .img file (it holds 1 file): see what it holds with: unzip -l docs.zip" \
                                                                                  "README.txt"
  two.zip       parse   "cp pi.img lite.img && cp pi.img full.img && zip -q two.zip lite.img full.img" \
                                                                                  "'two.zip' is a zip archive holding 2 .img files, 'lite.img' and 'full.img', not one disk image: see what it holds, to unpack the one you mean, with: unzip -l two.zip" \
                                                                                  "lite.img full.img"
  cut.zip       parse   "zip -q whole.zip pi.img && head -c 30000 whole.zip >cut.zip && rm whole.zip" \
                                                                                  "'cut.zip' is a zip archive without its end, which lists its files: it is ${phrase_cut_short}; its first file is 'pi.img'" \
                                                                                  ""
)
# listed_names LOG: the names in unzip -l's listing, the lines between its two rules, in order.
listed_names() {
  awk '/^-+ /{ rules++; next } rules == 1 { printf "%s%s", sep, $NF; sep = " " }' "$1"
}
for ((i = 0; i < ${#zip_rows[@]}; i += 5)); do
  file=${zip_rows[i]} line=${zip_rows[i + 1]} hint=${zip_rows[i + 3]} members=${zip_rows[i + 4]}
  scenario "$file, made by: ${zip_rows[i + 2]}"
  made_by "zip$i" "${zip_rows[i + 2]}" || continue
  cd "zip$i" || exit 1
  run -i "$file"
  expect_run 101 "" "${!line}"$'\n'"hint: $hint"$'\n'
  if [[ $hint == *" with: "* ]]; then
    run_hint_command >"$work/command.log" 2>&1
    command_status=$?
    expect_eq "status of the hint's command" 0 "$command_status"
    expect_eq "the files the list names" "$members" "$(listed_names "$work/command.log")"
  fi
  cd "$work" || exit 1
done

# A fixed VHD is the raw disk with a 512-byte footer after it: taken as it is.
scenario "a fixed VHD is read as the raw disk it holds"
qemu-img convert -O vpc -o subformat=fixed,force_size=on pi.img fixed.vhd
run -i fixed.vhd
expect_run 0 "Boot: start=$((PI_BOOT_START * 512)) len=$((PI_BOOT_SECTORS * 512))"$'\n'"Root: start=$((PI_ROOT_START * 512)) len=$((PI_ROOT_SECTORS * 512))"$'\n' ""

finish
