#!/usr/bin/env bash
# cmake --install under DESTDIR, to a prefix other than the configured one, lays out the
# program, its man page, the completions, the licence and the changelog there, and nothing
# else; the uninstall target then takes all of it away again, the folders the install made
# included, and leaves what was there before.
set -euo pipefail
here=$(dirname "$0")
build=$KELVANE_BUILD_DIR
tmp=$(mktemp -d)
# The build folder's record of earlier installs stays out of this test.
record=$build/install_record.txt
[ -e "$record" ] && mv "$record" "$tmp/record"
trap '[ -e "$tmp/record" ] && mv "$tmp/record" "$record"; rm -rf "$tmp"' EXIT

status=0
fail() { echo "$*" >&2; status=1; }

# Something of someone else's, in a folder the install also uses.
destdir=$tmp/root
prefix=/opt/kelvane-install-test
mkdir -p "$destdir$prefix/share/man/man1"
echo other >"$destdir$prefix/share/man/man1/other.1"

DESTDIR=$destdir cmake --install "$build" --prefix "$prefix" >"$tmp/log" 2>&1 ||
  { cat "$tmp/log"; exit 1; }

root=$destdir$prefix
(cd "$root" && find . ! -type d | sed 's|^\./||' | grep -vx share/man/man1/other.1 | sort) >"$tmp/found"
diff -u "$here/installed_files.txt" "$tmp/found" ||
  fail "install tree under DESTDIR differs from the expected files (- expected, + found)"

[ -x "$root/bin/kelvane" ] || fail "bin/kelvane is not executable"
for pair in \
  "share/bash-completion/completions/kelvane=completions/kelvane.bash" \
  "share/zsh/site-functions/_kelvane=completions/_kelvane" \
  "share/fish/vendor_completions.d/kelvane.fish=completions/kelvane.fish"; do
  cmp -s "$root/${pair%%=*}" "$KELVANE_SOURCE_DIR/${pair#*=}" ||
    fail "${pair%%=*} is not a copy of ${pair#*=}"
done
zcat "$root/share/man/man1/kelvane.1.gz" | cmp -s - "$KELVANE_SOURCE_DIR/docs/kelvane.1" ||
  fail "share/man/man1/kelvane.1.gz does not unpack to docs/kelvane.1"

# Someone's file in a folder the install made: it and its folder stay.
echo mine >"$root/bin/other-tool"
# A second install to another place: the uninstall undoes both.
DESTDIR=$destdir cmake --install "$build" --prefix /usr/local >"$tmp/log" 2>&1 ||
  { cat "$tmp/log"; exit 1; }
cmake --build "$build" --target uninstall >"$tmp/log" 2>&1 || { cat "$tmp/log"; exit 1; }
left=$(cd "$destdir" && find . -mindepth 1 | sort | paste -sd ' ')
expected="./opt ./opt/kelvane-install-test ./opt/kelvane-install-test/bin"
expected+=" ./opt/kelvane-install-test/bin/other-tool ./opt/kelvane-install-test/share"
expected+=" ./opt/kelvane-install-test/share/man ./opt/kelvane-install-test/share/man/man1"
expected+=" ./opt/kelvane-install-test/share/man/man1/other.1"
[ "$left" = "$expected" ] || fail "after uninstall DESTDIR holds: $left; expected only: $expected"
[ "$(cat "$root/share/man/man1/other.1")" = other ] || fail "uninstall changed a file it did not install"
[ ! -e "$record" ] || fail "uninstall left its record behind"
exit $status
