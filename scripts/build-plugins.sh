#!/usr/bin/env bash
# Builds the plug-ins for Windows into dist/.
# Installs when missing: cmake, make, g++-mingw-w64-i686-posix.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# shellcheck source=ensure-packages.sh
source "$root/scripts/ensure-packages.sh"
ensure_packages cmake make g++-mingw-w64-i686-posix

cmake -S "$root" -B "$root/build/product" \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw-i686.cmake" \
  -DCMAKE_BUILD_TYPE=Release
cmake --build "$root/build/product" -j"$(nproc)"
echo "Plug-ins are in $root/dist:"
ls -l "$root/dist"
