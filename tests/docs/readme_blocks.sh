#!/usr/bin/env bash
# Runs the README's command blocks as a user is told to run them: as root, each block as
# written, in a scratch clone of the source tree (one per section, its blocks in order, as a
# reader goes through it). It stops at the first command that fails and names the block and
# the README line.
#
# Which blocks: the line before a block (blank lines aside) is an HTML comment, which the
# rendered README does not show (Markdown lets the block follow it with or without a blank line):
#   <!-- run -->                  run the block
#   <!-- run, given WHAT... -->   run it with WHAT made first (below)
#   <!-- skip: REASON -->         a block that cannot run here (on the Pi itself), and why
# The sections that carry no such comments have their blocks listed below, by first line.
# Every other block is an example (a `$ ` prompt and what follows it) or a program's output,
# and is not run.
#
# What a block may be given, made in its folder before it runs, as the README says the user
# has it:
#   pi.img               a Raspberry Pi image: the sample image of scripts/lib/images.sh
#   wpa_supplicant.conf  a file to copy into the image
#   /mnt/root            an empty directory
#   kelvane              kelvane on PATH: the build named by the first argument
#
# Everything runs in a private mount namespace, with a tmpfs on /mnt and on /usr/local: what
# the blocks mount, and what they install from source, goes with it. `apt install` asks
# before it installs anything; the user answers yes, and here apt's Assume-Yes does (set in a
# copy of /etc/apt/apt.conf.d mounted over the real one, in the namespace only). For root,
# sudo only runs the command; where sudo is not installed, a stand-in that does that is on
# PATH. Packages the blocks install stay, as they would for the user, except kelvane's own,
# which is removed at the end (its block is skipped where kelvane's package was installed
# before). Needs root; skips (status 77) otherwise.
#
#   bash tests/docs/readme_blocks.sh build/kelvane
#   KELVANE_README_BLOCKS='On a Raspberry Pi' bash tests/docs/readme_blocks.sh   # by name, grep -E
set -euo pipefail
src=$(cd "$(dirname "$0")/../.." && pwd -P)
readme=$src/README.md
kelvane=${1:-}
if [ -n "$kelvane" ]; then
  [ -x "$kelvane" ] || { echo "readme_blocks: $kelvane is not an executable" >&2; exit 2; }
  kelvane=$(cd "$(dirname "$kelvane")" && pwd -P)/$(basename "$kelvane")
fi

# Blocks of the sections without comments: first line, tab, what the comment would say.
listed=(
  $'scripts/demo    # builds kelvane, makes a sample image and runs it on that image\tskip: its scripts/test is the full run, which this check is part of'
  $'kelvane pi.img\trun, given kelvane pi.img'
  $'kelvane -r /mnt/root pi.img || exit 1\trun, given kelvane pi.img wpa_supplicant.conf /mnt/root'
  $'report=$(kelvane --info pi.img) || exit 1\trun, given kelvane pi.img'
)
known_givens=" pi.img wpa_supplicant.conf /mnt/root kelvane "

[ "$(id -u)" -eq 0 ] || { echo "SKIP: the README's blocks are run as root"; exit 77; }

