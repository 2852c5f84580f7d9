#!/usr/bin/env bash
# The Windows lane: the shipped plug-ins in dist/ run under Wine (32-bit,
# Debian bookworm's 8.0) inside an emulated x86-64 machine with a virtual X
# display, loaded into a plain program and into CorvelleHost.exe, a
# game-shaped host at 0x400000. Boots the machine once, runs every check,
# powers it off and prints each check, the measurements (NOTE lines) and a
# closing line "N passed, M failed". Exits non-zero when a check fails or
# the machine does not come back in time.
#
# The machine image is built on first use (6 to 15 minutes on 2 cores,
# depending on what else runs) and kept outside the checkout in
# /var/cache/corvelle-lane (CORVELLE_LANE_CACHE), keyed by its recipe; every
# boot runs on a throw-away overlay of it.
# Installs when missing: qemu-system-x86, debootstrap, e2fsprogs (the
# machine), g++ (the host image writer), libxbyak-dev (the lane's runtime),
# and what the plug-in build needs.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# shellcheck source=ensure-packages.sh
source "$root/scripts/ensure-packages.sh"
ensure_packages qemu-system-x86 debootstrap e2fsprogs g++ libxbyak-dev
started=$(date +%s)

# The files under test are the product build's (the test command has just
# built them when it calls the lane).
if [ -z "${CORVELLE_PLUGINS_BUILT:-}" ]; then
  "$root/scripts/build-plugins.sh" >/dev/null
fi
for plugin in Freshcoat.asi Bindery.asi Farsight.asi Stainward.dll Faultbox.asi; do
  [ -f "$root/dist/$plugin" ] || { echo "lane: dist/$plugin is missing"; exit 1; }
done

image="$("$root/scripts/lane/ensure-image.sh")"

echo "lane: building the host and its runtime"
build="$root/build/lane"
generated="$build/generated"
mkdir -p "$generated"
g++ -std=c++20 -O1 -I"$root" -o "$generated/write_host_image" \
  "$root/testbed/lane/write_host_image.cpp" "$root/testbed/game/image_layout_table.cpp"
"$generated/write_host_image" "$generated" --stub fmodex.dll --stub fmod_event.dll
cmake -S "$root/testbed/lane" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-mingw-i686.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DLANE_GENERATED="$generated" >/dev/null
cmake --build "$build" -j"$(nproc)" >/dev/null

share="$(mktemp -d /tmp/corvelle-lane.XXXXXX)"
trap 'rm -rf "$share"' EXIT
mkdir -p "$share/in/host" "$share/in/plain" "$share/out"
for folder in host plain; do
  cp "$root"/dist/* "$build/CorvelleLane.dll" "$share/in/$folder/"
done
cp "$generated/CorvelleHost.exe" "$build/fmodex.dll" "$build/fmod_event.dll" "$share/in/host/"
cp "$root/tests/farsight/fixtures/Farsight.ini" "$share/in/host/Farsight.expected.ini"
cp "$build/LanePlain.exe" "$share/in/plain/"
cp "$root/scripts/lane/guest-run.sh" "$share/guest-run.sh"

echo "lane: booting the machine"
booted=$(date +%s)
boot_status=0
"$root/scripts/lane/boot.sh" "$image" "$share" 1200 || boot_status=$?
echo "lane: the machine ran for $(( $(date +%s) - booted )) s ($(tr '\n' ' ' 2>/dev/null <"$share/out/status.txt"))"
if [ "$boot_status" -ne 0 ]; then
  echo "lane: the end of the machine's serial log:"
  tail -n 20 "$share/serial.log" 2>/dev/null || true
fi
results_status=0
LANE_BOOT_STATUS=$boot_status "$root/scripts/lane/read-results.sh" "$share/out" plain host || results_status=$?
if [ -n "${CORVELLE_LANE_KEEP:-}" ]; then
  mkdir -p "$CORVELLE_LANE_KEEP" && cp -r "$share/out" "$share/guest.log" "$CORVELLE_LANE_KEEP/" 2>/dev/null || true
fi
echo "lane: done in $(( $(date +%s) - started )) s"
[ "$boot_status" -eq 0 ] && [ "$results_status" -eq 0 ]
