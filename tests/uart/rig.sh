#!/usr/bin/env bash
# The emulated-UART rig: the uart cases run on real serial drivers, in small Linux machines under
# qemu (TCG) booted with Debian's own kernels, whose /dev/ttyS0 is an emulated UART wired to the
# simulated reader on this machine (idcard-uart-reader, over a Unix socket):
#   x86_64   the 16550 at 0x3f8 (8250 driver); console on the second 16550, control on a
#            virtio port; this machine's files shared read-only over virtio-9p under a
#            throw-away layer, so the host build, ctest and the JVM run unchanged inside;
#   aarch64  the PL011 of -M virt (/dev/ttyAMA0, /dev/ttyS0 a link to it); console and control
#            on virtio ports; the aarch64 cross build of the library and its uart cases, then
#            the static board tool alone on the same line (tests/uart/board-guest.sh), whose
#            recording of a card read is replayed here (tests/uart/board-replay.sh).
#
#   usb      an x86_64 machine whose line is an emulated FTDI USB serial adapter (/dev/ttyUSB0,
#            ftdi_sio driver) on its xHCI controller, pulled and plugged back in through the
#            emulator's monitor while the cases run;
#   usb_putdata, usb_java  the same machine for one case each that pulls the cable: during
#            putdata, during the Java exchange.
#
#   bash tests/uart/rig.sh [x86_64|aarch64|usb|usb_putdata|usb_java]...     normally through `bash tools/test.sh --uart`,
#                                                  which builds build/ first
#
# Kernels and the aarch64 busybox are fetched with apt-get download and unpacked with dpkg-deb
# -x below the cache (tools/deps.sh: /var/cache/idcard-uart as root); the emulators are
# installed when missing. The machines run one after another on small machines, side by side
# where there are cores enough (IDCARD_UART_PARALLEL=0/1 decides). IDCARD_UART_CTEST_ARGS are
# further ctest arguments in the x86_64 machine (-V, -R NAME). IDCARD_UART_FIGURES=1 has the
# x86_64, aarch64 and usb machines run the cases that only print figures (label figures, out of
# the pass) in place of the pass. Exits non-zero when a case failed or a machine did not report.
set -euo pipefail
cd "$(dirname "$0")/../.."
src=$PWD
source tools/deps.sh

arches=("$@")
[ ${#arches[@]} -eq 0 ] && arches=(x86_64 aarch64 usb usb_putdata usb_java)
for a in "${arches[@]}"; do
    case "$a" in
        x86_64 | aarch64 | usb | usb_putdata | usb_java) ;;
        *) echo "unknown machine '$a' (x86_64, aarch64, usb, usb_putdata or usb_java)" >&2; exit 2 ;;
    esac
done

build=$src/build
if [ "${IDCARD_UART_FIGURES:-0}" = 1 ]; then
    uart_labels=figures usb_labels=figures uart_filter='OverTheLine.Figures*'
else
    uart_labels=uart usb_labels='"uart|usb"' uart_filter='-OverTheLine.Figures*'
fi
reader=$build/tests/idcard-uart-reader
[ -x "$reader" ] && [ -x "$build/tests/uart_test" ] ||
    { echo "no host build in $build: run bash tools/test.sh --uart" >&2; exit 2; }
idcard_ensure_packages "${IDCARD_UART_PACKAGES[@]}"
work=$build/uart
mkdir -p "$work"
limit_s=${IDCARD_UART_LIMIT_S:-900}  # per machine; a hung machine fails instead of hanging
vcpus=2

declare -A DEBARCH=([x86_64]=amd64 [aarch64]=arm64)

