# libcxx_build JOBS: the libcxx preset, built and tested: the whole build, tests too, with
# clang and libc++ (the clang that scripts/lib/clang.sh picks for this release), every standard
# header ahead of each file and warnings as errors, so that no call of a kelvane helper can be
# taken by a standard function of the same name, whichever library's headers include which; then
# its unit and tools tests. (The kernel tests run in the g++ builds, on the host and in the
# releases' containers; a third run of them here would add minutes, and the cases that time a
# race under strace were seen to miss their moment on a busy machine.) Installs what it needs; GoogleTest is built from Debian's
# sources (package googletest) with libc++. Needs scripts/lib/packages.sh and clang.sh sourced.
source "$(dirname "${BASH_SOURCE[0]}")/ctest_run.sh"
libcxx_build() {
  local jobs=$1
  choose_clang || return 1
  echo "== libcxx build: clang++-$KELVANE_CLANG_VERSION with libc++ ($KELVANE_CLANG_REASON), every standard header in each file, -Werror"
  # shellcheck disable=SC2086 # the package names are words
  need_packages $KELVANE_CLANG_PACKAGES googletest || return 1
  cmake --preset libcxx -DCMAKE_CXX_COMPILER="clang++-$KELVANE_CLANG_VERSION" >/dev/null || return 1
  cmake --build --preset libcxx -j "$jobs" || return 1
  echo "== libcxx tests"
  ctest_run build-libcxx --preset libcxx -j "$jobs" -LE 'packaging|kernel'
}
