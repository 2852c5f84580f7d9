#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, 32-bit, ASan and UBSan) and runs them
# under qemu-i386.
#
#   scripts/run-fuzz.sh [TARGET...]
#       What the test command runs: each target replays its corpus from
#       tests/fuzz/corpus/, then fuzzes 20,000 runs from seed 1. Fails on
#       any finding (kept in build/fuzz/findings/<target>/).
#   scripts/run-fuzz.sh --long [--seconds N] [TARGET...]
#       A long run per target (3600 s unless --seconds), random seed. The
#       corpus it grows is kept in build/fuzz/kept-corpus/<target>/ and
#       starts from there next time.
#
# Installs when missing: cmake, make, clang-14 and libclang-rt-14-dev (the
# i386 libFuzzer and sanitizer runtimes), g++-multilib (32-bit C++ library)
# and qemu-user.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# shellcheck source=ensure-packages.sh
source "$root/scripts/ensure-packages.sh"

mode=ci
seconds=3600
targets=()
while [ $# -gt 0 ]; do
  case "$1" in
    --long) mode=long ;;
    --seconds) seconds="$2"; shift ;;
    -*) echo "usage: $0 [--long [--seconds N]] [TARGET...]" >&2; exit 3 ;;
    *) targets+=("$1") ;;
  esac
  shift
done

ensure_packages cmake make clang-14 libclang-rt-14-dev g++-multilib qemu-user

build="$root/build/fuzz"
cmake -S "$root" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-fuzz-i386.cmake" \
  -DCORVELLE_FUZZING=ON -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j"$(nproc)"
if [ ${#targets[@]} -eq 0 ]; then
  mapfile -t targets < "$build/fuzz_targets.txt"
fi

# Under qemu: LeakSanitizer's thread cannot start (the process would spin),
# ASan needs qemu to stay below 3 GiB, and libFuzzer's memory watcher keeps
# -timeout from firing. libFuzzer reads its corpus folder with 32-bit
# readdir, which fails on large-inode file systems: the working corpus
# lives on tmpfs.
export ASAN_OPTIONS=detect_leaks=0 QEMU_RESERVED_VA=0xc0000000 UBSAN_OPTIONS=print_stacktrace=1
common=(-rss_limit_mb=0 -timeout=10)
scratch_parent=/dev/shm
[ -d "$scratch_parent" ] && [ -w "$scratch_parent" ] || scratch_parent="${TMPDIR:-/tmp}"
scratch="$(mktemp -d "$scratch_parent/corvelle-fuzz-XXXXXX")"
trap 'rm -rf "$scratch"' EXIT

# One target: replay, then fuzz. Says what happened; fails on a finding.
fuzz_target() {
  local target="$1"
  local program="$build/fuzz_$target"
  local corpus="$root/tests/fuzz/corpus/$target"
  local dict="$root/tests/fuzz/dictionaries/$target.dict"
  local findings="$build/findings/$target"
  local log="$build/logs/$target.log"
  mkdir -p "$findings" "$(dirname "$log")"
  : > "$log"
  if [ ! -x "$program" ] || [ ! -d "$corpus" ]; then
    echo "fuzz $target: no such target or no corpus" >&2
    return 1
  fi
  local dict_option=()
  [ -f "$dict" ] && dict_option=(-dict="$dict")

  # Every file of the tree's corpus once, named on the command line.
  local seeds=()
  mapfile -t seeds < <(find "$corpus" -type f | sort)
  if [ ${#seeds[@]} -eq 0 ]; then
    echo "fuzz $target: the corpus is empty" >&2
    return 1
  fi
  local began=$SECONDS
  if ! timeout --kill-after=10 900 qemu-i386 "$program" "${common[@]}" \
      -artifact_prefix="$findings/" "${seeds[@]}" >>"$log" 2>&1; then
    echo "fuzz $target: replaying the corpus failed; findings in $findings; the log ends:" >&2
    tail -n 40 "$log" >&2
    return 1
  fi

  local work="$scratch/$target"
  mkdir -p "$work"
  local run limit
  if [ "$mode" = long ]; then
    local kept="$build/kept-corpus/$target"
    if [ ! -d "$kept" ]; then
      mkdir -p "$kept"
      cp "${seeds[@]}" "$kept/"
    fi
    cp -r "$kept"/. "$work/"
    run=(-max_total_time="$seconds")
    limit=$((seconds + 900))
  else
    cp "${seeds[@]}" "$work/"
    run=(-seed=1 -runs=20000)
    limit=2700
  fi
  # libFuzzer skips empty files (it always runs the empty input itself).
  local expected
  expected="$(find "$work" -type f -size +0 | wc -l)"
  local status=0
  timeout --kill-after=10 "$limit" qemu-i386 "$program" "${common[@]}" "${run[@]}" "${dict_option[@]}" \
    -artifact_prefix="$findings/" "$work" >>"$log" 2>&1 || status=$?
  if [ "$mode" = long ]; then
    cp -r "$work"/. "$build/kept-corpus/$target/"
  fi
  local found
  found="$(sed -n 's/^INFO: *\([0-9][0-9]*\) files found in .*/\1/p' "$log" | tail -1)"
  if [ "${found:-0}" -lt "$expected" ]; then
    echo "fuzz $target: libFuzzer read ${found:-0} of $expected corpus files; see $log" >&2
    return 1
  fi
  if [ "$status" -ne 0 ]; then
    echo "fuzz $target: finding (status $status); findings in $findings; the log ends:" >&2
    tail -n 40 "$log" >&2
    return 1
  fi
  echo "fuzz $target: $(grep -E '^Done [0-9]+ runs' "$log" | tail -1) from $expected corpus files," \
    "$((SECONDS - began)) s with the replay"
}

# One process per target (libFuzzer's own -fork and -jobs would start their
# children without qemu), as many targets at once as there are processors.
jobs="$(nproc)"
declare -A running=()
failed=()
# Waits for one target to end and keeps its result.
collect_one() {
  local pid="" status=0
  wait -n -p pid || status=$?
  [ -n "$pid" ] || return 0
  [ "$status" -eq 0 ] || failed+=("${running[$pid]}")
  unset "running[$pid]"
}
for target in "${targets[@]}"; do
  while [ ${#running[@]} -ge "$jobs" ]; do
    collect_one
  done
  fuzz_target "$target" &
  running[$!]="$target"
done
while [ ${#running[@]} -gt 0 ]; do
  collect_one
done

if [ ${#failed[@]} -ne 0 ]; then
  echo "fuzzing failed for: ${failed[*]}" >&2
  exit 1
fi
echo "fuzzing passed: ${#targets[@]} target(s)"
