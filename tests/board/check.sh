#!/usr/bin/env bash
# The board tool as a device gets it (after `bash tools/board-tool.sh`): for each ABI, the
# program is static (no INTERP, no dynamic section, so nothing NEEDED), of the ELF machine and
# ARM attributes the facts give, and its size is printed (stripped, under 2 MB). Then every
# command that makes sense on a board runs under the user-mode emulator with nothing of this
# machine's: an empty environment and a library prefix that does not exist
# (env -i qemu-aarch64 -L /nonexistent ...): ports (and its JSON), sim on a pseudo-terminal,
# exchange, send, voice, lines, probe against a reader set to 9600 baud, monitor --record and
# sim replay of the recording, the codec commands, unpack refused; and, as root, the
# Android-worded reasons: an open refused for its permissions, and a holder look that cannot see
# other holders (a /proc that lists no other process, one mounted with hidepid=2, a pid
# namespace of its own, another user's process holding the line).
#
#   bash tests/board/check.sh [ABI...]
set -euo pipefail
cd "$(dirname "$0")/../.."
src=$PWD
source tools/deps.sh
source tools/android/abis.sh
source tests/tool/own_child.sh

abis=("$@")
[ ${#abis[@]} -eq 0 ] && abis=("${IDCARD_ANDROID_ABIS[@]}")
out=build/android
limit=2000000
command=aaaaaa96690003a001a2
packages=(binutils python3 util-linux)
for abi in "${abis[@]}"; do
    idcard_board_abi "$abi"
    packages+=(qemu-user)
done
idcard_ensure_packages "${packages[@]}"

work=$(mktemp -d /tmp/idcard-board.XXXXXX)
chmod 755 "$work"
pids=()
cleanup() {
    local pid
    for pid in "${pids[@]}"; do signal_own_child -TERM "$pid" || true; done
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

failures=0
fault() {
    echo "FAIL: $*" >&2
    failures=$((failures + 1))
}

# serve NAME SIM_WORDS...: a simulated reader of the board tool; sets dev to its line.
serve() {
    local name=$1
    shift
    "$tool" sim "$@" >"$work/$name.sim" 2>"$work/$name.sim.log" &
    pids+=($!)
    await_line "$work/$name.sim" '^device: ' 200
    dev=$(sed -n 's/^device: //p' "$work/$name.sim")
}

# expect NAME STATUS REGEX COMMAND...: runs COMMAND, which must end with STATUS and print a line
# matching REGEX (standard output and error together).
expect() {
    local name=$1 status=$2 regex=$3 got=0
    shift 3
    "$@" >"$work/$name.out" 2>&1 || got=$?
    if [ "$got" != "$status" ] || ! grep -qE -- "$regex" "$work/$name.out"; then
        fault "$abi $name: exit $got (expected $status), no line /$regex/ in:"
        sed 's/^/    /' "$work/$name.out" >&2
        return 0
    fi
    echo "  ok  $name"
}

nobody=(setpriv --reuid=65534 --regid=65534 --clear-groups)
unseen="other holders could not be looked for"

for abi in "${abis[@]}"; do
    idcard_board_abi "$abi"
    bin=$(ls "$out"/idcard-*-"$abi" 2>/dev/null | head -1)
    [ -n "$bin" ] || { fault "no board tool for $abi in $out: run bash tools/board-tool.sh"; continue; }
    echo "== $abi: $bin"

    # ---- The program as a device gets it ----
    size=$(stat -c %s "$bin")
    echo "  size $size bytes stripped (limit $limit)"
    [ "$size" -lt "$limit" ] || fault "$abi: $size bytes, over $limit"
    if readelf -lW "$bin" | grep -q INTERP; then fault "$abi: it asks for a loader (INTERP)"; fi
    if readelf -dW "$bin" | grep -q NEEDED; then fault "$abi: it needs shared libraries"; fi
    readelf -SW "$bin" | grep -q '\.symtab' && fault "$abi: not stripped"
    machine=$(od -An -tu2 -j18 -N2 "$bin" | tr -d ' ')
    [ "$machine" = "$board_machine" ] || fault "$abi: ELF machine $machine, not $board_machine"
    IFS=, read -r -a attributes <<<"$board_attributes"
    for a in "${attributes[@]}"; do
        readelf -A "$bin" | tr -s ' ' | grep -qF -- "${a//+/ }" ||
            fault "$abi: readelf -A does not show '${a//+/ }'"
    done
    echo "  static, machine $machine${board_attributes:+, ${board_attributes//+/ }}"

    # ---- Under the emulator, with nothing of this machine's ----
    tool=$work/idcard-$abi
    printf '#!/bin/sh\nexec env -i %s -L /nonexistent %s "$@"\n' "$board_emulator" \
        "$src/$bin" >"$tool"
    chmod 755 "$tool"
    expect version 0 '^idcard [0-9.]+ ' "$tool" --version
    expect ports 0 '^(port |no serial lines found)' "$tool" ports
    if "$tool" ports --json >"$work/ports.json" 2>&1 &&
        python3 -c 'import json, sys; json.load(open(sys.argv[1], encoding="utf-8"))' \
            "$work/ports.json"; then
        echo "  ok  ports --json"
    else
        fault "$abi ports --json: not JSON"
        cat "$work/ports.json" >&2
    fi
    expect board-encode 0 '^fafbfcfd' "$tool" board-encode 06 010203
    expect board-decode 0 '010203' "$tool" board-decode "$(tail -1 "$work/board-encode.out")"
    expect crc 0 '' "$tool" crc 0102
    expect unpack 1 'ZarnIdUnpack' "$tool" unpack /nonexistent/libdecoder.so 00
    expect unpack_help 0 '^Not in this build: the board build is a static program' "$tool" unpack --help

    serve answer answer
    expect exchange 0 '9f' "$tool" exchange "$dev" "$command"
    expect send 0 '' "$tool" send "$dev" "$command" --wait 200
    expect voice 0 '' "$tool" voice "$dev" 3
    expect lines 0 '' "$tool" lines "$dev"
    serve slow --speed 9600 answer
    expect probe 0 '9600' "$tool" probe "$dev" "$command" --wait 300
    # monitor --record of an exchange through it, and the recording served again.
    bash tests/tool/replay_round_trip.sh "$tool" answer "$command" >"$work/replay.out" 2>&1 &&
        echo "  ok  monitor --record, sim replay: $(tail -1 "$work/replay.out")" ||
        { fault "$abi monitor --record and sim replay:"; cat "$work/replay.out" >&2; }

    # ---- The Android-worded reasons (root stages them) ----
    if [ "$(id -u)" -ne 0 ]; then
        echo "  (not root: the Android-worded reasons are not staged)"
        continue
    fi
    # A line this user may not open: the pseudo-terminal is root's, mode 620.
    expect permission 1 'Permission denied \(on Android the shell user may need `adb root` or the device.s group\)' \
        "${nobody[@]}" "$tool" exchange "$dev" "$command"
    # A silent reader: the failed exchange looks for the line's holders.
    serve silent silent
    chmod 666 "$dev"
    # /proc that lists no process (an empty file system over it), and /proc mounted with
    # hidepid=2 for a user who sees only its own processes.
    expect no_proc 1 "note: $unseen" \
        unshare -m sh -c 'mount -t tmpfs none /proc && exec "$@"' sh \
        "$tool" exchange "$dev" "$command"
    expect hidepid 1 "note: $unseen" \
        unshare -m sh -c 'mount -t proc -o hidepid=2 proc /proc && exec "$@"' sh \
        "${nobody[@]}" "$tool" exchange "$dev" "$command"
    # A pid namespace of its own, the tool its first process, as in a container: its /proc
    # lists none of the processes outside it.
    expect pid_namespace 1 "note: $unseen" \
        unshare -m -p -f --mount-proc "$tool" exchange "$dev" "$command"
    expect pid_namespace_ports 0 "($unseen|^no serial lines found)" \
        unshare -m -p -f --mount-proc "$tool" ports
    # Another user's process holds the line: its descriptors are not this user's to look at.
    sleep 600 <"$dev" &
    holder=$!
    pids+=("$holder")
    expect other_user 1 "note: $unseen" "${nobody[@]}" "$tool" exchange "$dev" "$command"
    expect other_user_ports 0 "($unseen|^no serial lines found)" "${nobody[@]}" "$tool" ports
    # A sysfs this user may not read (SELinux keeps some shells out of it) is no machine
    # without lines.
    expect sys_unreadable 1 '^idcard ports: cannot read /sys/class/tty: Permission denied$' \
        unshare -m sh -c 'mount -t tmpfs -o mode=0700 none /sys && exec "$@"' sh \
        "${nobody[@]}" "$tool" ports
    signal_own_child -TERM "$holder" || true
    for pid in "${pids[@]}"; do signal_own_child -TERM "$pid" || true; done
    wait 2>/dev/null || true
    pids=()
done

# The desktop build beside it, where the build machine's tool is there: the same /proc that lists
# no process is said so, but another user's holder is not (on a desktop those are other users'
# programs, not the apps of a device).
host_tool=build/tools/idcard
if [ -x "$host_tool" ] && [ "$(id -u)" -eq 0 ]; then
    echo "== the desktop build: $host_tool"
    abi=desktop tool=$src/$host_tool
    serve silent silent
    chmod 666 "$dev"
    expect no_proc 1 "note: $unseen" \
        unshare -m sh -c 'mount -t tmpfs none /proc && exec "$@"' sh \
        "$tool" exchange "$dev" "$command"
    expect pid_namespace 1 "note: $unseen" \
        unshare -m -p -f --mount-proc "$tool" exchange "$dev" "$command"
    expect sys_unreadable 1 '^idcard ports: cannot read /sys/class/tty: Permission denied$' \
        unshare -m sh -c 'mount -t tmpfs -o mode=0700 none /sys && exec "$@"' sh \
        "${nobody[@]}" "$tool" ports
    sleep 600 <"$dev" &
    pids+=($!)
    expect other_user 1 'no answer within' "${nobody[@]}" "$tool" exchange "$dev" "$command"
    if grep -q "$unseen" "$work/other_user.out"; then
        fault "desktop other_user: the desktop build speaks of unseen holders:"
        cat "$work/other_user.out" >&2
    fi
    for pid in "${pids[@]}"; do signal_own_child -TERM "$pid" || true; done
    wait 2>/dev/null || true
    pids=()
fi

if [ "$failures" -ne 0 ]; then
    echo "board tool: $failures checks failed" >&2
    exit 1
fi
echo "board tool: every check passed for ${abis[*]}"
