#!/usr/bin/env bash
# The Debian package, made as the README says (the package presets), twice: once from this
# source folder and once from a copy of it in another folder. The two packages must be the
# same bytes. The first must pass lintian without an error or a warning, be named after the
# project's version, hold exactly the expected files with their modes, depend on the
# packages of the shared libraries its program loads, and carry a hardened program (PIE,
# full RELRO, stack protector) that runs and reports that version, and install with dpkg and
# remove again without a trace (tests/packaging/deb_checks.sh, which the source package's
# checks share).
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

source "$here/deb_checks.sh"
version=$(project_version "$src")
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

# What every package of kelvane holds and does, and its install and removal by dpkg.
check_deb "$deb" "$src" "$tmp" "$src" "$tmp"
root=$tmp/root
# The changelog's entry: the project's version, dated by the last commit.
changelog=$(zcat "$root/usr/share/doc/kelvane/changelog.gz")
[[ $(head -1 <<<"$changelog") == "kelvane ($version) "* ]] ||
  fail "changelog's first entry is not for $version: $(head -1 <<<"$changelog")"
[[ $changelog == *"  $(LC_ALL=C date -u -R -d "@$epoch")"* ]] ||
  fail "changelog is not dated by the last commit ($(LC_ALL=C date -u -R -d "@$epoch"))"
exit $status
