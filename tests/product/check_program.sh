#!/usr/bin/env bash
# Inspects a built console program: a PE32 executable for i386 with the
# console subsystem, not a DLL, whose imports are system DLLs only (the C++
# and GCC runtimes linked in, so the player needs no runtime DLLs beside it).
# usage: check_program.sh FILE
set -uo pipefail
file="$1"
objdump=i686-w64-mingw32-objdump
fail() { echo "FAIL: $file: $*"; exit 1; }

[ -f "$file" ] || fail "missing (run the plug-in build first)"
dump="$($objdump -p "$file" 2>&1)" || fail "objdump failed: $dump"

grep -q "file format pei-i386" <<<"$dump" || fail "not a PE32 i386 image"
grep -qE '^Magic\s+010b' <<<"$dump" || fail "optional header is not PE32"
grep -qE '^Subsystem\s+00000003' <<<"$dump" || fail "not a console program ($(grep -E '^Subsystem' <<<"$dump"))"
characteristics="$(sed -n '/^Characteristics/,/^$/p' <<<"$dump")"
grep -qw "DLL" <<<"$characteristics" && fail "is a DLL"
grep -q "executable" <<<"$characteristics" || fail "not marked executable"

allowed='^(KERNEL32|USER32|ADVAPI32|msvcrt|ntdll|SHELL32|api-ms-win-[a-z0-9-]+)\.dll$'
imports="$(grep -E '^\s*DLL Name:' <<<"$dump" | awk '{print $3}')"
[ -n "$imports" ] || fail "imports nothing"
while read -r dll; do
  grep -qiE "$allowed" <<<"$dll" || fail "imports non-system DLL $dll"
done <<<"$imports"
echo "OK: $file is a console program importing [$(echo $imports)]"
exit 0