# Debian's current kernel for ARCH: sets kernel (the image to boot) and modules (its folder).
# x86_64 boots the uncompressed vmlinux through its PVH entry: decompressing the bzImage
# under TCG costs seconds.
prepare_kernel() {
    local arch=$1 debarch=${DEBARCH[$1]} meta pkg dir version
    # The metapackage names the kernel package of the moment.
    meta=linux-image-$debarch:$debarch
    kernel_package() {
        apt-cache show --no-all-versions "$meta" 2>/dev/null |
            sed -n 's/^Depends: \(linux-image-[^ ,]*\).*/\1/p'
    }
    pkg=$(kernel_package)
    if [ -z "$pkg" ]; then
        idcard_candidate_version "$meta" >/dev/null  # as root: adds the architecture, updates
        pkg=$(kernel_package)
    fi
    [ -n "$pkg" ] || { echo "apt knows no $meta" >&2; return 1; }
    dir=$(idcard_unpacked_package "$pkg:$debarch")
    version=${pkg#linux-image-}
    modules=$dir/lib/modules/$version
    kernel=$dir/boot/vmlinuz-$version
    if [ "$arch" = x86_64 ]; then
        if [ ! -s "$dir/vmlinux" ]; then
            # The setup header says where the compressed kernel starts and how long it is.
            local setup offset length
            setup=$(od -An -t u1 -j $((0x1f1)) -N 1 "$kernel" | tr -d ' ')
            offset=$(od -An -t u4 -j $((0x248)) -N 4 "$kernel" | tr -d ' ')
            length=$(od -An -t u4 -j $((0x24c)) -N 4 "$kernel" | tr -d ' ')
            tail -c +$(((setup + 1) * 512 + offset + 1)) "$kernel" | head -c "$length" |
                xz -dc --single-stream >"$dir/vmlinux.tmp" 2>/dev/null || true
            [ -s "$dir/vmlinux.tmp" ] || { echo "cannot unpack the vmlinux of $pkg" >&2; return 1; }
            mv "$dir/vmlinux.tmp" "$dir/vmlinux"
        fi
        kernel=$dir/vmlinux
    fi
}

# module_order DIR NAME...: the modules' files below DIR, each after the ones it depends on.
module_order() {
    local dir=$1 f name
    shift
    declare -A file=() done=()
    while IFS= read -r f; do
        name=${f##*/}
        name=${name%.ko}
        file[${name//-/_}]=${f#"$dir"/}
    done < <(find "$dir/kernel" -name '*.ko')
    visit() {
        local m=${1//-/_} deps d
        [ -n "${done[$m]:-}" ] && return 0
        done[$m]=1
        [ -n "${file[$m]:-}" ] || { echo "no module $m in $dir" >&2; return 1; }
        deps=$(tr '\0' '\n' <"$dir/${file[$m]}" | sed -n 's/^depends=//p' | head -1)
        for d in ${deps//,/ }; do visit "$d"; done
        echo "${file[$m]}"
    }
    for name in "$@"; do visit "$name"; done
}

# The shared libraries ELF needs (NEEDED, recursively), found in the folders given after it.
needed_libraries() {
    local elf=$1 lib dir found
    shift
    for lib in $(readelf -d "$elf" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
        found=
        for dir in "$@"; do
            if [ -e "$dir/$lib" ]; then found=$(readlink -f "$dir/$lib"); break; fi
        done
        [ -n "$found" ] || { echo "$elf needs $lib, found in none of $*" >&2; return 1; }
        echo "$lib $found"
        needed_libraries "$found" "$@"
    done
}

# make_initramfs ARCH BUSYBOX MODULE... : writes $work/ARCH/initramfs.cpio from
# $work/ARCH/root, to which the caller may have added files.
make_initramfs() {
    local arch=$1 busybox=$2 root=$work/$1/root m
    shift 2
    mkdir -p "$root/bin" "$root/rig/modules" "$root/proc" "$root/sys" "$root/dev" "$root/tmp"
    cp "$busybox" "$root/bin/busybox"
    cp tests/uart/guest-init.sh "$root/init"
    chmod +x "$root/init"
    : >"$root/rig/modules.order"
    for m in $(module_order "$modules" "$@"); do
        cp "$modules/$m" "$root/rig/modules/"
        echo "${m##*/}" >>"$root/rig/modules.order"
    done
    (cd "$root" && find . | busybox cpio -o -H newc 2>/dev/null) >"$work/$arch/initramfs.cpio"
}

# ---- The machines ----------------------------------------------------------------------------

# An x86_64 machine (-M pc, qboot) with this machine's files: prepare_pc NAME LINE CONSOLE CTEST
# DEVICES MODULES. LINE is the device the cases run on, CONSOLE the 16550 that carries the
# kernel's console, CTEST the ctest arguments there; DEVICES are more emulator arguments, MODULES
# the modules to load besides those of the shared files.
prepare_pc() {
    local name=$1 line=$2 console=$3 ctest_args=$4 devices=$5 extra_modules=$6
    prepare_kernel x86_64
    rm -rf "$work/$name"
    mkdir -p "$work/$name/root/rig"
    cat >"$work/$name/root/rig/config" <<EOF
RIG_ARCH=$name
RIG_LINE=$line
RIG_CONSOLE=
RIG_HOST_ROOT=1
RIG_COMMAND='cd "$build" && ctest $ctest_args --output-on-failure --timeout 300 ${IDCARD_UART_CTEST_ARGS:-}'
RIG_LOG='$build/Testing/Temporary/LastTest.log'
EOF
    # shellcheck disable=SC2086 # lists of words
    make_initramfs "$name" /bin/busybox virtio_pci virtio_console 9pnet_virtio 9p overlay $extra_modules
    # shellcheck disable=SC2206
    qemu=(qemu-system-x86_64 -M pc -bios /usr/share/qemu/qboot.rom -m 2048 -smp "$vcpus"
        -kernel "$kernel" -initrd "$work/$name/initramfs.cpio"
        -append "console=$console quiet panic=-1 idcard.rig=$name"
        $devices
        -device virtio-serial-pci -device virtserialport,chardev=control,name=idcard.control
        -fsdev local,id=host,path=/,security_model=none,readonly=on,multidevs=remap
        -device virtio-9p-pci,fsdev=host,mount_tag=host)
}

# The 16550 at 0x3f8 is the line; the console on the second 16550.
prepare_x86_64() {
    prepare_pc x86_64 ttyS0 ttyS1 "-L $uart_labels" "-serial chardev:line -serial chardev:console" ""
}

# An FTDI adapter on the machine's xHCI controller is the line (/dev/ttyUSB0, ftdi_sio), the
# reader behind it; the monitor pulls and plugs it. The uart cases run on it too (the Java ones
# open the fixed /dev/ttyS0, here the console). A second unplug after the adapter was plugged
# back in froze the whole emulator (qemu 7.2), so the unplug during putdata runs in a machine of
# its own (usb_putdata), and so does the Java exchange with the cable pulled (usb_java). An unplug with the reader no longer reading (a senddata left pending)
# froze it too: that case runs on pseudo-terminals only.
usb_devices="-serial chardev:console -device qemu-xhci -device usb-serial,id=idcard.usb,chardev=line"
prepare_usb() {
    prepare_pc usb ttyUSB0 ttyS0 "-L $usb_labels -LE java -E DuringP" "$usb_devices" \
        "xhci_pci ftdi_sio"
}
prepare_usb_putdata() {
    prepare_pc usb_putdata ttyUSB0 ttyS0 '-L usb -R DuringPutdata' "$usb_devices" \
        "xhci_pci ftdi_sio"
}
prepare_usb_java() {
    prepare_pc usb_java ttyUSB0 ttyS0 '-R java_cable_pulled' "$usb_devices" "xhci_pci ftdi_sio"
}

# The static arm64-v8a idcard (tools/board-tool.sh, built here when it is not there yet) and the
# card read it records in the aarch64 machine: COUNT exchanges of COMMAND, each answered with
# CARD, a frame of 1295 bytes after its header (a card's text and photo).
board_command=aaaaaa96690003a001a2
board_count=4
board_card=aaaaaa9669050f$(for ((i = 0; i < 1295; i++)); do printf '%02x' $((i * 7 % 256)); done)
board_tool() {
    board=$(ls build/android/idcard-*-arm64-v8a 2>/dev/null | head -1)
    if [ -z "$board" ]; then
        bash tools/board-tool.sh arm64-v8a >"$work/board-tool.log" 2>&1 ||
            { cat "$work/board-tool.log" >&2; echo "the board tool's build failed" >&2; return 1; }
        board=$(ls build/android/idcard-*-arm64-v8a | head -1)
    fi
}

# The recording the board tool made in the aarch64 machine, from its console, replayed here.
replay_board_recording() {
    local log=$work/aarch64.console.log rec=$work/aarch64.board.rec
    sed -n '/^\[aarch64\] rig: board recording begins$/,/^\[aarch64\] rig: board recording ends$/p' \
        "$log" | sed '1d;$d' | sed 's/^\[aarch64\] //' >"$rec"
    [ -s "$rec" ] || { echo "[aarch64] the board tool's recording is not in the console" >&2; return 1; }
    local out status=0
    out=$(bash tests/uart/board-replay.sh "$build/tools/idcard" "$rec" "$board_command" \
        "$board_count" 2>&1) || status=$?
    echo "[aarch64] replaying the board's recording here: $out"
    return $status
}

prepare_aarch64() {
    prepare_kernel aarch64
    IDCARD_CROSS_TESTS=0 bash .ci/cross.sh aarch64 >"$work/cross-aarch64.log" 2>&1 ||
        { cat "$work/cross-aarch64.log" >&2; echo "the aarch64 cross build failed" >&2; return 1; }
    local cross=$src/build-aarch64 busybox liblog lib path
    busybox=$(idcard_unpacked_package busybox-static:arm64)/bin/busybox
    liblog=$(sed -n 's/^IDCARD_LIBLOG:FILEPATH=//p' "$cross/CMakeCache.txt")
    rm -rf "$work/aarch64"
    mkdir -p "$work/aarch64/root/rig/bin" "$work/aarch64/root/lib"
    cp "$cross/tests/uart_test" "$work/aarch64/root/rig/bin/"
    # The loader and runtime of the cross sysroot the programs were linked against.
    cp /usr/aarch64-linux-gnu/lib/ld-linux-aarch64.so.1 "$work/aarch64/root/lib/"
    while read -r lib path; do
        cp "$path" "$work/aarch64/root/lib/$lib"
    done < <(needed_libraries "$cross/tests/uart_test" "$cross" "$(dirname "$liblog")" \
        /usr/aarch64-linux-gnu/lib | sort -u)
    # The board tool, alone: after the cases, it runs on the same line (tests/uart/board-guest.sh).
    board_tool || return 1
    cp "$board" "$work/aarch64/root/rig/bin/idcard"
    cp tests/uart/board-guest.sh "$work/aarch64/root/rig/board.sh"
    chmod +x "$work/aarch64/root/rig/board.sh"
    cat >"$work/aarch64/root/rig/config" <<EOF
RIG_ARCH=aarch64
RIG_LINE=ttyAMA0
RIG_CONSOLE=hvc0
RIG_HOST_ROOT=
RIG_COMMAND='set -o pipefail; LD_LIBRARY_PATH=/lib /rig/bin/uart_test --gtest_filter="$uart_filter" 2>&1 | tee /tmp/cases.log; s=\$?; /rig/board.sh $board_command $board_card $board_count || s=1; exit \$s'
RIG_LOG=/tmp/cases.log
EOF
    make_initramfs aarch64 "$busybox" virtio_mmio virtio_console
    qemu=(qemu-system-aarch64 -M virt -cpu cortex-a57 -m 1024 -smp "$vcpus"
        -kernel "$kernel" -initrd "$work/aarch64/initramfs.cpio"
        -append "console=hvc0 quiet panic=-1 8250.nr_uarts=0 idcard.rig=aarch64"
        -serial chardev:line
        -device virtio-serial-device -device virtconsole,chardev=console
        -device virtserialport,chardev=control,name=idcard.control)
}

# Boots the prepared machine with the reader at its UART's far end; prints its console with
# the machine's name before each line. Fails unless the cases reported success.
run_machine() {
    local arch=$1 sockets word status=0 qemu_status t0=$SECONDS
    sockets=$(mktemp -d /tmp/idcard-uart.XXXXXX)
    coproc READER { exec "$reader" "$sockets"; }
    local reader_pid=$READER_PID
    read -r -t 10 word <&"${READER[0]}" || word=
    [ "$word" = READY ] || { echo "[$arch] the reader did not start" >&2; return 1; }
    # A machine that hangs is stopped at the limit; the reader ends when the machine is gone.
    timeout -k 10 "$limit_s" "${qemu[@]}" -nodefaults -display none -no-reboot \
        -chardev socket,id=line,path="$sockets/line" \
        -chardev socket,id=monitor,path="$sockets/monitor" -mon chardev=monitor,mode=readline \
        -chardev socket,id=control,path="$sockets/control" \
        -chardev stdio,id=console </dev/null 2>&1 |
        tr -d '\r' | sed -u "s/^/[$arch] /" | tee "$work/$arch.console.log"
    qemu_status=${PIPESTATUS[0]}
    wait "$reader_pid" || status=$?
    rm -rf "$sockets"
    if [ "$status" -eq 3 ]; then
        echo "[$arch] the machine ended without reporting (emulator status $qemu_status)"
        status=1
    fi
    echo "[$arch] cases ended with status $status; machine up $((SECONDS - t0)) s"
    if [ "$arch" = aarch64 ] && [ "$status" -eq 0 ]; then replay_board_recording || status=1; fi
    return "$status"
}

# ---- Prepare, then run ------------------------------------------------------------------------

parallel=${IDCARD_UART_PARALLEL:-}
[ -n "$parallel" ] || { [ "$(nproc)" -ge $((2 * vcpus * ${#arches[@]})) ] && parallel=1 || parallel=0; }
declare -A outcome
failed=0
pids=()
for a in "${arches[@]}"; do
    t0=$SECONDS
    if ! "prepare_$a"; then
        outcome[$a]="not prepared"
        failed=1
        continue
    fi
    echo "[$a] prepared in $((SECONDS - t0)) s: $kernel"
    if [ "$parallel" = 1 ]; then
        run_machine "$a" &
        pids+=("$a:$!")
    elif run_machine "$a"; then
        outcome[$a]=passed
    else
        outcome[$a]=failed
        failed=1
    fi
done
for p in "${pids[@]}"; do
    if wait "${p#*:}"; then outcome[${p%%:*}]=passed; else outcome[${p%%:*}]=failed; failed=1; fi
done

printf '\n==== emulated UARTs ====\n'
for a in "${arches[@]}"; do printf '%-12s %s\n' "$a:" "${outcome[$a]}"; done
exit $failed
