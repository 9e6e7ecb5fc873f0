# ctest_run BUILD_DIR CTEST_ARGS...: runs ctest with CTEST_ARGS (a --preset among them), then
# names every test that was skipped with the reason it printed (the lines of its output that
# start with "SKIP", and the line after GoogleTest's "Skipped"). Its status is ctest's; under CI
# (CI set) a skipped test fails the run too, since what was skipped was not tested.
ctest_run() {
  local build=$1 log status=0
  shift
  log=$(mktemp)
  ctest "$@" 2>&1 | tee "$log" || status=$?
  local skipped
  skipped=$(awk '/^The following tests did not run:/ { on = 1; next } on && /\(Skipped\)$/ {
      sub(/^[ \t]*[0-9]+ - /, ""); sub(/ \(Skipped\)$/, ""); print }' "$log")
  rm -f "$log"
  [ -n "$skipped" ] || return "$status"
  local name
  while IFS= read -r name; do
    echo "skipped: $name: $(skip_reasons "$build/Testing/Temporary/LastTest.log" "$name")"
  done <<<"$skipped"
  if [ -n "${CI:-}" ]; then
    echo "FAIL: $(wc -l <<<"$skipped") tests skipped (under CI every test must run)" >&2
    return 1
  fi
  return "$status"
}

# skip_reasons LOG NAME: what test NAME's output in ctest's LOG gives as the reason it skipped,
# on one line.
skip_reasons() {
  awk -v name="$2" '
    $0 ~ /^[0-9]+\/[0-9]+ Test: / { sub(/^[0-9]+\/[0-9]+ Test: /, ""); mine = ($0 == name); next }
    !mine { next }
    after_skipped { reasons = reasons sep $0; sep = "; "; after_skipped = 0; next }
    /^SKIP/ { reasons = reasons sep $0; sep = "; "; next }
    /: Skipped$/ { after_skipped = 1 }
    END { print (reasons == "" ? "(no reason printed)" : reasons) }
  ' "$1"
}
