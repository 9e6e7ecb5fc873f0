# Shared pieces of the shell tests of the kelvane binary.
# Each test script sources this, runs cases with `run` and `expect_*`, and ends with `finish`.
set -u

: "${KELVANE:?KELVANE must name the kelvane binary}"
source "${KELVANE_SOURCE_DIR:?}/scripts/lib/images.sh"

failures=0
passes=0
case_name=""

# scenario NAME: starts a new case (for the messages).
scenario() { case_name=$1; }

# run ARGS...: runs kelvane with ARGS; sets $out, $err and $status.
run() { run_as -- "$@"; }

# run_as WRAPPER... -- ARGS...: like run, but with a command in front of the binary (setpriv ...).
# The output files are writable by anyone, for a wrapper that changes the user.
run_as() {
  local wrapper=()
  while [ "$1" != -- ]; do wrapper+=("$1"); shift; done
  shift
  local o e
  o=$(mktemp) e=$(mktemp)
  chmod 0666 "$o" "$e"
  "${wrapper[@]}" "$KELVANE" "$@" >"$o" 2>"$e" </dev/null
  status=$?
  out=$(cat "$o"; printf x) out=${out%x}
  err=$(cat "$e"; printf x) err=${err%x}
  rm -f "$o" "$e"
}

fail() {
  failures=$((failures + 1))
  printf 'FAIL [%s]: %s\n' "$case_name" "$1"
}

# expect_eq WHAT EXPECTED ACTUAL
expect_eq() {
  if [ "$2" == "$3" ]; then
    passes=$((passes + 1))
  else
    fail "$1: expected $(printf '%q' "$2"), got $(printf '%q' "$3")"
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

skip() {
  echo "SKIP: $1"
  exit 77
}

finish() {
  echo "$passes checks passed, $failures failed"
  [ "$failures" -eq 0 ]
}
