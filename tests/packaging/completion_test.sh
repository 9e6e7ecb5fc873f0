#!/usr/bin/env bash
# The bash completion, loaded into a plain non-interactive bash, offers the options, only
# directories after the mount options, and image files for the image; the zsh completion
# parses.
set -euo pipefail
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cd "$tmp"
mkdir d1 'my dir' x.img
touch a.img 'b c.img' notes.txt -- -x.img

set +eu
source "$KELVANE_SOURCE_DIR/completions/kelvane.bash"
set -eu
complete -p kelvane >/dev/null

# complete WORD...: what the completion offers for the last word, sorted, joined by "|".
complete_words() {
  COMP_WORDS=("$@")
  COMP_CWORD=$(($# - 1))
  COMPREPLY=()
  _kelvane kelvane "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
  printf '%s\n' "${COMPREPLY[@]}" | sort -u | paste -sd '|'
}

status=0
# words to complete (the last one is the one under the cursor) => offered
while IFS='>' read -r words expected; do
  eval "words=($words)"
  got=$(complete_words kelvane "${words[@]}")
  if [ "$got" != "$expected" ]; then
    printf 'kelvane %s<TAB>: offered "%s", expected "%s"\n' "${words[*]}" "$got" "$expected" >&2
    status=1
  fi
done <<'CASES'
--m>--mboot|--mroot
-i a.img --m>--mboot|--mroot
->--help|--info|--mboot|--mroot|--version|-V|-b|-h|-i|-r
-i --mroot d ->--help|--mboot|--version|-V|-b|-h
-b ''>d1|my dir|x.img
--mroot d>d1
--mboot = ''>d1|my dir|x.img
--mboot = m>my dir
''>-x.img|a.img|b c.img|d1|my dir|x.img
b>b c.img
n>notes.txt
-i -- ->-x.img
-h ->
CASES

if command -v zsh >/dev/null; then
  zsh -n "$KELVANE_SOURCE_DIR/completions/_kelvane" || status=1
elif [ $status -eq 0 ]; then
  echo "zsh is not installed: the zsh completion was not checked"
  exit 77
fi
exit $status
