#!/bin/busybox sh
# The first process of the rig's emulated machines, from their initramfs (busybox). Loads the
# modules the machine needs, finds the control port, makes /dev/ttyS0 the line under test, runs
# the cases (RIG_COMMAND; in the build machine's own files when RIG_HOST_ROOT is set), tells the
# reader on the host how they ended, and powers the machine off.
#
# /rig/config (written by rig.sh) sets RIG_ARCH, RIG_LINE (the UART's device name), RIG_CONSOLE
# (the device for the output, when the kernel's console comes up only with a module),
# RIG_COMMAND, RIG_LOG (the output of the cases, for the summary) and RIG_HOST_ROOT.
/bin/busybox --install -s /bin
export PATH=/bin:/sbin:/usr/bin:/usr/sbin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
. /rig/config

# Waits up to 30 s for a device node that a module's driver creates (a slow host may take
# long to enumerate a USB adapter).
await_node() {
    n=0
    while [ ! -e "$1" ] && [ $n -lt 600 ]; do
        sleep 0.05
        n=$((n + 1))
    done
    [ -e "$1" ]
}

while read -r module; do
    insmod "/rig/modules/$module" || echo "rig: cannot load $module"
done </rig/modules.order
if [ -n "$RIG_CONSOLE" ] && await_node "/dev/$RIG_CONSOLE"; then
    exec >"/dev/$RIG_CONSOLE" 2>&1 </dev/null
fi

control=
n=0
while [ -z "$control" ] && [ $n -lt 600 ]; do
    for port in /sys/class/virtio-ports/*; do
        [ "$(cat "$port/name" 2>/dev/null)" = idcard.control ] && control=/dev/${port##*/}
    done
    [ -n "$control" ] || sleep 0.05
    n=$((n + 1))
done
if [ -z "$control" ] || ! await_node "$control"; then
    echo "rig: no control port; powering off"
    reboot -f
fi

# The line under test is /dev/ttyS0 whatever the machine calls its UART; a USB adapter's line
# keeps its own name (/dev/ttyS0 is a UART of the machine there).
line=/dev/ttyS0
case "$RIG_LINE" in
    ttyS0) ;;
    ttyUSB*)
        line=/dev/$RIG_LINE
        await_node "$line" || echo "rig: no $line"
        ;;
    *)
        rm -f /dev/ttyS0
        ln -s "$RIG_LINE" /dev/ttyS0
        ;;
esac
export IDCARD_UART_LINE=$line IDCARD_UART_CONTROL=$control HOME=/tmp
# The JVM's own compiled code crashed a few times in a few dozen runs under the emulator (SIGSEGV
# and SIGILL inside JIT-compiled JDK methods, never in the library); the Java cases here test the
# library on a real driver, which interpreted Java does as well.
export IDCARD_JVM_OPTIONS=-Xint
echo "rig: $RIG_ARCH guest up after $(cut -d' ' -f1 /proc/uptime) s; line $line -> $RIG_LINE"

# Prints the driver each case ran on, from the output of ctest or of a test program.
summarize() {
    awk '/^[0-9]+\/[0-9]+ Testing: / { name = $3 }
         /^\[ RUN +\]/ { name = $NF }
         /^ran on / { sub(/^ran on /, ""); printf "rig:   %-70s %s\n", name, $0 }' "$@"
}

root=
if [ -n "$RIG_HOST_ROOT" ]; then
    # The build machine's files, read-only, under a throw-away writable layer.
    root=/root
    mkdir -p /host /rw $root
    mount -t 9p -o trans=virtio,version=9p2000.L,ro,cache=loose,msize=512000 host /host &&
        mount -t tmpfs -o size=512m rw /rw &&
        mkdir -p /rw/upper /rw/work &&
        mount -t overlay -o lowerdir=/host,upperdir=/rw/upper,workdir=/rw/work overlay $root ||
        { echo "rig: cannot mount the build machine's files"; reboot -f; }
    mount -t proc proc $root/proc
    mount -t sysfs sysfs $root/sys
    mount -t devtmpfs devtmpfs $root/dev
    mkdir -p $root/dev/pts
    mount -t devpts devpts $root/dev/pts
    # /tmp stays the overlay's: a build (or a clone) below the build machine's /tmp must show.
    chroot $root /bin/sh -c "$RIG_COMMAND"
else
    sh -c "$RIG_COMMAND"
fi
status=$?
summarize "$root$RIG_LOG"
echo "rig: cases ended with status $status after $(cut -d' ' -f1 /proc/uptime) s"
exec 3<>"$control"
echo "done $status" >&3
read -r -t 10 reply <&3
exec 3>&-
sync
reboot -f
