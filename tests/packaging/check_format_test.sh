#!/usr/bin/env bash
# scripts/check-format in the trees it meets: a git checkout (the files git tracks), a source
# tree without git such as a release tarball or `git archive` (the files found in it, less what
# the builds and the fuzzer write), also when that tree lies inside another checkout, and trees
# where it has nothing to go by (no C++ file, no .clang-format), where it must fail rather than
# pass. Each case is a small tree with the script, its helpers and .clang-format.
set -euo pipefail
src=$KELVANE_SOURCE_DIR
for tool in clang-format-14 git; do
  command -v $tool >/dev/null || { echo "$tool is not installed (clang-format-14, git)"; exit 77; }
done
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

status=0
fail() { echo "FAIL [$case_name]: $*" >&2; status=1; }

formatted='int main() { return 0; }'
unformatted='int  main( ){return 0;}'

# tree DIR PATH=formatted|unformatted...: the script and its helpers in DIR, and the C++ files.
tree() {
  local dir=$1 file
  shift
  mkdir -p "$dir/scripts/lib"
  cp "$src/scripts/check-format" "$dir/scripts/"
  cp "$src/scripts/lib/packages.sh" "$dir/scripts/lib/"
  cp "$src/.clang-format" "$dir/"
  for file in "$@"; do
    mkdir -p "$(dirname "$dir/${file%=*}")"
    if [ "${file#*=}" = formatted ]; then
      echo "$formatted" >"$dir/${file%=*}"
    else
      echo "$unformatted" >"$dir/${file%=*}"
    fi
  done
}

# check DIR [ARG]: runs the script of DIR; sets $out, $err and $result.
check() {
  result=0
  bash "$1/scripts/check-format" ${2:+"$2"} >"$tmp/out" 2>"$tmp/err" </dev/null || result=$?
  out=$(cat "$tmp/out") err=$(cat "$tmp/err")
}

expect() {  # expect WHAT EXPECTED ACTUAL
  [ "$2" == "$3" ] || fail "$1: expected $(printf '%q' "$2"), got $(printf '%q' "$3")"
}

not_formatted="not formatted as .clang-format says (scripts/check-format --fix mends them):"

case_name="no git: every C++ file found is checked, none of what the builds write"
dir=$tmp/tarball
tree "$dir" src/good.cc=formatted tests/lib/good.h=formatted src/deep/bad.cc=unformatted \
  build/gen.cc=unformatted build-fuzz/gen.h=unformatted fuzz-out/crash.cc=unformatted
check "$dir"
expect "status" 1 "$result"
expect "standard error" "$not_formatted"$'\n'"  src/deep/bad.cc" "$err"

case_name="no git: --fix formats what the check found, and the check passes then"
check "$dir" --fix
expect "--fix status" 0 "$result"
check "$dir"
expect "status" 0 "$result"
expect "standard output" "format: 3 files as .clang-format says (found without git)" "$out"
expect "the build's file, untouched" "$unformatted" "$(cat "$dir/build/gen.cc")"

case_name="no git, inside another checkout (a tarball unpacked in a work tree)"
git init -q "$tmp/outer"
dir=$tmp/outer/kelvane-0.1.0
tree "$dir" src/good.cc=formatted src/bad.cc=unformatted
check "$dir"
expect "status" 1 "$result"
expect "standard error" "$not_formatted"$'\n'"  src/bad.cc" "$err"

case_name="a git checkout: the files git tracks"
dir=$tmp/checkout
tree "$dir" src/good.cc=formatted src/scratch.cc=unformatted
git -C "$dir" init -q
git -C "$dir" add .clang-format scripts src/good.cc
check "$dir"
expect "status, the unformatted file untracked" 0 "$result"
expect "standard output" "format: 1 files as .clang-format says (git ls-files)" "$out"
git -C "$dir" add src/scratch.cc
check "$dir"
expect "status, the unformatted file tracked" 1 "$result"
expect "standard error" "$not_formatted"$'\n'"  src/scratch.cc" "$err"

# Trees where the check has nothing to go by: it fails, saying why.
while IFS='|' read -r name remove message; do
  case_name=$name
  dir=$tmp/nothing-$RANDOM
  tree "$dir" src/good.cc=formatted build/gen.cc=unformatted
  rm -r "${dir:?}/$remove"
  check "$dir"
  expect "status" 1 "$result"
  expect "standard error" "scripts/check-format: $message" "${err//$(cd "$dir" && pwd -P)/DIR}"
done <<'CASES'
no C++ file outside what the builds write|src|no C++ file in DIR (found without git): nothing to check
no .clang-format to check against|.clang-format|no .clang-format in DIR
CASES

[ "$status" -eq 0 ] && echo "check-format: every tree checked as it should be"
exit "$status"
