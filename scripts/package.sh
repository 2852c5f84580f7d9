#!/usr/bin/env bash
# Packs the release: DIST_DIR/corvelle-plugins-<version>.zip holding the
# five plug-ins and corvelle-check.exe from DIST_DIR and the player's files
# from package/, and nothing else. The version is the one in VERSION.
#
# The zip is reproducible: the same inputs give the same bytes. Entries come
# in a fixed order, each with the same time stamp (the time of the commit
# checked out, or SOURCE_DATE_EPOCH when set, else 2000-01-01), the same
# permissions, and no extra attributes (owner, Unix times).
# usage: package.sh [DIST_DIR]   (default: dist/ of this tree)
# Installs when missing: zip.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
dist="$(cd "${1:-$root/dist}" && pwd)"
# shellcheck source=ensure-packages.sh
source "$root/scripts/ensure-packages.sh"
ensure_packages zip

version="$(head -n 1 "$root/VERSION")"
if ! [[ "$version" =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]]; then
  echo "package.sh: VERSION must hold MAJOR.MINOR.PATCH, not '$version'" >&2
  exit 1
fi

# The archive's order.
built=(Freshcoat.asi Bindery.asi Farsight.asi Stainward.dll Faultbox.asi corvelle-check.exe)
player=(Freshcoat.ini README.txt)

if [ -n "${SOURCE_DATE_EPOCH:-}" ]; then
  stamp="$SOURCE_DATE_EPOCH"
elif stamp="$(git -C "$root" log -1 --format=%ct 2>/dev/null)" && [ -n "$stamp" ]; then
  :
else
  stamp=946684800   # 2000-01-01 00:00:00 UTC
fi

stage="$(mktemp -d)"
trap 'rm -rf "$stage"' EXIT
for name in "${built[@]}"; do
  if [ ! -f "$dist/$name" ]; then
    echo "package.sh: $dist/$name is missing: build the plug-ins first" >&2
    exit 1
  fi
  cp "$dist/$name" "$stage/$name"
done
for name in "${player[@]}"; do
  cp "$root/package/$name" "$stage/$name"
done
names=("${built[@]}" "${player[@]}")
for name in "${names[@]}"; do
  chmod 0644 "$stage/$name"
  touch -d "@$stamp" "$stage/$name"
done

zip_name="corvelle-plugins-$version.zip"
rm -f "$dist"/corvelle-plugins-*.zip
# Zip keeps local times: read them in UTC so that the stamp does not depend
# on the machine's zone. -X: no extra attributes; -D: no directory entries.
(cd "$stage" && TZ=UTC zip -q -X -D -9 "$stage/$zip_name" "${names[@]}")
mv "$stage/$zip_name" "$dist/$zip_name"
echo "Package: $dist/$zip_name"
