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
#            them), in the quick step's build; a test that skips fails the step (CI is set)
#   readme   the README's command blocks, run as written (tests/docs/readme_blocks.sh), alone
#            in a fresh container
#   source   the Debian source package, built from debian/ on the bare system, cross-built,
#            linted and tested with autopkgtest (tests/container/source_package.sh): first,
#            before any other step installs what the build needs
set -uo pipefail
cd "$(dirname "$0")/../.." || exit 1
export CI=true
source scripts/lib/packages.sh
source scripts/lib/ctest_run.sh
source scripts/lib/clang.sh
source scripts/lib/libcxx_build.sh
jobs=$(nproc)

step_package() {
  local packages
  mapfile -t packages < <(packages_for full)
  need_packages "${packages[@]}" || return 1
  # (The format check is the host's: it wants the clang-format the project formats with.) Under
  # CI, which this script sets, a test that skips fails the step.
  ctest_run build --preset default -j "$jobs" -L packaging -E check_format
}

# The README's blocks, in a container where nothing else ran (run_releases.sh starts a fresh
# one for this step): a block finds only what the README told the reader to install before it.
# The blocks given kelvane have it as the Install section builds it, with the packages of its
# first block (the build set) and nothing else.
step_readme() {
  local packages
  mapfile -t packages < <(packages_for build)
  need_packages "${packages[@]}" || return 1
  cmake --preset release >/dev/null && cmake --build --preset release -j "$jobs" >/dev/null || return 1
  bash tests/docs/readme_blocks.sh build-release/kelvane
}

step() {
  case $1 in
    quick) bash scripts/test --quick ;;
    libcxx) libcxx_build "$jobs" ;;
    package) step_package ;;
    readme) step_readme ;;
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
