#!/usr/bin/env bash
# Paths that the reports echo keep their printable bytes, UTF-8 too, and show their control
# bytes as escapes: a path cannot end a line early, forge one, or send the terminal a control
# sequence, on either stream.
source "$KELVANE_SOURCE_DIR/tests/lib/testlib.sh"

command -v sfdisk >/dev/null || skip "sfdisk (package fdisk) is not installed"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1

# expect_no_raw_controls: the last run wrote no control byte but the line feeds that end lines.
expect_no_raw_controls() {
  expect_eq "control bytes in standard output" "" "$(tr -d '\n' <<<"$out" | tr -d '\040-\176\200-\377' | od -An -c)"
  expect_eq "control bytes in standard error" "" "$(tr -d '\n' <<<"$err" | tr -d '\040-\176\200-\377' | od -An -c)"
}

forged=$'no\x1b[31mpe\nkelvane: forged.img'
scenario "image path with ESC and a newline: one line"
run -i "$forged"
expect_run 101 "" 'kelvane: Failed to open file: no\x1b[31mpe\nkelvane: forged.img: No such file or directory (os error 2)'$'\n'
expect_no_raw_controls

mkdir $'tab\tand\nnewline.img' 'b'$'\xc3\xb6''t.img'
scenario "a hint quoting a path with a tab and a newline"
run -i $'tab\tand\nnewline.img'
expect_run 101 "" "kelvane: Parsing partitions failed: Is a directory (os error 21)"$'\n'"hint: 'tab\\tand\\nnewline.img' is a directory; name the image file in it"$'\n'
expect_no_raw_controls

scenario "a UTF-8 path is kept as it is"
run -i 'b'$'\xc3\xb6''t.img'
expect_run 101 "" "kelvane: Parsing partitions failed: Is a directory (os error 21)"$'\n'"hint: 'b"$'\xc3\xb6'"t.img' is a directory; name the image file in it"$'\n'

# (The command in a hint names a file with a line feed as $'...': a row of the boot flag's
# table in inspect_test.sh.)

scenario "an unexpected argument with a control sequence"
run pi.img $'x\x1b[2J'
expect_eq "status" 2 "$status"
expect_eq "first line" "error: Found argument 'x\\x1b[2J' which wasn't expected, or isn't valid in this context" "${err%%$'\n'*}"
expect_no_raw_controls

# A target that does not exist is refused before anything is bound or mounted.
scenario "a target path cannot forge a result line"
if [ "$(id -u)" -eq 0 ] && [ -r /proc/filesystems ]; then
  make_pi_image pi.img
  target=$'nowhere\nMounted root partition to: \'root\''
  run -b "$target" pi.img
  shown="nowhere\\nMounted root partition to: 'root'"
  expect_run 0 "" "Mounting partition failed"$'\n'"Failed to mount boot partition to: '$shown'"$'\n'"hint: the directory '$shown' does not exist"$'\n'
  expect_no_raw_controls
else
  skip_case "not root, or no /proc/filesystems: kelvane stops before it looks at a target"
fi

finish