# blocks: one line per block of the README, its fields apart by the byte 0x1f (a tab, being
# white space to read, would merge empty fields): start and end line, section, number in the
# section, comment before it (or empty), first line. A comment that no block follows is a
# line "orphan LINE COMMENT".
blocks() {
  awk '
    function blank(s) { return s ~ /^[ \t]*$/ }
    function emit() { printf "%d\037%d\037%s\037%d\037%s\037%s\n", start, end, section, number, mark, first; inblock = 0 }
    {
      if (inblock) {
        if (substr($0, 1, 4) == "    ") { end = NR; prev_blank = 0; next }
        if (blank($0)) { prev_blank = 1; next }
        emit()
      }
      if (/^## /) { section = substr($0, 4); number = 0 }
      if (substr($0, 1, 4) == "    " && !blank($0) && (prev_blank || (pending != "" && pending_line == NR - 1))) {
        inblock = 1; start = NR; end = NR; number++; first = substr($0, 5)
        mark = pending; pending = ""; prev_blank = 0; next
      }
      if (/^<!-- .* -->$/) {
        if (pending != "") printf "orphan\037%d\037%s\n", pending_line, pending
        pending = $0; pending_line = NR
      } else if (!blank($0) && pending != "") {
        printf "orphan\037%d\037%s\n", pending_line, pending; pending = ""
      }
      prev_blank = blank($0)
    }
    END { if (inblock) emit(); if (pending != "") printf "orphan\037%d\037%s\n", pending_line, pending }
  ' "$readme"
}

# The plan: every block that is run or skipped, with its mark; checked before anything runs.
plan=()
problems=()
declare -A listed_found=()
while IFS=$'\037' read -r start end section number comment first; do
  if [ "$start" = orphan ]; then
    problems+=("README.md:$end: $section is followed by no block")
    continue
  fi
  mark=""
  if [ -n "$comment" ]; then
    mark=${comment#<!-- }
    mark=${mark% -->}
  fi
  for entry in "${listed[@]}"; do
    if [ "${entry%%$'\t'*}" = "$first" ]; then
      [ -z "$mark" ] || problems+=("README.md:$start: marked in the README and listed here: $first")
      mark=${entry#*$'\t'}
      listed_found[$first]=1
    fi
  done
  [ -n "$mark" ] || continue
  case $mark in
    run | "run, given "* | "skip: "?*) ;;
    *) problems+=("README.md:$start: unknown mark '$mark' (run, 'run, given ...', 'skip: why')") ;;
  esac
  if [[ $mark == "run, given "* ]]; then
    for given in ${mark#run, given }; do
      [[ $known_givens == *" $given "* ]] || problems+=("README.md:$start: nothing known to give: $given")
    done
  fi
  plan+=("$start"$'\037'"$end"$'\037'"$section #$number"$'\037'"$mark")
done < <(blocks)
for entry in "${listed[@]}"; do
  [ -n "${listed_found[${entry%%$'\t'*}]:-}" ] ||
    problems+=("no block of README.md starts with the listed line: ${entry%%$'\t'*}")
done

# A block that runs the tests (ctest) must have had the reader install every tool they run
# (scripts/lib/packages.txt's tools), in it or in a block before it in its section: on a bare
# system, a test whose tool is missing would otherwise skip, and the reader learn nothing.
source "$src/scripts/lib/packages.sh"
# installed_by START END: the packages the apt install lines of README lines START to END name.
installed_by() {
  sed -n "$1,$2p" "$readme" | sed -e ':a' -e '/\\$/N; s/\\\n//; ta' |
    awk '{ for (i = 1; i < NF; i++) if (($i == "apt" || $i == "apt-get") && $(i + 1) == "install") {
             for (j = i + 2; j <= NF; j++) { if ($j ~ /^[;&|]/) break; if ($j !~ /^-/) print $j }
           } }'
}
declare -A installed_in=()
for entry in "${plan[@]}"; do
  IFS=$'\037' read -r start end name mark <<<"$entry"
  [[ $mark == run* ]] || continue
  section=${name% #*}
  installed_in[$section]+=" $(installed_by "$start" "$end" | tr '\n' ' ')"
  sed -n "${start},${end}p" "$readme" | grep -qE '(^|[;&| ])ctest( |$)' || continue
  missing=()
  for package in $(packages_for tools); do
    [[ " ${installed_in[$section]} " == *" $package "* ]] || missing+=("$package")
  done
  [ ${#missing[@]} -eq 0 ] ||
    problems+=("README.md:$start: runs the tests, but the reader was told to install none of: ${missing[*]}")
done
if [ ${#problems[@]} -gt 0 ]; then
  printf 'FAIL: %s\n' "${problems[@]}" >&2
  exit 1
fi

# Into the private mount namespace (once).
if [ -z "${KELVANE_README_NAMESPACE:-}" ]; then
  exec env KELVANE_README_NAMESPACE=1 unshare -m --propagation private bash "$0" "$@"
fi
unset KELVANE_README_NAMESPACE

source "$src/scripts/lib/images.sh"
scratch=$(mktemp -d)
package_before=$(dpkg-query -W -f='${Status}' kelvane 2>/dev/null || true)
cleanup() {
  local status=$?
  if [ "$package_before" != "install ok installed" ] &&
    dpkg-query -W -f='${Status}' kelvane 2>/dev/null | grep -q 'install ok installed'; then
    echo "== removing the kelvane package that a block installed"
    apt-get purge -y -qq kelvane </dev/null >/dev/null
  fi
  rm -rf "$scratch"
  exit "$status"
}
trap cleanup EXIT

mount -t tmpfs -o mode=0755 readme-mnt /mnt
mount -t tmpfs -o mode=0755 readme-usr-local /usr/local
cp -a /etc/apt/apt.conf.d "$scratch/apt.conf.d"
echo 'APT::Get::Assume-Yes "true";' >"$scratch/apt.conf.d/99kelvane-readme-blocks"
mount --bind "$scratch/apt.conf.d" /etc/apt/apt.conf.d
mkdir -p "$scratch/bin" "$scratch/given-bin" "$scratch/logs"
if ! command -v sudo >/dev/null; then
  printf '#!/bin/sh\nexec "$@"\n' >"$scratch/bin/sudo"
  chmod 0755 "$scratch/bin/sudo"
fi
[ -z "$kelvane" ] || ln -s "$kelvane" "$scratch/given-bin/kelvane"

# copy_tree DEST: the source tree as a fresh clone has it, with the history (the package's
# dates are the last commit's), and with the files as they are here, changes not committed
# yet included. Without git, as a tarball has it: everything but what builds write.
copy_tree() {
  if [ -e "$src/.git" ] && git -C "$src" rev-parse --show-toplevel >/dev/null 2>&1; then
    git clone -q --shared --no-checkout "$src" "$1"
    git -C "$1" reset -q "$(git -C "$src" rev-parse HEAD)"
    git -C "$src" ls-files -z --cached --others --exclude-standard |
      while IFS= read -r -d '' file; do if [ -e "$src/$file" ]; then printf '%s\0' "$file"; fi; done |
      tar -C "$src" --null -T - -cf - | tar -C "$1" -xf -
  else
    mkdir -p "$1"
    tar -C "$src" --exclude=./.git --exclude='./build*' --exclude=./fuzz-out -cf - . | tar -C "$1" -xf -
  fi
}

# give DIR WHAT: makes WHAT for a block that runs in DIR.
give() {
  case $2 in
    pi.img)
      need_packages fdisk e2fsprogs
      make_pi_image "$1/pi.img"
      ;;
    wpa_supplicant.conf) printf 'network={\n\tssid="example"\n\tpsk="example password"\n}\n' >"$1/$2" ;;
    /mnt/root) mkdir -p /mnt/root ;;
    kelvane)
      [ -n "$kelvane" ] || { echo "a block is given kelvane: name the build as the first argument" >&2; return 1; }
      ;;
  esac
}

ran=0 skipped=0
declare -A copies=()
for entry in "${plan[@]}"; do
  IFS=$'\037' read -r start end name mark <<<"$entry"
  if [ -n "${KELVANE_README_BLOCKS:-}" ] && ! grep -Eq -- "$KELVANE_README_BLOCKS" <<<"$name"; then
    continue
  fi
  if [[ $mark == "skip: "* ]]; then
    echo "skip README.md:$start ($name): ${mark#skip: }"
    skipped=$((skipped + 1))
    continue
  fi
  if [ "$package_before" = "install ok installed" ] &&
    sed -n "${start},${end}p" "$readme" | grep -q 'apt install \./.*kelvane_'; then
    echo "skip README.md:$start ($name): kelvane's package is installed here, and this block would replace it"
    skipped=$((skipped + 1))
    continue
  fi
  section=${name% #*}
  dir=${copies[$section]:-}
  if [ -z "$dir" ]; then
    dir=$scratch/tree-$(( ${#copies[@]} + 1 ))
    copy_tree "$dir"
    copies[$section]=$dir
  fi
  path=$scratch/bin:$PATH
  givens=""
  if [[ $mark == "run, given "* ]]; then
    givens=${mark#run, given }
    for given in $givens; do give "$dir" "$given"; done
    [[ " $givens " != *" kelvane "* ]] || path=$scratch/given-bin:$path
  fi

  # The block at its own line numbers: line 1 sets the shell up (stop at the first failure,
  # note the line of each command), the lines up to the block stay empty.
  script=$scratch/block-$start.sh
  failure=$scratch/failure-$start
  log=$scratch/logs/block-$start.log
  {
    printf 'set -eo pipefail; trap %q DEBUG; trap %q EXIT' \
      "[ \"\$LINENO\" -lt $start ] || readme_line=\$LINENO" \
      "readme_status=\$?; [ \$readme_status -eq 0 ] || echo \"\${readme_line:-$start} \$readme_status\" >$(printf %q "$failure")"
    for ((i = 1; i < start; i++)); do echo; done
    sed -n "${start},${end}p" "$readme" | sed 's/^    //'
  } >"$script"
  echo "== README.md:$start ($name)${givens:+, given $givens}"
  began=$SECONDS
  # In the reader's environment, which is not CI's: a test the block runs that cannot run there
  # skips, saying why, as it would for the reader (the check of the plan above asks that the
  # section installs every tool the tests run).
  if (cd "$dir" && PATH=$path env -u CI bash "$script") </dev/null >"$log" 2>&1; then
    echo "   ok, $((SECONDS - began)) s"
    ran=$((ran + 1))
    continue
  fi
  read -r line status <"$failure" || { line=$start status=?; }
  kept=${TMPDIR:-/tmp}/kelvane-readme-block-$start.log
  cp "$log" "$kept"
  tail -n 40 "$log" | sed 's/^/   | /' >&2
  echo "   (the block's whole output: $kept)" >&2
  echo "FAIL README.md:$line ($name, line $((line - start + 1)) of the block): status $status:" \
    "$(sed -n "${line}p" "$readme" | sed 's/^    //')" >&2
  exit 1
done
[ $((ran + skipped)) -gt 0 ] || { echo "FAIL: no block of the README selected" >&2; exit 1; }
echo "README blocks: $ran run as written, $skipped skipped"
