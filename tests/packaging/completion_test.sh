#!/usr/bin/env bash
# The bash, fish and zsh completions, each loaded into its own shell, offer the same words
# for the same command lines: the options not given yet, only directories where -b or -r
# wants one (also at the end of a group of short flags: -ib DIR), image files for the image,
# nothing after a help request.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
completions=$KELVANE_SOURCE_DIR/completions
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir "$tmp/offered" "$tmp/cwd"
cd "$tmp/cwd"
mkdir d1 'my dir' x.img
touch a.img 'b c.img' notes.txt -- -x.img

# bash_offers WORD...: what the bash completion offers for the last word, one a line. The
# words are split as bash splits them ("--mboot=d" is "--mboot" "=" "d").
bash_offers() {
  bash --norc --noprofile -c '
    source "$1"
    shift
    COMP_WORDS=(kelvane "$@")
    COMP_CWORD=$#
    _kelvane kelvane "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    printf "%s\n" "${COMPREPLY[@]}"' bash "$completions/kelvane.bash" "$@"
}

# command_line WORD...: the line those words make ("--mboot" "=" "d" is "--mboot=d").
command_line() {
  local line=kelvane word glue=no
  for word in "$@"; do
    if [ "$word" = "=" ]; then line+="="; glue=yes
    elif [ $glue = yes ]; then line+=$word; glue=no
    else line+=" $word"
    fi
  done
  printf '%s' "$line"
}

# fish_offers WORD..., zsh_offers WORD...: the same from fish and from zsh, given that line.
fish_offers() {
  KELVANE_LINE=$(command_line "$@") fish --no-config -c 'source $argv[1]; complete -C "$KELVANE_LINE"' \
    "$completions/kelvane.fish" | cut -f1
}
zsh_offers() { zsh -f "$here/zsh_offers.zsh" "$completions" "$(command_line "$@")"; }

# Offered words compare sorted, without fish's "/" after a directory or its "--mboot=" in
# front of an option's value.
normal() { sed -e 's|/$||' -e 's|^--[a-z]*=||' | sort -u | paste -sd '|'; }

shells=()
for shell in bash fish zsh; do
  if command -v $shell >/dev/null; then shells+=($shell); else echo "$shell is not installed"; fi
done

# Every shell completes every case at once (zsh takes a while to start); then the offers are
# compared. A case: the words after "kelvane" (the last is the one under the cursor), ">",
# the words offered.
cases=()
while IFS= read -r line; do cases+=("$line"); done <<'CASES'
--m>--mboot|--mroot
-i a.img --m>--mboot|--mroot
->--help|--info|--mboot|--mroot|--version|-V|-b|-h|-i|-r
-i --mroot d ->--help|--mboot|--version|-V|-b|-h
-b ''>d1|my dir|x.img
--mroot d>d1
--mboot = ''>d1|my dir|x.img
--mboot = m>my dir
-ib ''>d1|my dir|x.img
-ir m>my dir
-ib d1 ->--help|--mroot|--version|-V|-h|-r
-bi ''>-x.img|a.img|b c.img|d1|my dir|x.img
-rb ->--help|--info|--mboot|--version|-V|-b|-h|-i
-b -i b>b c.img
''>-x.img|a.img|b c.img|d1|my dir|x.img
b>b c.img
n>notes.txt
-i -- ->-x.img
-i -- -b ''>
-i a.img -b d1 ->--help|--mroot|--version|-V|-h|-r
-- a.img ''>
-h ->
-ih ''>
--version ''>
CASES
for n in "${!cases[@]}"; do
  eval "words=(${cases[n]%%>*})"
  for shell in "${shells[@]}"; do
    ${shell}_offers "${words[@]}" >"$tmp/offered/$n.$shell" 2>&1 &
  done
done
wait

status=0
for n in "${!cases[@]}"; do
  eval "words=(${cases[n]%%>*})"
  expected=${cases[n]#*>}
  for shell in "${shells[@]}"; do
    got=$(normal <"$tmp/offered/$n.$shell")
    if [ "$got" != "$expected" ]; then
      printf '%s: kelvane %s<TAB>: offered "%s", expected "%s"\n' \
        $shell "${words[*]}" "$got" "$expected" >&2
      status=1
    fi
  done
done
if [ $status -eq 0 ] && [ ${#shells[@]} -lt 3 ]; then
  echo "not every shell could be checked"
  exit 77
fi
exit $status
