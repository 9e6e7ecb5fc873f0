#!/usr/bin/env bash
# The checks of one Debian release, run inside a bare container of it (tests/container/
# run_releases.sh starts it), as root, in a fresh clone of the tree: each STEP prints its
# output, then one line "ok STEP (N s)" or "FAIL STEP: status N (N s)".
#
#   tests/container/release_checks.sh STEP...
#
#   quick    scripts/test --quick under CI=true: it installs what the build needs, builds with the
#            project's warnings as errors and runs the unit, process and kernel tests
#   libcxx   the libcxx preset with the clang this release has (scripts/lib/libcxx_build.sh)
#   package  the Debian package, built and checked as the packaging tests do (lintian among
#            them), in the quick step's build; a test that skips fails the step
#   readme   the README's command blocks, run as written (tests/docs/readme_blocks.sh)
#   source   the Debian source package, built from debian/ on the bare system, cross-built,
#            linted and tested with autopkgtest (tests/container/source_package.sh): first,
#            before any other step installs what the build needs
set -uo pipefail
cd "$(dirname "$0")/../.." || exit 1
export CI=true
source scripts/lib/packages.sh
source scripts/lib/clang.sh
source scripts/lib/libcxx_build.sh
jobs=$(nproc)

step_package() {
  need_packages dpkg-dev file binutils groff-base zsh fish lintian git || return 1
  local log
  log=$(mktemp)
  # (The format check is the host's: it wants the clang-format the project formats with.)
  ctest --preset default -j "$jobs" -L packaging -E check_format 2>&1 | tee "$log"
  local status=${PIPESTATUS[0]}
  if grep -q 'Skipped' "$log"; then
    echo "a packaging test skipped: each must run here" >&2
    status=1
  fi
  rm -f "$log"
  return "$status"
}

step() {
  case $1 in
    quick) bash scripts/test --quick ;;
    libcxx) libcxx_build "$jobs" ;;
    package) step_package ;;
    readme) bash tests/docs/readme_blocks.sh build/kelvane ;;
    source) bash tests/container/source_package.sh ;;
    *) echo "unknown step: $1" >&2; return 2 ;;
  esac
}

for name in "$@"; do
  echo "== step $name"
  began=$SECONDS
  if step "$name" </dev/null; then
    echo "ok $name ($((SECONDS - began)) s)"
  else
    echo "FAIL $name: status $? ($((SECONDS - began)) s)"
  fi
done
