#!/usr/bin/env bash
# Inspects a built plug-in: a PE32 DLL for i386 whose exports are exactly
# the expected names and whose imports are system DLLs only.
# usage: check_plugin.sh FILE [--objects DIR] [--no-import NAME]... [--lean] [EXPORT...]
#   no EXPORT: the plug-in exports nothing. --objects: the plug-in's own
#   object files, which must reference no function that writes output.
#   --no-import: the plug-in must not import NAME: a DLL when NAME ends in
#   ".dll" (compared ignoring case), else a function imported by that name
#   (one it must look up at run time, so it loads on systems without it).
#   --lean: the plug-in links no thread library, whose start-up puts a
#   vectored exception handler into the game (seen as that import).
#   Options come in this order.
set -uo pipefail
file="$1"; shift
objects=""
if [ "${1:-}" = "--objects" ]; then
  objects="$2"; shift 2
fi
forbidden=()
while [ "${1:-}" = "--no-import" ]; do
  forbidden+=("$2"); shift 2
done
lean=0
if [ "${1:-}" = "--lean" ]; then
  lean=1; shift
fi
expected_exports=("$@")
objdump=i686-w64-mingw32-objdump
fail() { echo "FAIL: $file: $*"; exit 1; }

[ -f "$file" ] || fail "missing (run the plug-in build first)"
dump="$($objdump -p "$file" 2>&1)" || fail "objdump failed: $dump"

grep -q "file format pei-i386" <<<"$dump" || fail "not a PE32 i386 image"
grep -qE "^Characteristics .*" <<<"$dump" || fail "no file header"
grep -qw "DLL" <<<"$(sed -n '/^Characteristics/,/^$/p' <<<"$dump")" || fail "not a DLL"

# Exported names: the rows of the name pointer table.
exports="$(sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' <<<"$dump" | grep -E '^\s*\[\s*[0-9]+\]' | awk '{print $NF}' | sort)"
want="$(printf '%s\n' "${expected_exports[@]}" | sed '/^$/d' | sort)"
[ "$exports" = "$want" ] || fail "exports [$(echo $exports)] but expected [$(echo $want)]"

allowed='^(KERNEL32|USER32|ADVAPI32|msvcrt|ntdll|WINMM|dbghelp|SHELL32|ole32|OLEAUT32|api-ms-win-[a-z0-9-]+)\.dll$'
imports="$(grep -E '^\s*DLL Name:' <<<"$dump" | awk '{print $3}')"
[ -n "$imports" ] || fail "imports nothing"
while read -r dll; do
  grep -qiE "$allowed" <<<"$dll" || fail "imports non-system DLL $dll"
done <<<"$imports"

# Functions imported by name: the member rows of the import tables.
imported_functions="$(sed -n '/^The Import Tables/,/^The Export Tables/p' <<<"$dump" |
  grep -E '^\s+[0-9a-f]+\s+[0-9]+\s+\S+' | awk '{print $3}')"
for name in "${forbidden[@]}"; do
  if [[ "${name,,}" == *.dll ]]; then
    while read -r dll; do
      [ "${dll,,}" = "${name,,}" ] && fail "imports $dll"
    done <<<"$imports"
  else
    grep -qxF "$name" <<<"$imported_functions" && fail "imports $name"
  fi
done

# Diagnostic lines go nowhere: the plug-in's own code references nothing
# that writes to a debugger, a console, a stream or a file. (The statically
# linked runtime brings imports of its own, such as the fatal-error reports
# of the C runtime and the thread library's debug trace; no line reaches them.)
if [ -n "$objects" ]; then
  objs="$(find "$objects" -name '*.obj')"
  [ -n "$objs" ] || fail "no object files under $objects"
  writers='(OutputDebugString[AW]|WriteConsole[AW]?|WriteFile|AllocConsole|[fv]?printf|[fv]?wprintf|puts|fputs|fputws|fwrite|putchar|fputc|_write|std::cout|std::cerr|std::clog|std::wcout|std::wcerr)'
  # shellcheck disable=SC2086
  bad="$(i686-w64-mingw32-nm -C -u $objs | grep -E "[ _:]${writers}(@[0-9]+)?$" | sort -u)"
  [ -z "$bad" ] || fail "own code references output functions: $bad"
fi
if [ "$lean" = 1 ] && grep -qE '\bAddVectoredExceptionHandler\b' <<<"$dump"; then
  fail "links the thread library (imports AddVectoredExceptionHandler)"
fi
echo "OK: $file exports [$(echo $exports)], imports [$(echo $imports)]"
exit 0
