#!/usr/bin/env bash
# Shows the pack at work: builds the test bed's stand-in game and the five
# plug-ins (in build/testbed, as scripts/run-tests.sh configures it, so
# after the tests only the demo links), then runs the demo under qemu-i386:
# the plug-ins loaded into the stand-in game, a short scripted play, and a
# report of what each did. Exits with the demo's status (0: all five at
# work).
# Installs when missing: cmake, make, g++-multilib (32-bit test bed),
# qemu-user (runs it), googletest (the test bed's build files name it),
# libxbyak-dev (machine code of the stand-in game).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# shellcheck source=ensure-packages.sh
source "$root/scripts/ensure-packages.sh"
ensure_packages cmake make g++-multilib qemu-user googletest libxbyak-dev

cmake -S "$root" -B "$root/build/testbed" \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-testbed-i386.cmake" \
  -DCMAKE_BUILD_TYPE=Release \
  -DCORVELLE_DIST_DIR="$root/dist" >/dev/null
cmake --build "$root/build/testbed" -j"$(nproc)" --target corvelle-demo >/dev/null

status=0
qemu-i386 "$root/build/testbed/testbed/demo/corvelle-demo" || status=$?
exit "$status"
