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

failed=()
for target in "${targets[@]}"; do
  program="$build/fuzz_$target"
  corpus="$root/tests/fuzz/corpus/$target"
  dict="$root/tests/fuzz/dictionaries/$target.dict"
  findings="$build/findings/$target"
  log="$build/logs/$target.log"
  mkdir -p "$findings" "$(dirname "$log")"
  : > "$log"
  if [ ! -x "$program" ] || [ ! -d "$corpus" ]; then
    echo "fuzz $target: no such target or no corpus" >&2
    failed+=("$target")
    continue
  fi
  dict_option=()
  [ -f "$dict" ] && dict_option=(-dict="$dict")

  # Every file of the tree's corpus once, named on the command line.
  mapfile -t seeds < <(find "$corpus" -type f | sort)
  if [ ${#seeds[@]} -eq 0 ]; then
    echo "fuzz $target: the corpus is empty" >&2
    failed+=("$target")
    continue
  fi
  if ! timeout --kill-after=10 600 qemu-i386 "$program" "${common[@]}" \
      -artifact_prefix="$findings/" "${seeds[@]}" >>"$log" 2>&1; then
    echo "fuzz $target: replaying the corpus failed; see $log and $findings" >&2
    failed+=("$target")
    continue
  fi

  work="$scratch/$target"
  mkdir -p "$work"
  if [ "$mode" = long ]; then
    kept="$build/kept-corpus/$target"
    if [ ! -d "$kept" ]; then
      mkdir -p "$kept"
      cp "${seeds[@]}" "$kept/"
    fi
    cp "$kept"/. "$work/" -r
    run=(-max_total_time="$seconds")
    limit=$((seconds + 600))
  else
    cp "${seeds[@]}" "$work/"
    run=(-seed=1 -runs=20000)
    limit=900
  fi
  # libFuzzer skips empty files (it always runs the empty input itself).
  expected="$(find "$work" -type f -size +0 | wc -l)"
  status=0
  timeout --kill-after=10 "$limit" qemu-i386 "$program" "${common[@]}" "${run[@]}" "${dict_option[@]}" \
    -artifact_prefix="$findings/" "$work" >>"$log" 2>&1 || status=$?
  found="$(sed -n 's/^INFO: *\([0-9][0-9]*\) files found in .*/\1/p' "$log" | tail -1)"
  if [ "${found:-0}" -lt "$expected" ]; then
    echo "fuzz $target: libFuzzer read ${found:-0} of $expected corpus files; see $log" >&2
    failed+=("$target")
  elif [ "$status" -ne 0 ]; then
    echo "fuzz $target: finding (status $status); see $log and $findings" >&2
    failed+=("$target")
  else
    echo "fuzz $target: $(grep -E '^Done [0-9]+ runs' "$log" | tail -1) from $expected corpus files"
  fi
  if [ "$mode" = long ]; then
    cp -r "$work"/. "$build/kept-corpus/$target/"
  fi
done

if [ ${#failed[@]} -ne 0 ]; then
  echo "fuzzing failed for: ${failed[*]}" >&2
  exit 1
fi
echo "fuzzing passed: ${#targets[@]} target(s)"
