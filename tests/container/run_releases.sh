#!/usr/bin/env bash
# kelvane on each Debian release its users have, tried as a new user would: a bare system of the
# release (mmdebstrap --variant=minbase, with ca-certificates, git and sudo), a fresh clone of
# this checkout's HEAD, and the checks of tests/container/release_checks.sh in it, in a podman
# container run --privileged --network host (apt works inside; loop devices and mounts are the
# host kernel's):
#   Debian 12 (bookworm)  source quick libcxx
#   Debian 13 (trixie)    source quick libcxx package, then readme in a fresh container
# source is the Debian source package (debian/) built, linted and run by autopkgtest, quick
# scripts/test --quick with warnings as errors, libcxx the build with the release's clang and
# libc++, package the Debian package with lintian, readme the README's blocks on a system that
# holds only what the README told the reader to install before each.
#
#   tests/container/run_releases.sh [SUITE...]     # bookworm trixie, when none is named
#
# Each release's root is made once and kept as $KELVANE_CONTAINER_CACHE/SUITE-minbase.tar
# (/var/cache/kelvane-container); the packages its checks download are kept in apt-SUITE/ there
# too, and each run's output in SUITE.log. KELVANE_RELEASES_CPUS (as podman's --cpuset-cpus,
# 0-3 say) keeps the builds to those cores. The containers test the committed tree.
# Prints one line per release and check, "ok ..." or "FAIL ...", then "releases: N passed, N
# failed". Exit status: 0 every check passed, 1 one failed, 77 skipped: podman cannot run, or a
# release cannot be fetched (its line says why; the others still run). Under CI (CI set) a
# skip is a failure.
set -uo pipefail
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
source "$source_dir/scripts/lib/packages.sh"

declare -A number=([bookworm]=12 [trixie]=13)
# Each group of checks (apart by "|") in a fresh container of its own: the README's blocks find
# only what the README told the reader to install, not what the quick suite installed.
declare -A checks=([bookworm]="source quick libcxx" [trixie]="source quick libcxx package|readme")
suites=("$@")
[ ${#suites[@]} -gt 0 ] || suites=(bookworm trixie)

passed=0 failed=0 skipped=0
# skip_release WHY: the release cannot be tried here; under CI that is a failure.
skip_release() {
  if [ -n "${CI:-}" ]; then
    echo "FAIL debian-$release: $1 (under CI a release that cannot be tried is a failure)"
    failed=$((failed + 1))
  else
    echo "SKIP debian-$release: $1"
    skipped=$((skipped + 1))
  fi
}
closing() {
  local left_out=""
  [ "$skipped" -eq 0 ] || left_out=", $skipped skipped"
  echo "releases: $passed passed, $failed failed$left_out"
  [ "$failed" -eq 0 ] || exit 1
  [ "$skipped" -eq 0 ] || exit 77
  exit 0
}

release=all
if [ "$(id -u)" -ne 0 ]; then
  skip_release "containers with loop devices need root"
  closing
fi
for suite in "${suites[@]}"; do
  [ -n "${number[$suite]:-}" ] || { echo "run_releases: unknown suite $suite (bookworm, trixie)" >&2; exit 2; }
done
if ! need_packages podman runc mmdebstrap git; then
  skip_release "podman and mmdebstrap cannot be installed"
  closing
fi

podman_run=(podman --runtime runc --cgroup-manager=cgroupfs run --rm --ulimit nofile=1024:1024
  --ulimit nproc=1000:1000)
[ -z "${KELVANE_RELEASES_CPUS:-}" ] || podman_run+=(--cpuset-cpus "$KELVANE_RELEASES_CPUS")
cache=${KELVANE_CONTAINER_CACHE:-/var/cache/kelvane-container}
mkdir -p "$cache"
# The clone's source: the repository's objects (a worktree's .git is only a file naming them)
# and the commit to check out.
git_dir=$(git -C "$source_dir" rev-parse --path-format=absolute --git-common-dir)
commit=$(git -C "$source_dir" rev-parse HEAD)

for suite in "${suites[@]}"; do
  release="${number[$suite]} ($suite)"
  tar=$cache/$suite-minbase.tar
  if [ ! -s "$tar" ]; then
    began=$SECONDS
    # The name's .tar tells mmdebstrap to write a tar; the whole file takes the cache's name.
    if mmdebstrap --quiet --variant=minbase --include=ca-certificates,git,sudo "$suite" \
      "$cache/partial-$suite.tar" >"$cache/mmdebstrap-$suite.log" 2>&1; then
      mv "$cache/partial-$suite.tar" "$tar"
      echo "debian-$release: root made by mmdebstrap in $((SECONDS - began)) s"
    else
      rm -f "$cache/partial-$suite.tar"
      skip_release "mmdebstrap cannot fetch $suite: $(grep -E 'E:|error' "$cache/mmdebstrap-$suite.log" | tail -n 2 | tr '\n' ' ')"
      continue
    fi
  fi
  image=kelvane-test-$suite-$$
  if ! podman import -q "$tar" "$image" >/dev/null 2>&1; then
    skip_release "podman cannot import $tar"
    continue
  fi
  mkdir -p "$cache/apt-$suite/partial"
  log=$cache/$suite.log
  : >"$log"
  began=$SECONDS
  status=0
  IFS='|' read -r -a groups <<<"${checks[$suite]}"
  for group in "${groups[@]}"; do
    # apt keeps what it downloads in the cache volume, apt install's downloads too.
    timeout 3600 "${podman_run[@]}" --privileged --network host -v "$git_dir:/source.git:ro" \
      -v "$cache/apt-$suite:/var/cache/apt/archives" "$image" bash -c '
        echo "Binary::apt::APT::Keep-Downloaded-Packages \"true\";" >/etc/apt/apt.conf.d/90kelvane-keep
        git clone -q --no-checkout /source.git /work/kelvane && cd /work/kelvane &&
          git checkout -q --detach '"$commit"' && exec bash tests/container/release_checks.sh '"$group" \
      >>"$log" 2>&1 </dev/null || status=$?
  done
  podman rmi -f "$image" >/dev/null 2>&1
  echo "debian-$release: ${checks[$suite]} in $((SECONDS - began)) s (log: $log)"
  for check in ${checks[$suite]//|/ }; do
    result=$(grep -E "^(ok|FAIL) $check( |:)" "$log" | tail -n 1)
    if [ -z "$result" ]; then
      echo "FAIL debian-$release $check: no result (the container's status $status)"
      failed=$((failed + 1))
    elif [ "${result%% *}" = ok ]; then
      echo "ok debian-$release ${result#ok }"
      passed=$((passed + 1))
    else
      echo "FAIL debian-$release ${result#FAIL }"
      failed=$((failed + 1))
    fi
  done
  if grep -q '^FAIL ' "$log" || [ "$status" -ne 0 ]; then
    echo "--- the last lines of debian-$release's log that tell of a failure:"
    grep -E 'FAIL|Failed|failed|error:' "$log" | tail -n 20
    echo "---"
  fi
done
closing
