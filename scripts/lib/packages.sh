# need_packages PKG...: installs the Debian packages among PKG that are missing.
# apt-get update runs once, and only when something has to be installed.
need_packages() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing Debian packages: ${missing[*]} (install them as root)" >&2
    return 1
  fi
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq </dev/null
  apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null >/dev/null
}

# packages_for SET...: the Debian packages of each SET in packages.txt beside this file (build,
# gtest, base, tools, full, cross), one a line, in the file's order.
packages_for() {
  local list
  list=$(dirname "${BASH_SOURCE[0]}")/packages.txt
  awk -v sets=" $* " '!/^#/ && NF >= 2 && index(sets, " " $1 " ") { print $2 }' "$list"
}
