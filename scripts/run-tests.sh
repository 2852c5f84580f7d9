#!/usr/bin/env bash
# Builds the plug-ins, then the test bed, and runs every test.
# Installs when missing: cmake, make, g++-mingw-w64-i686-posix (product
# build and its inspection), zip and unzip (the release package and its
# checks), g++-multilib (32-bit test bed), qemu-user
# (runs the 32-bit tests), googletest (built from source for -m32),
# libxbyak-dev (machine code of the stand-in game), locales (the locale
# sources from which a test builds a decimal-comma locale); then runs the
# fuzz targets' short runs (scripts/run-fuzz.sh, which installs clang-14 and
# its sanitizer runtimes) and the Windows lane (scripts/windows-lane.sh),
# which installs what it needs.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# shellcheck source=ensure-packages.sh
source "$root/scripts/ensure-packages.sh"
ensure_packages cmake make g++-mingw-w64-i686-posix zip unzip g++-multilib qemu-user googletest libxbyak-dev locales

"$root/scripts/build-plugins.sh"

cmake -S "$root" -B "$root/build/testbed" \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-testbed-i386.cmake" \
  -DCMAKE_BUILD_TYPE=Release \
  -DCORVELLE_DIST_DIR="$root/dist"
cmake --build "$root/build/testbed" -j"$(nproc)"
(cd "$root/build/testbed" && ctest --output-on-failure -j"$(nproc)")

"$root/scripts/run-fuzz.sh"
CORVELLE_PLUGINS_BUILT=1 "$root/scripts/windows-lane.sh"
"$root/scripts/demo.sh"
