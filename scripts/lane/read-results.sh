#!/usr/bin/env bash
# Reads what the lane's machine left in OUT_DIR and prints every check and
# measurement (NOTE lines, never counted), the exceptions (access violations
# and any other) raised in a module of ours outside the stretches where
# faults are raised on purpose, and the closing line "N passed, M failed".
# Exits non-zero when a check failed or a run did not finish.
# Usage: read-results.sh OUT_DIR RUN...
set -uo pipefail
out="$1"
shift
passed=0 failed=0
fail() { echo "FAIL $*"; failed=$((failed + 1)); }
# The machine's own end, as windows-lane.sh saw it.
if [ "${LANE_BOOT_STATUS:-0}" != 0 ]; then
  fail "lane: the machine did not power off cleanly (status $LANE_BOOT_STATUS)"
fi
for run in "$@"; do
  report="$out/$run-report.txt" trace="$out/$run-trace.txt"
  if [ ! -f "$report" ] || [ ! -f "$trace" ]; then
    fail "$run: no report or no trace came back"
    continue
  fi
  status=$(awk -v run="$run" '$1 == "EXIT" && $2 == run { print $3 " " $4 }' "$out/status.txt" 2>/dev/null)
  if [ -z "$status" ]; then
    fail "$run: the program was not run (guest log: $(tail -n 3 "$out/../guest.log" 2>/dev/null | tr '\n' ' '))"
    continue
  fi
  read -r code seconds <<<"$status"
  [ "$code" = 0 ] || fail "$run: the program exited with status $code after $seconds s"
  grep -q "lane: $run checks done" "$trace" || fail "$run: the program stopped before its last check (end of its trace: $(grep -v ':trace:seh:' "$trace" | tail -n 3 | tr '\n' ' '))"
  while IFS= read -r line; do
    case "$line" in
      PASS*) echo "$line"; passed=$((passed + 1)) ;;
      FAIL*) echo "$line"; failed=$((failed + 1)) ;;
      NOTE*) echo "$line" ;;
    esac
  done <"$report"
  # Exceptions in our modules, outside the expected-fault windows.
  if ! violations=$(awk '
    function hex(text,    i, c, value) {
      sub(/^0[xX]/, "", text); value = 0
      for (i = 1; i <= length(text); ++i) value = value * 16 + index("0123456789abcdef", tolower(substr(text, i, 1))) - 1
      return value
    }
    FNR == NR { if ($1 == "MODULE") { name[++n] = $2; lo[n] = hex($3); hi[n] = hex($4) } next }
    /lane: expected faults begin/ { expected = 1 }
    /lane: expected faults end/ { expected = 0 }
    # The register lines that follow a reported exception on its thread.
    following > 0 && index($0, thread) == 1 && /dispatch_exception/ && !/dispatch_exception code=/ { print "    " $0; --following; next }
    /dispatch_exception code=/ && !expected {
      if (match($0, /addr=(0x)?[0-9a-fA-F]+/)) {
        address = hex(substr($0, RSTART + 5, RLENGTH - 5))
        for (i = 1; i <= n; ++i) if (address >= lo[i] && address < hi[i]) {
          print name[i] ": " $0
          thread = substr($0, 1, index($0, ":trace:")); following = 5
        }
      }
    }' "$report" "$trace"); then
    fail "$run: its trace could not be scanned"
  elif [ -n "$violations" ]; then
    # The first five in full; the rest only counted.
    shown=0 more=0
    while IFS= read -r line; do
      case "$line" in
        "    "*) [ "$shown" -le 5 ] && echo "$line" ;;
        *) shown=$((shown + 1))
           if [ "$shown" -le 5 ]; then fail "$run: exception in $line"; else more=$((more + 1)); fi ;;
      esac
    done <<<"$violations"
    [ "$more" -eq 0 ] || fail "$run: $more more exceptions in modules of ours"
  else
    echo "PASS $run: no exception in a module of ours outside the expected faults"
    passed=$((passed + 1))
  fi
done
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
