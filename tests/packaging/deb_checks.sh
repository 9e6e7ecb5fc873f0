# The checks that every Debian package of kelvane passes, whichever route made it (cpack in
# tests/packaging/package_test.sh, dpkg-buildpackage from debian/ in
# tests/container/source_package.sh). Sourced; the caller defines fail MESSAGE, which notes a
# failure and goes on.
#
# check_deb DEB SOURCE_DIR WORK_DIR BUILD_PATH...
#   DEB holds exactly the files of tests/packaging/package_files.txt with their modes, owned by
#   root; its Package, Version (the version of project() in CMakeLists.txt) and Section fields;
#   completions and man page that are copies of the source's; no BUILD_PATH in any of its
#   files; a copyright file in Debian's machine-readable format with LICENSE's permission text;
#   a hardened program (PIE, full RELRO, stack protector) that loads only the shared libraries
#   of packages it depends on and reports that version. It installs with dpkg into an empty
#   system and removes again, leaving none of its files and folders. Unpacks into
#   WORK_DIR/root, installs into WORK_DIR/installed.

# project_version SOURCE_DIR: the version in project() of CMakeLists.txt.
project_version() {
  local version
  version=$(sed -n 's/^project(kelvane VERSION \([0-9.]*\).*/\1/p' "$1/CMakeLists.txt")
  [ -n "$version" ] || { echo "no version in project() of $1/CMakeLists.txt" >&2; return 1; }
  echo "$version"
}

check_deb() {
  local deb=$1 src=$2 work=$3
  shift 3
  local here version
  here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
  version=$(project_version "$src") || { fail "no version"; return; }

  # Every file and its mode; owner root.
  dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $1, $6 }' | sort -k2 >"$work/listed"
  diff -u "$here/package_files.txt" "$work/listed" ||
    fail "package contents differ from the expected files (- expected, + listed)"
  dpkg-deb -c "$deb" | awk '$2 != "root/root"' | grep . && fail "files not owned by root in the package"

  local field
  for field in Package=kelvane Version="$version" Section=utils; do
    [ "$(dpkg-deb -f "$deb" "${field%%=*}")" = "${field#*=}" ] ||
      fail "${field%%=*}: $(dpkg-deb -f "$deb" "${field%%=*}"), expected ${field#*=}"
  done

  local root=$work/root
  rm -rf "$root"
  dpkg-deb -x "$deb" "$root"
  local program=$root/usr/bin/kelvane pair
  for pair in \
    share/bash-completion/completions/kelvane=kelvane.bash \
    share/zsh/vendor-completions/_kelvane=_kelvane \
    share/fish/vendor_completions.d/kelvane.fish=kelvane.fish; do
    cmp -s "$root/usr/${pair%%=*}" "$src/completions/${pair#*=}" ||
      fail "usr/${pair%%=*} is not a copy of completions/${pair#*=}"
  done
  zcat "$root/usr/share/man/man1/kelvane.1.gz" | cmp -s - "$src/docs/kelvane.1" ||
    fail "the man page does not unpack to docs/kelvane.1"
  # Every build path is gone from what the package holds.
  local paths=() path
  for path in "$@"; do paths+=(-e "$path"); done
  grep -rlF "${paths[@]}" "$root" && fail "build paths in the files above"

  # Debian's copyright format, with the licence's text.
  local copyright=$root/usr/share/doc/kelvane/copyright
  head -1 "$copyright" | grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/$' ||
    fail "copyright is not in Debian's machine-readable format"
  grep -q '^License: Expat$' "$copyright" || fail "copyright names no Expat (MIT) licence"
  diff <(sed -n '/^Permission/,$p' "$src/LICENSE") \
    <(sed -n 's/^ \.$//; s/^ //; /^Permission/,$p' "$copyright") >/dev/null ||
    fail "copyright does not carry LICENSE's permission text"

  # Hardening, as lintian's hardening tags and Debian's builds look for it.
  readelf -h "$program" | grep >/dev/null 'Type: *DYN' || fail "the program is not position-independent"
  readelf -d "$program" | grep >/dev/null 'FLAGS.*BIND_NOW' || fail "the program is not linked with -z now"
  readelf -lW "$program" | grep >/dev/null GNU_RELRO || fail "the program has no RELRO segment"
  readelf --dyn-syms -W "$program" | grep >/dev/null __stack_chk_fail ||
    fail "the program has no stack protector"

  # Every shared library the program loads must come from a package it depends on.
  local depends libraries library owners owner found
  depends=" $(dpkg-deb -f "$deb" Depends | tr ',|' '  ') "
  libraries=$(readelf -d "$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
  [ -n "$libraries" ] || fail "the packaged program loads no shared library: it should not be static"
  for library in $libraries; do
    owners=$(dpkg -S "*/$library" 2>/dev/null | sed 's/[:,].*//' | sort -u | paste -sd ' ')
    [ -n "$owners" ] || { fail "no installed package holds $library"; continue; }
    found=no
    for owner in $owners; do
      [[ $depends == *" $owner "* ]] && found=yes
    done
    [ $found = yes ] || fail "Depends ($(dpkg-deb -f "$deb" Depends)) names none of $owners, which hold $library"
  done

  local out
  out=$("$program" --version) || fail "packaged kelvane --version failed"
  [ "$out" = "kelvane $version" ] || fail "packaged kelvane --version printed \"$out\", expected \"kelvane $version\""

  # Installed by dpkg into an empty system, and removed: nothing of it stays.
  local system=$work/installed
  rm -rf "$system"
  mkdir -p "$system/var/lib/dpkg/info" "$system/var/lib/dpkg/updates"
  touch "$system/var/lib/dpkg/status"
  if ! dpkg --root="$system" --log=/dev/null --force-depends --force-not-root -i "$deb" >"$work/dpkg.log" 2>&1; then
    cat "$work/dpkg.log" >&2
    fail "dpkg cannot install the package"
    return
  fi
  [ -x "$system/usr/bin/kelvane" ] || fail "dpkg -i put no usr/bin/kelvane in place"
  dpkg --root="$system" --log=/dev/null --force-not-root --purge kelvane >"$work/dpkg.log" 2>&1 ||
    { cat "$work/dpkg.log" >&2; fail "dpkg cannot remove the package"; }
  local left
  left=$(cd "$system" && find . -mindepth 1 ! -path './var/lib/dpkg/*' |
    awk '!/^\.\/var(\/lib(\/dpkg)?)?$/' | sort | paste -sd ' ')
  [ -z "$left" ] || fail "after dpkg --purge the system still holds: $left"
}
