#!/usr/bin/env bash
# cpack builds the Debian package from the build folder: named after the project's version,
# holding the installed files, with its control fields and the dependencies of the program's
# shared libraries; unpacked, its program runs and reports that version.
set -euo pipefail
here=$(dirname "$0")
for tool in cpack dpkg-deb dpkg-shlibdeps readelf; do
  command -v $tool >/dev/null || { echo "$tool is not installed (dpkg-dev, binutils)"; exit 77; }
done
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

version=$(sed -n 's/^project(kelvane VERSION \([0-9.]*\).*/\1/p' "$KELVANE_SOURCE_DIR/CMakeLists.txt")
[ -n "$version" ] || { echo "no version in project() of CMakeLists.txt" >&2; exit 1; }
# A cross build packages for its target, and its program runs under the emulator.
arch=${KELVANE_DEBIAN_ARCH:-$(dpkg --print-architecture)}
deb=$tmp/out/kelvane_${version}_${arch}.deb

cpack -G DEB --config "$KELVANE_BUILD_DIR/CPackConfig.cmake" -B "$tmp/out" >"$tmp/log" 2>&1 ||
  { cat "$tmp/log"; exit 1; }
[ -f "$deb" ] || { echo "no $(basename "$deb") in:" >&2; ls "$tmp/out" >&2; exit 1; }

status=0
fail() { echo "$*" >&2; status=1; }

# Regular files and links, as ./usr/... paths.
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $6 }' | sed 's|^\./usr/||' | sort >"$tmp/listed"
diff -u "$here/installed_files.txt" "$tmp/listed" ||
  fail "package contents differ from the installed files (- expected, + listed)"

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = kelvane ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version), expected $version"
[ "$(field Section)" = utils ] || fail "Section: $(field Section), expected utils"
[ "$(field Architecture)" = "$arch" ] || fail "Architecture: $(field Architecture), expected $arch"
[ -n "$(field Maintainer)" ] || fail "no Maintainer"
[ -n "$(field Description)" ] || fail "no Description"

dpkg-deb -x "$deb" "$tmp/root"
program=$tmp/root/usr/bin/kelvane

# Every shared library the program loads must come from a package it depends on.
depends=" $(field Depends | tr ',|' '  ') "
while read -r library; do
  owners=$(dpkg -S "*/$library" 2>/dev/null | sed 's/[:,].*//' | sort -u | paste -sd ' ')
  [ -n "$owners" ] || { fail "no installed package holds $library"; continue; }
  found=no
  for owner in $owners; do
    [[ $depends == *" $owner "* ]] && found=yes
  done
  [ $found = yes ] || fail "Depends ($(field Depends)) names none of $owners, which hold $library"
done < <(readelf -d "$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')

out=$(${KELVANE_EMULATOR:-} "$program" --version) || fail "packaged kelvane --version failed"
[ "$out" = "kelvane $version" ] || fail "packaged kelvane --version printed \"$out\", expected \"kelvane $version\""
exit $status
