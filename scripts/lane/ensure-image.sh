#!/usr/bin/env bash
# Prints the directory of the lane's machine image, building it first when
# this machine has none for the current recipe. The image lives outside the
# checkout, keyed by the recipe's files, is built under a temporary name and
# renamed into place only when complete.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
cache="${CORVELLE_LANE_CACHE:-/var/cache/corvelle-lane}"
# boot.sh takes part too: it boots the image once to make the Wine prefix.
key="$(cat "$here/build-image.sh" "$here/guest-init.sh" "$here/boot.sh" | sha256sum | cut -c1-16)"
final="$cache/image-$key"
# debootstrap, chroot and the mounts need root.
sudo=""
if [ "$(id -u)" -ne 0 ]; then
  sudo="sudo"
fi
$sudo mkdir -p "$cache"
# Anyone may take the lock; only the builder (root) writes images.
$sudo touch "$cache/build.lock"
$sudo chmod 0666 "$cache/build.lock"
exec 9>>"$cache/build.lock"
flock 9
if [ ! -f "$final/image.ext4" ]; then
  tmp="$cache/image-$key.building.$$"
  $sudo rm -rf "$cache"/image-"$key".building.*
  $sudo mkdir -p "$tmp"
  echo "lane: no machine image for this recipe on this machine; building one (6 to 15 minutes on 2 cores)" >&2
  start=$(date +%s)
  if ! $sudo "$here/build-image.sh" "$tmp" >&2; then
    echo "lane: FAILED to build the machine image (logs kept in $tmp)" >&2
    exit 1
  fi
  $sudo mv "$tmp" "$final"
  echo "lane: machine image built in $(( $(date +%s) - start )) s" >&2
fi
echo "$final"
