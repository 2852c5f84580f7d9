#!/usr/bin/env bash
# Builds the test bed's benchmarks and runs them (on demand only; the test
# suite never runs them). They are 32-bit code under qemu-i386 on the
# stand-in's real clock, so they measure this machine under emulation, not
# Windows.
# Installs when missing: cmake, make, g++-multilib, qemu-user, googletest,
# libxbyak-dev (as the test bed needs), and Google Benchmark for -m32:
# Debian's libbenchmark-dev:i386, beside any 64-bit one, which needs the
# i386 architecture known to dpkg (added when it is not).
# Arguments are passed to the benchmark binary (e.g. --benchmark_filter=hz:60).
# CORVELLE_BENCH_BUILD_DIR chooses the build directory (build/benchmarks).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# shellcheck source=ensure-packages.sh
source "$root/scripts/ensure-packages.sh"

if ! dpkg --print-foreign-architectures | grep -qx i386; then
  echo "Adding the i386 architecture to dpkg (for libbenchmark-dev:i386)"
  sudo=""
  if [ "$(id -u)" -ne 0 ]; then
    sudo="sudo"
  fi
  $sudo dpkg --add-architecture i386
fi
# ensure_packages updates the package lists before it installs anything.
ensure_packages cmake make g++-multilib qemu-user googletest libxbyak-dev libbenchmark-dev:i386

build="${CORVELLE_BENCH_BUILD_DIR:-$root/build/benchmarks}"
cmake -S "$root" -B "$build" \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-testbed-i386.cmake" \
  -DCMAKE_BUILD_TYPE=Release \
  -DCORVELLE_DIST_DIR="$root/dist" \
  -DCORVELLE_BENCHMARKS=ON
cmake --build "$build" -j"$(nproc)" --target freshcoat_bench
qemu-i386 "$build/bench/freshcoat_bench" "$@"
