#!/usr/bin/env bash
# Reads a plug-in's object code and checks that replacements of stdcall
# functions remove exactly their own arguments: every return instruction of
# each named function, its cold part (.text.unlikely) included, must be
# "ret $BYTES". A replacement that returns with a plain "ret" or the wrong
# count leaves the game's stack off by that much after every call, which no
# test on the test bed's cdecl-agnostic stand-ins would show. Handlers the
# C runtime calls as cdecl are the other way round: every return must be a
# plain "ret", or the runtime's own cleanup after the call removes the
# arguments a second time.
# usage: check_callee_cleanup.sh OBJECTS NAME=BYTES...
#   OBJECTS: a folder searched for *.obj, or one object file.
#   NAME: the function's name as it demangles (before its parameter list);
#   every definition of that name is checked. BYTES: decimal or 0x-hex, or
#   "cdecl" for a plain "ret" and no stdcall decoration.
# Fails when a name has no definition, when a definition has no return
# instruction at all, when it carries another stdcall decoration (@N, or
# any for cdecl), and when it leaves by a jump out of its own code (a tail
# call, whose stack cleanup is the callee's and cannot be read here).
set -uo pipefail
[ $# -ge 2 ] || { echo "usage: $0 OBJECTS NAME=BYTES..."; exit 2; }
objects="$1"; shift
objdump=i686-w64-mingw32-objdump

if [ -d "$objects" ]; then
  mapfile -t files < <(find "$objects" -name '*.obj' | sort)
else
  files=("$objects")
fi
[ "${#files[@]}" -gt 0 ] && [ -f "${files[0]}" ] || { echo "FAIL: no object files at $objects (run the plug-in build first)"; exit 1; }

wanted=""
for pair in "$@"; do
  name="${pair%=*}"
  bytes="${pair##*=}"
  [ -n "$name" ] && [ "$name" != "$pair" ] && [[ "$bytes" =~ ^(0x[0-9a-fA-F]+|[0-9]+|cdecl)$ ]] ||
    { echo "FAIL: bad pair '$pair' (NAME=BYTES)"; exit 2; }
  [ "$bytes" = cdecl ] || bytes=$((bytes))
  wanted+="$name $bytes"$'\n'
done

status=0
# One object at a time: block addresses are per object and section.
found=""
for file in "${files[@]}"; do
  dump="$($objdump -d -r -C --no-show-raw-insn "$file" 2>&1)" || { echo "FAIL: objdump failed on $file: $dump"; exit 1; }
  result="$(awk -v wanted="$wanted" -v file="$file" '
    function hex(text,    i, c, value) {
      sub(/^0x/, "", text); value = 0
      for (i = 1; i <= length(text); i++) {
        c = index("0123456789abcdef", tolower(substr(text, i, 1)))
        if (c == 0) return -1
        value = value * 16 + c - 1
      }
      return value
    }
    # A cold part is named after its function: "F.cold", "F.cold.N" or
    # "F [clone .cold]".
    function base_of(name) {
      sub(/( \[clone \.cold(\.[0-9]+)?\]|\.cold(\.[0-9]+)?)$/, "", name)
      return name
    }
    function is_cold(name) { return base_of(name) != name }
    function matches(full, want) {
      return full == want || index(full, want "(") == 1 || index(full, want "@") == 1
    }
    # The block holding offset `at` of section `section`, or 0.
    function block_at(section, at,    b) {
      for (b = 1; b <= blocks; b++)
        if (bsection[b] == section && at >= bstart[b] && (bend[b] < 0 || at < bend[b])) return b
      return 0
    }
    function block_named(name,    b) {
      for (b = 1; b <= blocks; b++) if (bname[b] == name) return b
      return 0
    }
    BEGIN {
      count = split(wanted, lines, "\n")
      for (i = 1; i <= count; i++) {
        if (lines[i] == "") continue
        split(lines[i], pair, " ")
        wants++; wname[wants] = pair[1]
        wcdecl[wants] = pair[2] == "cdecl"; wbytes[wants] = wcdecl[wants] ? 0 : pair[2] + 0
      }
    }
    /^Disassembly of section / { section = $4; sub(/:$/, "", section); next }
    /^[0-9a-f]+ <.*>:$/ {
      blocks++
      bstart[blocks] = hex($1); bend[blocks] = -1; bsection[blocks] = section
      name = substr($0, index($0, "<") + 1); bname[blocks] = substr(name, 1, length(name) - 2)
      if (last[section]) bend[last[section]] = bstart[blocks]
      last[section] = blocks
      next
    }
    /^\t\t\t[0-9a-f]+: / {
      # A relocation of the instruction before it: offset, type, symbol.
      line = $0; sub(/^\t+/, "", line)
      split(line, fields, "\t")
      split(fields[1], head, " "); sub(/:$/, "", head[1])
      rsym[insns] = fields[2]; roff[insns] = hex(head[1])
      next
    }
    /^ *[0-9a-f]+:\t/ {
      if (!blocks) next
      insns++
      split($0, fields, "\t")
      at = fields[1]; gsub(/[ :]/, "", at)
      text = fields[2]
      # Prefixes that do not change what the instruction does to the stack.
      while (text ~ /^(repz|repnz|rep|bnd|notrack|ds|cs) /) sub(/^[a-z]+ +/, "", text)
      iblock[insns] = blocks; iaddr[insns] = hex(at); itext[insns] = text
      next
    }
    END {
      for (w = 1; w <= wants; w++) {
        for (b = 1; b <= blocks; b++) {
          if (is_cold(bname[b]) || bsection[b] !~ /^\.text/ || !matches(bname[b], wname[w])) continue
          hot = b; full = bname[b]
          own[hot] = 1; parts = "hot part"
          cold = ""
          for (c = 1; c <= blocks; c++)
            if (c != hot && is_cold(bname[c]) && base_of(bname[c]) == full) { own[c] = 1; cold = cold " " c }
          if (cold != "") parts = parts " and cold part"
          problems = ""; rets = 0
          if (wcdecl[w]) {
            if (match(full, /@[0-9]+$/)) problems = problems "; stdcall decoration " substr(full, RSTART)
          } else if (match(full, /@[0-9]+$/)) {
            decorated = substr(full, RSTART + 1) + 0
            if (decorated != wbytes[w]) problems = problems "; decorated @" decorated
          } else {
            problems = problems "; no stdcall decoration (@" wbytes[w] ")"
          }
          for (i = 1; i <= insns; i++) {
            if (!own[iblock[i]]) continue
            text = itext[i]; split(text, words, /[ \t]+/); op = words[1]
            where = sprintf("0x%x", iaddr[i]) (is_cold(bname[iblock[i]]) ? " (cold)" : "")
            if (op ~ /^(ret|retl|retw|lret|lretl|iret|iretl|iretw)$/) {
              rets++
              removes = 0
              if (words[2] ~ /^\$0x[0-9a-f]+$/) removes = hex(substr(words[2], 2))
              else if (words[2] != "") removes = -1
              if (op !~ /^retl?$/ || removes != wbytes[w])
                problems = problems "; " text " at " where
            } else if (op ~ /^j/) {
              if (words[2] ~ /^\*/) {
                # A jump through a table of cases stays inside the function.
                if (words[2] !~ /\(,%e[a-z][a-z],4\)$/) problems = problems "; leaves by " text " at " where
                continue
              }
              target = hex(words[2])
              if (i in rsym) {
                # The field holds the target relative to the symbol.
                target = target - (roff[i] + 4)
                if (rsym[i] ~ /^\./) tsection = rsym[i]
                else {
                  named = block_named(rsym[i])
                  if (!named) { problems = problems "; leaves by a jump to " rsym[i] " at " where; continue }
                  tsection = bsection[named]; target = target + bstart[named]
                }
              } else {
                tsection = bsection[iblock[i]]
              }
              into = block_at(tsection, target)
              if (!into || !own[into])
                problems = problems "; leaves by a jump to " (into ? bname[into] : tsection sprintf("+0x%x", target)) " at " where
            }
          }
          if (rets == 0) problems = problems "; no return instruction found"
          if (wcdecl[w]) {
            if (problems == "") printf "OK: %s (%s): %d return(s), each a plain ret\n", full, parts, rets
            else printf "FAIL: %s (%s) must return with a plain ret: %s\n", full, parts, substr(problems, 3)
          } else if (problems == "") printf "OK: %s (%s): %d return(s), each ret $0x%x\n", full, parts, rets, wbytes[w]
          else printf "FAIL: %s (%s) must remove 0x%x bytes: %s\n", full, parts, wbytes[w], substr(problems, 3)
          own[hot] = 0
          n = split(cold, list, " "); for (k = 1; k <= n; k++) own[list[k]] = 0
        }
      }
    }' <<<"$dump")" || { echo "FAIL: reading $file: $result"; exit 1; }
  [ -n "$result" ] || continue
  echo "$result" | sed -E "s#^(OK|FAIL): #\1: ${file##*/}: #"
  grep -q '^FAIL' <<<"$result" && status=1
  found+="$result"$'\n'
done

# Every name must have been found in some object.
while read -r name bytes; do
  [ -n "$name" ] || continue
  awk -v name="$name" 'index($0, "OK: " name) == 1 || index($0, "FAIL: " name) == 1 { c = substr($0, index($0, name) + length(name), 1); if (c == "(" || c == "@" || c == " ") found = 1 } END { exit !found }' <<<"$found" || { echo "FAIL: $name: no definition in the object code"; status=1; }
done <<<"$wanted"
exit "$status"
