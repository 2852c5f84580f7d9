#!/usr/bin/env bash
# The same commit built twice gives the same release package: builds the
# product a second time, in a build directory and a dist directory of its
# own outside the tree, packs it, and compares the zip with dist/'s byte
# for byte (dist/ must come from this checkout: scripts/build-plugins.sh).
# usage: check_package_reproducible.sh SOURCE_DIR DIST_DIR
set -uo pipefail
source_dir="$1"
dist="$2"
version="$(head -n 1 "$source_dir/VERSION")"
zip_name="corvelle-plugins-$version.zip"
fail() { echo "FAIL: $*"; exit 1; }
[ -f "$dist/$zip_name" ] || fail "$dist/$zip_name is missing: run scripts/build-plugins.sh"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
"$source_dir/scripts/build-plugins.sh" --build-dir "$work/build" --dist-dir "$work/dist" \
  > "$work/build.log" 2>&1 || { tail -n 30 "$work/build.log"; fail "the second build failed"; }
for name in Freshcoat.asi Bindery.asi Farsight.asi Stainward.dll Faultbox.asi corvelle-check.exe; do
  cmp "$dist/$name" "$work/dist/$name" || fail "$name differs between the two builds"
done
if ! cmp "$dist/$zip_name" "$work/dist/$zip_name"; then
  # Same files, other zip: say whether the time stamps tell why (the
  # commit checked out when each was packed).
  fail "$zip_name differs between the two builds; entries stamped $(zipinfo -T -l "$dist/$zip_name" | awk 'NF >= 9 && $1 ~ /^-/ { print $8; exit }') in $dist, $(zipinfo -T -l "$work/dist/$zip_name" | awk 'NF >= 9 && $1 ~ /^-/ { print $8; exit }') in the second build"
fi
echo "ok: two builds give the same $zip_name"
