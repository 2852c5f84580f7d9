#!/usr/bin/env bash
# Boots the lane's machine: boot.sh IMAGE_DIR SHARE_DIR TIMEOUT_S [persistent]
# The share is the guest's /mnt/work; the guest runs its guest-run.sh and
# powers off. Without "persistent" the image is booted with -snapshot, so
# no run changes it. Fails when the machine is not off within TIMEOUT_S.
set -euo pipefail
img="$1" share="$2" limit="$3" mode="${4:-}"
snapshot=(-snapshot)
[ "$mode" = persistent ] && snapshot=()
set +e
timeout --kill-after=10 "$limit" qemu-system-x86_64 \
  -machine q35 -accel tcg,thread=multi -cpu max,smap=off -smp 2 -m 1536 \
  -kernel "$img/vmlinuz" -initrd "$img/initrd.img" \
  -append "root=/dev/vda rw console=ttyS0 init=/sbin/lane-init panic=-1 quiet" \
  -drive "file=$img/image.ext4,if=virtio,format=raw" "${snapshot[@]}" \
  -virtfs "local,path=$share,mount_tag=work,security_model=none" \
  -display none -serial "file:$share/serial.log" -monitor none -no-reboot -nic none
rc=$?
set -e
if [ $rc -eq 124 ] || [ $rc -eq 137 ]; then
  echo "lane: the machine did not power off within ${limit} s" >&2
  exit 2
fi
exit $rc
