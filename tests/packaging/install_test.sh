#!/usr/bin/env bash
# cmake --install under DESTDIR, to a prefix other than the configured one, lays out the
# program, its man page and both completions there, and nothing else.
set -euo pipefail
here=$(dirname "$0")
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

prefix=/opt/kelvane-install-test
DESTDIR="$tmp/root" cmake --install "$KELVANE_BUILD_DIR" --prefix "$prefix" >"$tmp/log" 2>&1 ||
  { cat "$tmp/log"; exit 1; }

(cd "$tmp/root$prefix" 2>/dev/null && find . ! -type d | sed 's|^\./||' | sort) >"$tmp/found" || true
if ! diff -u "$here/installed_files.txt" "$tmp/found"; then
  echo "install tree under DESTDIR differs from the expected files (- expected, + found)" >&2
  exit 1
fi

root=$tmp/root$prefix
status=0
[ -x "$root/bin/kelvane" ] || { echo "bin/kelvane is not executable" >&2; status=1; }
for pair in \
  "share/bash-completion/completions/kelvane=completions/kelvane.bash" \
  "share/zsh/site-functions/_kelvane=completions/_kelvane" \
  "share/fish/vendor_completions.d/kelvane.fish=completions/kelvane.fish"; do
  if ! cmp -s "$root/${pair%%=*}" "$KELVANE_SOURCE_DIR/${pair#*=}"; then
    echo "${pair%%=*} is not a copy of ${pair#*=}" >&2
    status=1
  fi
done
zcat "$root/share/man/man1/kelvane.1.gz" | cmp -s - "$KELVANE_SOURCE_DIR/docs/kelvane.1" ||
  { echo "share/man/man1/kelvane.1.gz does not unpack to docs/kelvane.1" >&2; status=1; }
exit $status
