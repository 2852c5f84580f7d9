#!/usr/bin/env bash
# Builds the plug-ins and corvelle-check.exe for Windows into dist/, then
# packs them with the player's files into
# dist/corvelle-plugins-<version>.zip (scripts/package.sh).
# usage: build-plugins.sh [--build-dir DIR] [--dist-dir DIR]
#   defaults: build/product and dist/ of this tree.
# Installs when missing: cmake, make, g++-mingw-w64-i686-posix, zip.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$root/build/product"
dist="$root/dist"
while [ $# -gt 0 ]; do
  case "$1" in
    --build-dir) build="$2"; shift 2 ;;
    --dist-dir) dist="$2"; shift 2 ;;
    *) echo "usage: build-plugins.sh [--build-dir DIR] [--dist-dir DIR]" >&2; exit 2 ;;
  esac
done
# shellcheck source=ensure-packages.sh
source "$root/scripts/ensure-packages.sh"
ensure_packages cmake make g++-mingw-w64-i686-posix zip

cmake -S "$root" -B "$build" \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw-i686.cmake" \
  -DCMAKE_BUILD_TYPE=Release \
  -DCORVELLE_DIST_DIR="$dist"
cmake --build "$build" -j"$(nproc)"
"$root/scripts/package.sh" "$dist"
echo "Plug-ins are in $dist:"
ls -l "$dist"
