#!/usr/bin/env bash
# What the shell tests' library reports for a script's cases: every case passed is status 0; a
# case left out (skip_case) or a script that cannot run (skip) is ctest's skip, status 77, with
# its reason, never a pass; a failed check is status 1 whatever was left out. Under CI (CI set)
# nothing may be left out: the same skips fail, with their reasons.
source "$KELVANE_SOURCE_DIR/tests/lib/testlib.sh"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

#   CASE|BODY (after testlib.sh is sourced)|STATUS|STATUS UNDER CI|A LINE OF THE OUTPUT|UNDER CI
rows=(
  "every case passes|scenario one; expect_eq x 1 1; finish|0|0|1 checks passed, 0 failed|1 checks passed, 0 failed"
  "a case left out|scenario one; expect_eq x 1 1; scenario two; skip_case 'needs a tool'; finish|77|1|SKIP [two]: needs a tool|FAIL [two]: cannot run here: needs a tool (under CI a case that cannot run is a failure)"
  "a case left out and one failed|scenario one; expect_eq x 1 2; scenario two; skip_case 'needs a tool'; finish|1|1|0 checks passed, 1 failed, 1 left out|0 checks passed, 2 failed"
  "the whole script cannot run|skip 'no kernel here'; finish|77|1|SKIP: no kernel here|FAIL: no kernel here (under CI a test that cannot run is a failure)"
)
for row in "${rows[@]}"; do
  IFS='|' read -r name body status ci_status line ci_line <<<"$row"
  printf 'source "$KELVANE_SOURCE_DIR/tests/lib/testlib.sh"\n%s\n' "$body" >"$work/script.sh"
  for ci in "" true; do
    scenario "$name${ci:+, under CI}"
    output=$(env -u CI ${ci:+CI=$ci} bash "$work/script.sh" 2>&1)
    got=$?
    if [ -n "$ci" ]; then
      expect_eq "status" "$ci_status" "$got"
      expect_contains "the output" "$ci_line" "$output"
    else
      expect_eq "status" "$status" "$got"
      expect_contains "the output" "$line" "$output"
    fi
  done
done

finish
