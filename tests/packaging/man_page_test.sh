#!/usr/bin/env bash
# The man page renders without a warning, and it and the bash, zsh and fish completions know
# every option that the help screen lists.
set -euo pipefail
page=$KELVANE_SOURCE_DIR/docs/kelvane.1
command -v groff >/dev/null || { echo "groff is not installed"; exit 77; }

status=0
warnings=$(groff -man -ww -z "$page" 2>&1)
if [ -n "$warnings" ]; then
  printf 'groff warns about the man page:\n%s\n' "$warnings" >&2
  status=1
fi

# Help entries read "    -b, --mboot <MOUNT_BOOT>    ...".
help=$("$KELVANE" --help) || { echo "kelvane --help failed" >&2; exit 1; }
options=$(sed -n 's/^ *\(-[[:alnum:]]\), \(--[[:alnum:]-]*\).*/\1 \2/p' <<<"$help")
if [ -z "$options" ]; then
  printf 'no option entries found in the help screen:\n%s\n' "$help" >&2
  exit 1
fi
rendered=$(groff -man -Tascii -P-cbou "$page" 2>/dev/null)
while read -r short long; do
  grep -qxE " +$short, $long( .*)?" <<<"$rendered" ||
    { echo "man page has no entry \"$short, $long\"" >&2; status=1; }
  # fish names an option "-s i -l info".
  for file_word in kelvane.bash="$short" kelvane.bash="$long" _kelvane="$short" _kelvane="$long" \
    kelvane.fish="-s ${short#-}" kelvane.fish="-l ${long#--}"; do
    file=${file_word%%=*} word=${file_word#*=}
    grep -qE -- "(^|[^[:alnum:]-])$word([^[:alnum:]-]|$)" "$KELVANE_SOURCE_DIR/completions/$file" ||
      { echo "completions/$file does not offer $word" >&2; status=1; }
  done
done <<<"$options"
exit $status
