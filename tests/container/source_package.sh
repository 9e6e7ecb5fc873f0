#!/usr/bin/env bash
# The Debian source package (debian/), built as a distribution builds it and as the README
# says, on a bare Debian system: tests/container/release_checks.sh runs it as root in the
# container of each release, before anything else is installed there.
#
#   tests/container/source_package.sh
#
# 1. `apt-get build-dep ./` and `dpkg-buildpackage -us -uc`, twice, in two folders: every
#    file made (.dsc, source tarball, .deb, debug symbols) must be the same bytes both times.
# 2. lintian on the .dsc, the .changes and each .deb: no error, no warning (pedantic tags shown).
# 3. The .deb passes the checks that the cpack package passes (tests/packaging/deb_checks.sh:
#    files, man page, completions, hardening, install and removal), and carries debian/'s
#    copyright (LICENSE's, as the build makes it) and changelog.
# 4. Cross builds for arm64 and armhf (`dpkg-buildpackage -a ARCH -Pcross,nocheck`), linted,
#    and compared with the native package (tests/packaging/foreign_packages_check.sh).
# 5. autopkgtest's own runner on the built packages (debian/tests), with the null virt
#    server: this container is the machine of its own that the mount test needs; the tests
#    that need no root run as a user of their own. The package is removed again afterwards.
# Prints each stage's time; exit status 0 when everything passed, 1 otherwise.
set -uo pipefail
# It installs packages, adds architectures and runs autopkgtest's tests on the system itself:
# a container made for it (podman leaves /run/.containerenv in each), never a developer's own.
[ -e /run/.containerenv ] || {
  echo "source_package.sh changes the system it runs on: run it in a container (tests/container/run_releases.sh)" >&2
  exit 2
}
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
source "$source_dir/scripts/lib/packages.sh"
source "$source_dir/tests/packaging/deb_checks.sh"
export DEBIAN_FRONTEND=noninteractive
# The builds use the cores (two at a time share them); that changes none of the bytes.
export DEB_BUILD_OPTIONS="parallel=$(( $(nproc) > 3 ? $(nproc) / 2 : 1 ))"
status=0
fail() { echo "FAIL: $*" >&2; status=1; }
# stage NAME: the next stage begins; the time since the start goes with it.
stage() { echo "== $1 (at $SECONDS s)"; }
SECONDS=0

version=$(project_version "$source_dir") || exit 1
native=$(dpkg --print-architecture)
work=$(mktemp -d /tmp/kelvane-source.XXXXXX)
# copy DIR: the tree as git would commit it, into DIR/kelvane-VERSION; prints that folder.
copy() {
  local tree=$1/kelvane-$version
  mkdir -p "$tree"
  git -C "$source_dir" ls-files -z --cached --others --exclude-standard |
    (cd "$source_dir" && xargs -0 cp --parents -t "$tree") || return 1
  echo "$tree"
}
# build DIR ARGS...: dpkg-buildpackage ARGS in DIR, its output in DIR/../build.log.
build() {
  local tree=$1
  shift
  (cd "$tree" && dpkg-buildpackage "$@") >"$tree/../build.log" 2>&1 ||
    { grep -m 5 -A 8 -E 'CMake Error|error:|Error [0-9]' "$tree/../build.log" >&2; return 1; }
}
lint() {
  lintian --allow-root --fail-on error,warning --display-info --pedantic "$@" ||
    fail "lintian finds errors or warnings in $(basename -a "$@" | paste -sd ' ')"
}

apt-get update -qq || exit 1
one=$(copy "$work/one") && two=$(copy "$work/elsewhere/two") || exit 1
stage "apt-get build-dep ./"
(cd "$one" && apt-get build-dep -y -qq ./ >"$work/build-dep.log" 2>&1) ||
  { cat "$work/build-dep.log"; exit 1; }
