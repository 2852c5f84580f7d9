#!/usr/bin/env bash
# Builds the lane's machine image into the directory given: a Debian
# bookworm root with 32-bit Wine and a virtual X display, as an ext4 image,
# plus the kernel and initrd to boot it, and a Wine prefix made once inside
# it. Everything comes from Debian packages. Runs as root (debootstrap,
# chroot).
set -euo pipefail
out="$1"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
mirror="$(sed -n 's/^URIs: *//p' /etc/apt/sources.list.d/debian.sources 2>/dev/null | head -n1)"
mirror="${mirror:-http://deb.debian.org/debian}"
root="$out/root"
mkdir -p "$root"

cleanup_mounts() {
  for m in dev/pts dev proc sys; do
    umount -l "$root/$m" 2>/dev/null || true
  done
}
trap cleanup_mounts EXIT

echo "lane image: debootstrap bookworm from $mirror"
debootstrap --variant=minbase bookworm "$root" "$mirror" >"$out/debootstrap.log" 2>&1 ||
  { tail -n 30 "$out/debootstrap.log"; exit 1; }
cp /etc/resolv.conf "$root/etc/resolv.conf"
mount -t proc proc "$root/proc"
mount -t sysfs sys "$root/sys"
mount --bind /dev "$root/dev"
mount --bind /dev/pts "$root/dev/pts"
# Wine refuses top-level windows without an X display: Xvfb gives it one,
# and the X and OpenGL libraries Wine's own package recommends (its X11
# driver loads them at run time) and its fonts let it draw windows and
# dialog boxes there. The rest of Wine's recommendations (sound, printing,
# cameras, network authentication) is left out.
display="xvfb fonts-wine"
for library in libxcomposite1 libxcursor1 libxfixes3 libxi6 libxinerama1 libxrandr2 libxrender1 libxxf86vm1 \
  libgl1 libgl1-mesa-dri; do
  display="$display $library:i386"
done
echo "lane image: installing Wine, a display and a kernel"
chroot "$root" /bin/sh -c "
  set -e
  export DEBIAN_FRONTEND=noninteractive
  dpkg --add-architecture i386
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends wine wine32:i386 $display \\
    linux-image-amd64 busybox-static kmod
  apt-get clean
" >"$out/apt.log" 2>&1 || { tail -n 30 "$out/apt.log"; exit 1; }
cleanup_mounts
install -m 0755 "$here/guest-init.sh" "$root/sbin/lane-init"
echo lane >"$root/etc/hostname"
cp "$root"/boot/vmlinuz-* "$out/vmlinuz"
cp "$root"/boot/initrd.img-* "$out/initrd.img"
chmod 0644 "$out/vmlinuz" "$out/initrd.img"
echo "lane image: writing the ext4 image"
mkfs.ext4 -q -F -d "$root" -L lane "$out/image.ext4" 4G
# The root held bind mounts of the host's /dev: it is removed only once
# none is left, and never across into another file system.
cleanup_mounts
for m in dev/pts dev proc sys; do
  if mountpoint -q "$root/$m"; then
    echo "lane image: $root/$m is still mounted; the root is left in place"
    exit 1
  fi
done
rm -rf --one-file-system "$root"

# The Wine prefix is made once, by booting the image itself (32-bit code
# runs only inside the machine), and kept in it.
echo "lane image: making the Wine prefix inside the machine"
share="$out/share"
mkdir -p "$share"
cat >"$share/guest-run.sh" <<'GUEST'
export WINEPREFIX=/root/.wine WINEARCH=win32 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
wineboot -i && wineserver -w && test -f /root/.wine/system.reg && echo prefix-ready >/mnt/work/prefix.done
GUEST
"$here/boot.sh" "$out" "$share" 900 persistent
if [ ! -f "$share/prefix.done" ]; then
  echo "lane image: the Wine prefix was not made; guest log:"
  cat "$share/guest.log" 2>/dev/null || true
  exit 1
fi
rm -rf "$share"
