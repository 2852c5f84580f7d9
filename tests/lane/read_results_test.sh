#!/usr/bin/env bash
# The Windows lane's result reader, on made-up runs: it must count checks,
# fail an exception in a module of ours outside the expected-fault windows
# (naming the module and the trace), let one inside a window pass, print
# measurements without counting them, ignore faults outside our modules, and
# fail a run that stopped early or exited with an error.
set -uo pipefail
reader="$1/scripts/lane/read-results.sh"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failures=0
expect() {  # expect NAME STATUS PATTERN: the reader's status and a line of its output
  local name=$1 status=$2 pattern=$3 output got
  output=$("$reader" "$work" run 2>&1)
  got=$?
  if [ "$got" -ne "$status" ] || ! grep -qE -- "$pattern" <<<"$output"; then
    echo "FAILED: $name (status $got)"; echo "$output" | sed 's/^/  /'
    failures=$((failures + 1))
  fi
}
report() { printf 'PASS Farsight: one\nNOTE Freshcoat: frames 16667 us\nMODULE Bindery 0x6C100000 0x6C153000\nMODULE Farsight 0x65F00000 0x65F53000\n' >"$work/run-report.txt"; }
violation() {  # violation ADDRESS [CODE]
  printf '0124:0150:trace:seh:dispatch_exception code=%s flags=0 addr=%s ip=%s\n0124:0150:trace:seh:dispatch_exception  eax=00000001 ebx=00000002\n' "${2:-c0000005}" "$1" "$1"
}

report
echo "EXIT run 0 5" >"$work/status.txt"
{ echo "lane: expected faults begin (x)"; violation 6C100010; echo "lane: expected faults end"; violation 00527223; echo "lane: run checks done"; } >"$work/run-trace.txt"
expect "faults inside a window or outside our modules pass" 0 "^2 passed, 0 failed$"
expect "a measurement is printed" 0 "^NOTE Freshcoat: frames 16667 us$"

{ violation 65F00100; echo "lane: run checks done"; } >"$work/run-trace.txt"
expect "a fault in Farsight outside a window fails" 1 "^FAIL run: exception in Farsight: .*addr=65F00100"
expect "the trace's register line is shown" 1 "^    0124:0150:.*eax=00000001"

{ for i in 1 2 3 4 5 6 7; do violation 6C100020; done; echo "lane: run checks done"; } >"$work/run-trace.txt"
expect "many exceptions: five shown, the rest counted" 1 "^FAIL run: 2 more exceptions in modules of ours$"

{ violation 6C100020 c0000094; echo "lane: run checks done"; } >"$work/run-trace.txt"
expect "any other exception in Bindery fails too" 1 "^FAIL run: exception in Bindery: .*code=c0000094"

{ echo "lane: run checks"; } >"$work/run-trace.txt"
expect "a run that stopped early fails" 1 "stopped before its last check"

echo "EXIT run 3 5" >"$work/status.txt"
echo "lane: run checks done" >"$work/run-trace.txt"
expect "a run that exited with an error fails" 1 "exited with status 3"

printf 'FAIL Bindery: two: bytes differ\n' >>"$work/run-report.txt"
echo "EXIT run 0 5" >"$work/status.txt"
expect "a failed check fails the lane" 1 "^2 passed, 1 failed$"

rm "$work/status.txt"
expect "a run that never started fails" 1 "was not run"

echo "EXIT run 0 5" >"$work/status.txt"
rm "$work/run-report.txt"
expect "a run whose report did not come back fails" 1 "no report or no trace came back"

report
echo "lane: run checks done" >"$work/run-trace.txt"
LANE_BOOT_STATUS=2 expect "a machine that did not power off fails even when every check passed" 1 "^2 passed, 1 failed$"
exit $((failures != 0))