stage "dpkg-buildpackage -us -uc, twice"
build "$one" -us -uc & first=$!
build "$two" -us -uc & second=$!
wait $first || { fail "dpkg-buildpackage -us -uc failed in $one"; exit 1; }
wait $second || { fail "dpkg-buildpackage -us -uc failed in $two"; exit 1; }
sed -n '/tests passed\|tests failed/p' "$work/one/build.log"
made=$(cd "$work/one" && ls kelvane_* kelvane-dbgsym_* | grep -v -e '\.buildinfo$' -e '\.changes$')
same=yes
for file in $made; do
  cmp "$work/one/$file" "$(dirname "$two")/$file" ||
    { fail "two builds of one source in two folders gave different $file"; same=no; }
done
[ $same = no ] || echo "built, the same bytes twice: $(echo $made)"

stage "lintian on the source package and the native packages"
need_packages lintian qemu-user-static file binutils || exit 1
deb=$work/one/kelvane_${version}_$native.deb
lint "$work/one/kelvane_$version.dsc" "$work/one/kelvane_${version}_$native.changes" \
  "$deb" "$work/one/kelvane-dbgsym_${version}_$native.deb"

stage "the native package's contents"
mkdir -p "$work/check"
check_deb "$deb" "$source_dir" "$work/check" "$work" "$source_dir"
cmp -s "$work/check/root/usr/share/doc/kelvane/copyright" "$source_dir/debian/copyright" ||
  fail "the package's copyright is not debian/copyright"
cmp -s "$work/check/root/usr/share/doc/kelvane/copyright" "$one/obj-$(dpkg-architecture -qDEB_HOST_GNU_TYPE)/debian/copyright" ||
  fail "debian/copyright is not the one the build makes from LICENSE"
zcat "$work/check/root/usr/share/doc/kelvane/changelog.gz" | cmp -s - "$source_dir/debian/changelog" ||
  fail "the package's changelog is not debian/changelog"

stage "the architectures arm64 and armhf"
debs=("$deb")
for arch in arm64 armhf; do
  dpkg --add-architecture $arch
done
apt-get update -qq || exit 1
for arch in arm64 armhf; do
  stage "dpkg-buildpackage -a $arch -Pcross,nocheck"
  tree=$(copy "$work/$arch") || exit 1
  # The cross compiler and the rest of what any cross build needs, then what this one needs.
  # dpkg-shlibdeps reads the dependencies from the target's C++ library, which it needs installed.
  (cd "$tree" && apt-get install -y -qq --no-install-recommends crossbuild-essential-$arch \
      "libstdc++6:$arch" &&
    apt-get build-dep -y -qq -a $arch -P cross,nocheck ./) >"$work/build-dep-$arch.log" 2>&1 ||
    { cat "$work/build-dep-$arch.log"; fail "apt-get build-dep -a $arch failed"; continue; }
  build "$tree" -a $arch -Pcross,nocheck -us -uc || { fail "dpkg-buildpackage -a $arch failed"; continue; }
  lint "$work/$arch/kelvane_${version}_$arch.changes" "$work/$arch/kelvane_${version}_$arch.deb"
  debs+=("$work/$arch/kelvane_${version}_$arch.deb")
done
stage "the cross-built packages against the native one"
bash "$source_dir/tests/packaging/foreign_packages_check.sh" "${debs[@]}" || fail "the cross-built packages"

stage "autopkgtest, null runner, on the built packages"
need_packages autopkgtest || exit 1
id kelvane-tester >/dev/null 2>&1 || useradd --create-home kelvane-tester
# This container is a machine of its own, made for this run and thrown away after it: what the
# mount test asks for (isolation-machine). The null runner tests on the machine it runs on,
# which autopkgtest of Debian 13 does not take for one of its own: it is told.
autopkgtest --user=kelvane-tester --ignore-restrictions=isolation-machine \
  --output-dir "$work/autopkgtest" "$work/one/kelvane_${version}_$native.changes" -- null
autopkgtest_status=$?
# 0: every test passed; 2: one was skipped, which here is a failure too (each must run).
[ $autopkgtest_status -eq 0 ] || fail "autopkgtest: status $autopkgtest_status (2 a test skipped, 4 one failed)"
apt-get purge -y -qq kelvane >/dev/null || fail "apt-get purge kelvane failed"
[ ! -e /usr/bin/kelvane ] || fail "/usr/bin/kelvane is still there after apt-get purge"
stage "done"
rm -rf "$work"
exit $status
