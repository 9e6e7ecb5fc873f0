#!/usr/bin/env bash
# foreign_packages_check.sh NATIVE_DEB FOREIGN_DEB...
# The cross-built packages against this machine's own: each installs with dpkg into a root
# folder of its own (--force-architecture, as on a machine of that kind), lists the same files
# as the native one, holds a program of its architecture that runs under qemu-user and prints
# what the native one prints, and passes lintian as strictly as the native one does in
# package_test.sh (which lints it; it is not linted again here). Run by scripts/test after the
# package presets; not by ctest, as it needs the packages of several builds.
set -euo pipefail
[ $# -ge 2 ] || { echo "usage: $0 NATIVE_DEB FOREIGN_DEB..." >&2; exit 2; }
source "$(dirname "$0")/../../scripts/lib/images.sh"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
status=0
fail() { echo "FAIL: $*" >&2; status=1; }

# install DEB ROOT: dpkg installs DEB into the empty system ROOT; the package's files, one a line.
install() {
  mkdir -p "$2/var/lib/dpkg/info" "$2/var/lib/dpkg/updates"
  touch "$2/var/lib/dpkg/status"
  dpkg --root="$2" --log=/dev/null --force-architecture --force-depends -i "$1" >"$tmp/dpkg.log" 2>&1 ||
    { cat "$tmp/dpkg.log" >&2; return 1; }
  dpkg --root="$2" -L kelvane | sort
}

# emulator ARCH: the emulator that runs a program of Debian architecture ARCH here. The
# program loads the libraries of ARCH that Debian's multiarch installs (libc6:arm64 ...).
emulator() {
  case $1 in
    "$(dpkg --print-architecture)") ;;
    arm64) echo qemu-aarch64-static ;;
    armhf) echo qemu-arm-static ;;
    *) echo "no emulator known for $1" >&2; return 1 ;;
  esac
}

lint() {
  command -v lintian >/dev/null || { echo "lintian is not installed" >&2; return 1; }
  lintian --allow-root --fail-on error,warning "$1"
}

make_pi_image "$tmp/pi.img"
native=$1
shift
install "$native" "$tmp/native" >"$tmp/native.list"
native_info=$("$tmp/native/usr/bin/kelvane" --info "$tmp/pi.img")

for deb in "$@"; do
  arch=$(dpkg-deb -f "$deb" Architecture)
  echo "== $(basename "$deb")"
  root=$tmp/$arch
  install "$deb" "$root" >"$tmp/$arch.list" || { fail "dpkg could not install $deb"; continue; }
  diff -u "$tmp/native.list" "$tmp/$arch.list" || fail "$arch: files differ from the native package's"
  dpkg-deb -c "$native" | awk '{ print $1, $6 }' >"$tmp/native.modes"
  dpkg-deb -c "$deb" | awk '{ print $1, $6 }' >"$tmp/$arch.modes"
  diff -u "$tmp/native.modes" "$tmp/$arch.modes" || fail "$arch: file modes differ from the native package's"
  program=$root/usr/bin/kelvane
  machine=$(file -b "$program")
  case $arch in
    arm64) [[ $machine == *"ARM aarch64"* ]] ;;
    armhf) [[ $machine == *"32-bit"*"ARM, EABI5"* ]] ;;
  esac || fail "$arch: the program is not one of its architecture: $machine"
  words=$(emulator "$arch") || { fail "$arch: cannot run its program"; continue; }
  info=$($words "$program" --info "$tmp/pi.img") || fail "$arch: the installed kelvane --info failed"
  [ "$info" = "$native_info" ] || fail "$arch: kelvane --info printed \"$info\", the native one \"$native_info\""
  lint "$deb" || fail "lintian on $deb"
done
[ $status -eq 0 ] && echo "packages agree: $(basename "$native") $(for d in "$@"; do basename "$d"; done | paste -sd ' ')"
exit $status
