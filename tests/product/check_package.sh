#!/usr/bin/env bash
# Inspects the release package dist/corvelle-plugins-<version>.zip: it holds
# exactly the five plug-ins, corvelle-check.exe, Freshcoat.ini and
# README.txt, in that order, each byte for byte the file of dist/ or
# package/ it was made from, all with one time stamp and no extra fields;
# the player's files keep to 78 characters a line.
# usage: check_package.sh SOURCE_DIR DIST_DIR
set -uo pipefail
source_dir="$1"
dist="$2"
version="$(head -n 1 "$source_dir/VERSION")"
zip_file="$dist/corvelle-plugins-$version.zip"
fail() { echo "FAIL: $zip_file: $*"; exit 1; }
[ -f "$zip_file" ] || fail "missing: run scripts/build-plugins.sh"

built=(Freshcoat.asi Bindery.asi Farsight.asi Stainward.dll Faultbox.asi corvelle-check.exe)
player=(Freshcoat.ini README.txt)
expected="$(printf '%s\n' "${built[@]}" "${player[@]}")"
listed="$(zipinfo -1 "$zip_file")" || fail "not a readable zip"
[ "$listed" = "$expected" ] || fail "entries are
$listed
instead of
$expected"

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
for name in "${built[@]}"; do
  unzip -p "$zip_file" "$name" > "$work/$name" || fail "cannot extract $name"
  cmp -s "$work/$name" "$dist/$name" || fail "$name differs from $dist/$name"
done
for name in "${player[@]}"; do
  unzip -p "$zip_file" "$name" > "$work/$name" || fail "cannot extract $name"
  cmp -s "$work/$name" "$source_dir/package/$name" || fail "$name differs from package/$name"
  long="$(tr -d '\r' < "$source_dir/package/$name" | awk 'length > 78 { print FNR }' | head -n 3)"
  [ -z "$long" ] || fail "package/$name: lines longer than 78 characters: $long"
done

# One time stamp, one set of permissions, no extra fields (owner, Unix
# times) in any entry.
stamps="$(zipinfo -T -l "$zip_file" | awk 'NF >= 9 && $1 ~ /^-/ { print $1, $8 }' | sort -u)"
[ "$(printf '%s\n' "$stamps" | wc -l)" -eq 1 ] || fail "entries differ in permissions or time: $stamps"
extras="$(zipinfo -v "$zip_file" | grep -c 'length of extra field: *[1-9]')"
[ "$extras" -eq 0 ] || fail "$extras entries carry extra fields"
echo "ok: $zip_file"
