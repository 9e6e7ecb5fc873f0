#!/usr/bin/env bash
# The Debian package, made as the README says (the package presets), twice: once from this
# source folder and once from a copy of it in another folder. The two packages must be the
# same bytes. The first must pass lintian without an error or a warning, be named after the
# project's version, hold exactly the expected files with their modes, depend on the
# packages of the shared libraries its program loads, and carry a hardened program (PIE,
# full RELRO, stack protector) that runs and reports that version.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
src=$KELVANE_SOURCE_DIR
for tool in cmake cpack dpkg-deb dpkg-shlibdeps readelf lintian git; do
  command -v $tool >/dev/null ||
    { echo "$tool is not installed (cmake, dpkg-dev, binutils, lintian, git)"; exit 77; }
done
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

status=0
fail() { echo "$*" >&2; status=1; }

version=$(sed -n 's/^project(kelvane VERSION \([0-9.]*\).*/\1/p' "$src/CMakeLists.txt")
[ -n "$version" ] || { echo "no version in project() of CMakeLists.txt" >&2; exit 1; }
deb_name=kelvane_${version}_$(dpkg --print-architecture).deb
epoch=$(git -C "$src" log -1 --format=%ct) || { echo "$src has no git history" >&2; exit 1; }

# The copy holds what git would commit (tracked files and new ones it does not ignore), and no
# git history: its build takes the last commit's time from SOURCE_DATE_EPOCH instead.
copy=$tmp/elsewhere/kelvane-copy
mkdir -p "$copy"
git -C "$src" ls-files -z --cached --others --exclude-standard |
  (cd "$src" && xargs -0 cp --parents -t "$copy" 2>/dev/null) || true

# package SOURCE BUILD [VAR=VALUE...]: configure, build and pack as the README says, into BUILD.
package() {
  local source=$1 build=$2
  shift 2
  mkdir -p "$build"
  (cd "$source" && env "$@" cmake --preset package -B "$build" &&
    env "$@" cmake --build "$build" --parallel "$(nproc)" &&
    env "$@" cpack --config "$build/CPackConfig.cmake") >"$build/../build.log" 2>&1 ||
    { cat "$build/../build.log" >&2; return 1; }
}
package "$src" "$tmp/one/build" &
first=$!
package "$copy" "$copy/build-package" SOURCE_DATE_EPOCH="$epoch" &
second=$!
built=yes
wait $first || built=no
wait $second || built=no
[ $built = yes ] || exit 1
deb=$tmp/one/build/$deb_name
[ -f "$deb" ] || { echo "no $deb_name in:" >&2; ls "$tmp/one/build" >&2; exit 1; }

cmp "$deb" "$copy/build-package/$deb_name" ||
  fail "two builds of one source in two folders gave different packages"

if ! lintian --fail-on error,warning --display-info "$deb" >"$tmp/lintian" 2>&1; then
  cat "$tmp/lintian" >&2
  fail "lintian finds errors or warnings in the package"
fi
grep '^I:' "$tmp/lintian" || true

# Every file and its mode; owner root.
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $1, $6 }' | sort -k2 >"$tmp/listed"
diff -u "$here/package_files.txt" "$tmp/listed" ||
  fail "package contents differ from the expected files (- expected, + listed)"
dpkg-deb -c "$deb" | awk '$2 != "root/root"' | grep . && fail "files not owned by root in the package"

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = kelvane ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version), expected $version"
[ "$(field Section)" = utils ] || fail "Section: $(field Section), expected utils"

root=$tmp/root
dpkg-deb -x "$deb" "$root"
program=$root/usr/bin/kelvane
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
grep -rlF -e "$src" -e "$tmp" "$root" && fail "build paths in the files above"

# Debian's copyright format, with the licence's text.
copyright=$root/usr/share/doc/kelvane/copyright
head -1 "$copyright" | grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/$' ||
  fail "copyright is not in Debian's machine-readable format"
grep -q '^License: Expat$' "$copyright" || fail "copyright names no Expat (MIT) licence"
diff <(sed -n '/^Permission/,$p' "$src/LICENSE") \
  <(sed -n 's/^ \.$//; s/^ //; /^Permission/,$p' "$copyright") >/dev/null ||
  fail "copyright does not carry LICENSE's permission text"
# The changelog's entry: the project's version, dated by the last commit.
changelog=$(zcat "$root/usr/share/doc/kelvane/changelog.gz")
[[ $(head -1 <<<"$changelog") == "kelvane ($version) "* ]] ||
  fail "changelog's first entry is not for $version: $(head -1 <<<"$changelog")"
[[ $changelog == *"  $(LC_ALL=C date -u -R -d "@$epoch")"* ]] ||
  fail "changelog is not dated by the last commit ($(LC_ALL=C date -u -R -d "@$epoch"))"

# Hardening, as lintian's hardening tags and Debian's builds look for it.
readelf -h "$program" | grep >/dev/null 'Type: *DYN' || fail "the program is not position-independent"
readelf -d "$program" | grep >/dev/null 'FLAGS.*BIND_NOW' || fail "the program is not linked with -z now"
readelf -lW "$program" | grep >/dev/null GNU_RELRO || fail "the program has no RELRO segment"
readelf --dyn-syms -W "$program" | grep >/dev/null __stack_chk_fail ||
  fail "the program has no stack protector"

# Every shared library the program loads must come from a package it depends on.
depends=" $(field Depends | tr ',|' '  ') "
libraries=$(readelf -d "$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')
[ -n "$libraries" ] || fail "the packaged program loads no shared library: it should not be static"
for library in $libraries; do
  owners=$(dpkg -S "*/$library" 2>/dev/null | sed 's/[:,].*//' | sort -u | paste -sd ' ')
  [ -n "$owners" ] || { fail "no installed package holds $library"; continue; }
  found=no
  for owner in $owners; do
    [[ $depends == *" $owner "* ]] && found=yes
  done
  [ $found = yes ] || fail "Depends ($(field Depends)) names none of $owners, which hold $library"
done

out=$("$program" --version) || fail "packaged kelvane --version failed"
[ "$out" = "kelvane $version" ] || fail "packaged kelvane --version printed \"$out\", expected \"kelvane $version\""
exit $status
