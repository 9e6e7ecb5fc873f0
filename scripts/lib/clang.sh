# choose_clang: picks the clang for the builds with libc++ (the fuzzers, the libcxx preset), of
# those this Debian release has, and sets KELVANE_CLANG_VERSION (its major version, as in
# clang++-16), KELVANE_CLANG_PACKAGES (what it needs: the compiler, libc++ and libc++abi,
# compiler-rt with libFuzzer and the sanitizers, llvm for the symbolizer) and
# KELVANE_CLANG_REASON (why that one). kelvane needs clang 16 or newer with its libc++ (C++23's
# <expected>). In this order:
#   $KELVANE_CLANG (a major version), when set;
#   the release's own clang (what the package clang depends on: 14 on Debian 12, 19 on 13), when
#     it is 16 or newer;
#   the newest clang-N of 16 or newer installed here with its libc++ and compiler-rt;
#   the oldest of 16 or newer that apt can install: clang-16 on Debian 12, which offers it beside
#     its default 14 (and newer ones too, for other packages' builds), so that every Debian 12
#     builds with the same clang whatever was installed before.
# Fails, saying why, when none has all its packages. Needs apt's lists (apt-get update) for a
# clang not installed yet.
clang_packages() {
  echo "clang-$1 libc++-$1-dev libc++abi-$1-dev libclang-rt-$1-dev llvm-$1"
}

# clang_installable N: every package of clang N is installed, or apt has a candidate for it.
clang_installable() {
  local p
  for p in $(clang_packages "$1"); do
    clang_installed_package "$p" && continue
    # (Read whole: grep -q would stop apt-cache early, a failure under pipefail.)
    [[ $(apt-cache policy "$p" 2>/dev/null) == *"Candidate: "[0-9]* ]] || return 1
  done
}
clang_installed_package() { [ "$(dpkg-query -W -f='${Status}' "$1" 2>/dev/null)" = "install ok installed" ]; }
clang_installed() {
  local p
  for p in $(clang_packages "$1"); do clang_installed_package "$p" || return 1; done
}

# clang_versions: every N of a clang-N that apt knows (installed or not), 16 or newer, newest first.
clang_versions() {
  apt-cache pkgnames clang- 2>/dev/null | sed -n 's/^clang-\([0-9][0-9]*\)$/\1/p' |
    awk '$1 >= 16' | sort -rnu
}

choose_clang() {
  choose_clang_from_lists 2>/dev/null && return
  # A fresh system has no lists yet, or old ones: read them again once, as root.
  [ "$(id -u)" -eq 0 ] || return 1
  apt-get update -qq </dev/null || return 1
  choose_clang_from_lists
}

choose_clang_from_lists() {
  local v="" default=""
  KELVANE_CLANG_VERSION="" KELVANE_CLANG_REASON=""
  if [ -n "${KELVANE_CLANG:-}" ]; then
    v=$KELVANE_CLANG
    clang_installable "$v" || { echo "KELVANE_CLANG=$v: apt has not every one of: $(clang_packages "$v")" >&2; return 1; }
    KELVANE_CLANG_REASON="as KELVANE_CLANG says"
  fi
  if [ -z "${v:-}" ]; then
    default=$(apt-cache depends clang 2>/dev/null | sed -n 's/^ *Depends: clang-\([0-9][0-9]*\)$/\1/p' | head -n 1)
    if [ -n "$default" ] && [ "$default" -ge 16 ] && clang_installable "$default"; then
      v=$default KELVANE_CLANG_REASON="this release's clang"
    fi
  fi
  if [ -z "${v:-}" ]; then
    for v in $(clang_versions) ""; do
      [ -n "$v" ] && clang_installed "$v" && break
    done
    [ -n "$v" ] && KELVANE_CLANG_REASON="the newest installed with its libc++; this release's clang${default:+, $default,} is older than 16"
  fi
  if [ -z "${v:-}" ]; then
    for v in $(clang_versions | sort -n) ""; do
      [ -n "$v" ] && clang_installable "$v" && break
    done
    [ -n "$v" ] && KELVANE_CLANG_REASON="the oldest of 16 or newer this release offers with its libc++; its own clang${default:+, $default,} is older than 16"
  fi
  if [ -z "${v:-}" ]; then
    echo "no clang of 16 or newer with its libc++ and compiler-rt can be installed here" >&2
    return 1
  fi
  KELVANE_CLANG_VERSION=$v
  KELVANE_CLANG_PACKAGES=$(clang_packages "$v")
}
