#!/usr/bin/env bash
# The callee-cleanup reader on object code made for the purpose: a stdcall
# function that removes its argument and two cdecl ones that return with a
# plain ret. Each named the right way passes; a stdcall function named as
# cdecl, a cdecl one named with a byte count, and a name with no
# definition fail with the reason.
# usage: check_callee_cleanup_test.sh SOURCE_DIR MINGW_CXX
set -uo pipefail
checker="$1/tests/product/check_callee_cleanup.sh"
compiler="$2"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cat >"$work/fixture.cpp" <<'CODE'
int __attribute__((stdcall)) RemovesFour(int value) { return value + 1; }
int __attribute__((cdecl)) Plain(int value) { return value + 2; }
void __attribute__((cdecl)) PlainWithoutArguments() { asm volatile("" ::: "memory"); }
CODE
"$compiler" -O2 -c "$work/fixture.cpp" -o "$work/fixture.obj" || { echo "FAILED: the fixture does not compile"; exit 1; }

failures=0
# NAME=BYTES, the status expected, and a line the output must hold.
while IFS='|' read -r pair status pattern; do
  [ -n "$pair" ] || continue
  output=$("$checker" "$work/fixture.obj" "$pair" 2>&1)
  got=$?
  if [ "$got" -ne "$status" ] || ! grep -qE -- "$pattern" <<<"$output"; then
    echo "FAILED: $pair (status $got, expected $status and /$pattern/)"; echo "$output" | sed 's/^/  /'
    failures=$((failures + 1))
  fi
done <<'CASES'
RemovesFour=4|0|^OK: fixture.obj: RemovesFour\(int\)@4 .*each ret \$0x4$
Plain=cdecl|0|^OK: fixture.obj: Plain\(int\) .*each a plain ret$
PlainWithoutArguments=cdecl|0|^OK: fixture.obj: PlainWithoutArguments\(\) .*each a plain ret$
RemovesFour=cdecl|1|^FAIL: .*RemovesFour.*stdcall decoration @4; ret +\$0x4
Plain=0x4|1|^FAIL: .*Plain\(int\).*no stdcall decoration \(@4\); ret at
Absent=cdecl|1|^FAIL: Absent: no definition
CASES
[ "$failures" -eq 0 ] && echo "all cases passed"
[ "$failures" -eq 0 ]
