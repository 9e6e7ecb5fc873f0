# Shared pieces of the shell tests of the kelvane binary.
# Each test script sources this, runs cases with `run` and `expect_*`, and ends with `finish`.
# The test machines' /init (tests/vm/guest_init.sh) sources it too, under busybox sh: what is
# here keeps to what that shell knows (no arrays, no [[ ]]).
#
# A failed check is told at once, one line each: FAIL [CASE]: WHY. With testlib_lines=cases set
# before a script sources this (the test machines), the failed checks of a case are gathered
# instead, and case_result tells the case in one line: "ok CASE" or "FAIL CASE: WHY; WHY".
set -u
# The tools that make images live in the sbin folders, which a plain user's PATH may lack.
PATH=$PATH:/usr/sbin:/sbin

source "${KELVANE_SOURCE_DIR:?}/scripts/lib/images.sh"

failures=0
passes=0
skipped=0
case_name=""
case_failures=""

# scenario NAME: starts a new case (for the messages).
scenario() {
  case_name=$1
  case_failures=""
}

# run ARGS...: runs kelvane with ARGS; sets $out, $err and $status.
run() { run_as -- "$@"; }

# run_as WRAPPER... -- ARGS...: like run, but with a command in front of the binary (setpriv ...).
# The output files are writable by anyone, for a wrapper that changes the user.
run_as() {
  local runner=${KELVANE:?KELVANE must name the kelvane binary} arg placed="" o e
  if [ "$1" = setpriv ]; then
    prepare_runner_for_any_user
    runner=$any_user_runner
  fi
  # The words again, in their order, with the runner in place of the first --.
  for arg; do
    shift
    if [ -z "$placed" ] && [ "$arg" = -- ]; then
      set -- "$@" "$runner"
      placed=yes
    else
      set -- "$@" "$arg"
    fi
  done
  o=$(mktemp) e=$(mktemp)
  chmod 0666 "$o" "$e"
  "$@" >"$o" 2>"$e" </dev/null
  status=$?
  out=$(cat "$o"; printf x) out=${out%x}
  err=$(cat "$e"; printf x) err=${err%x}
  rm -f "$o" "$e"
}

# prepare_runner_for_any_user: sets $any_user_runner to what runs kelvane for a user other
# than root. setpriv starts a binary while it still holds root's rights, but under an
# emulator the binary is read by the emulator, after they are gone: then the binary and a
# script that starts it go into a folder that anyone may read (a build folder need not be).
prepare_runner_for_any_user() {
  if [ -z "${KELVANE_EMULATOR:-}" ]; then
    any_user_runner=$KELVANE
    return
  fi
  if [ -z "${any_user_dir:-}" ]; then
    any_user_dir=$(mktemp -d)
    chmod 0755 "$any_user_dir"
    cp "$KELVANE_PROGRAM" "$any_user_dir/kelvane-program"
    # -p: the shell keeps an effective user id that differs from the real one.
    printf '#!/bin/sh -p\nexec %s -0 "$0" %s/kelvane-program "$@"\n' \
      "$KELVANE_EMULATOR" "$any_user_dir" >"$any_user_dir/kelvane"
    chmod 0755 "$any_user_dir/kelvane"
  fi
  any_user_runner=$any_user_dir/kelvane
}

# quoted TEXT: TEXT on one line, for a message: as bash's printf %q writes it; under a shell
# without %q (busybox sh), in single quotes with each line feed as \n.
quoted() {
  if [ -n "${BASH_VERSION:-}" ]; then
    printf '%q' "$1"
  else
    printf "'%s'" "$(printf '%s' "$1" | awk 'NR > 1 { printf "\\n" } { printf "%s", $0 }')"
  fi
}

fail() {
  failures=$((failures + 1))
  case_failures="$case_failures${case_failures:+; }$1"
  [ "${testlib_lines:-}" = cases ] || printf 'FAIL [%s]: %s\n' "$case_name" "$1"
}

# case_result: the line of the case since `scenario` (testlib_lines=cases); true when it passed.
case_result() {
  if [ -z "$case_failures" ]; then
    echo "ok $case_name"
  else
    echo "FAIL $case_name: $case_failures"
    return 1
  fi
}

# case_passing: no check of the case since `scenario` has failed.
case_passing() { [ -z "$case_failures" ]; }

# expect_eq WHAT EXPECTED ACTUAL
expect_eq() {
  if [ "$2" = "$3" ]; then
    passes=$((passes + 1))
  else
    fail "$1: expected $(quoted "$2"), got $(quoted "$3")"
  fi
}

# expect_contains WHAT LINE TEXT: TEXT has LINE as one of its lines.
expect_contains() {
  if printf '%s\n' "$3" | grep -qxF -- "$2"; then
    passes=$((passes + 1))
  else
    fail "$1: no line $(quoted "$2") in $(quoted "$3")"
  fi
}

# expect_run STATUS STDOUT STDERR: the last run's results, exactly.
expect_run() {
  expect_eq "exit status" "$1" "$status"
  expect_eq "standard output" "$2" "$out"
  expect_eq "standard error" "$3" "$err"
}

# expect_true WHAT COMMAND...
expect_true() {
  local what=$1
  shift
  if "$@"; then passes=$((passes + 1)); else fail "$what"; fi
}

# Under CI (CI set, as .ci/run runs) nothing may be left out: what would skip fails instead,
# with the same reason, since a suite that passes by skipping has tested nothing there.
under_ci() { [ -n "${CI:-}" ]; }

# skip WHY: the whole script cannot run here, status 77 (ctest's skip); under CI a failure.
skip() {
  if under_ci; then
    echo "FAIL: $1 (under CI a test that cannot run is a failure)"
    exit 1
  fi
  echo "SKIP: $1"
  exit 77
}

# skip_case WHY: the current case cannot run here and is left out, saying why; the others run,
# and `finish` reports the script as skipped when nothing failed. Under CI a failed check.
skip_case() {
  if under_ci; then
    fail "cannot run here: $1 (under CI a case that cannot run is a failure)"
    return
  fi
  skipped=$((skipped + 1))
  printf 'SKIP [%s]: %s\n' "$case_name" "$1"
}

# finish: the closing line; status 0 when every case passed, 1 when a check failed, 77 (ctest's
# skip) when none failed but a case was left out.
finish() {
  [ -z "${any_user_dir:-}" ] || rm -rf "$any_user_dir"
  local left_out=""
  [ "$skipped" -eq 0 ] || left_out=", $skipped left out"
  echo "$passes checks passed, $failures failed$left_out"
  [ "$failures" -eq 0 ] || return 1
  [ "$skipped" -eq 0 ] || return 77
}
