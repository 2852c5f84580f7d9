#!/bin/sh
# PID 1 of the lane's machine: mounts what Wine needs, runs the script the
# host put on the shared folder, and powers the machine off whatever it did.
PATH=/usr/sbin:/usr/bin:/sbin:/bin
HOME=/root
export PATH HOME
mount -t proc proc /proc
mount -t sysfs sys /sys
mount -t devtmpfs dev /dev 2>/dev/null
mkdir -p /dev/pts /dev/shm
mount -t devpts devpts /dev/pts
mount -t tmpfs tmpfs /tmp
mount -t tmpfs tmpfs /dev/shm
modprobe 9pnet_virtio
modprobe 9p
mkdir -p /mnt/work
if mount -t 9p -o trans=virtio,version=9p2000.L,msize=262144 work /mnt/work; then
  if [ -f /mnt/work/guest-run.sh ]; then
    sh /mnt/work/guest-run.sh >/mnt/work/guest.log 2>&1
    echo "guest-run exit $?" >>/mnt/work/guest.log
  fi
  sync
  umount /mnt/work
else
  echo "lane: the shared folder did not mount" >/dev/console
fi
sync
echo o >/proc/sysrq-trigger
sleep 60
