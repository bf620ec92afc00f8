#!/bin/busybox sh
# The board tool on a real UART driver, in the rig's aarch64 machine after its uart cases: the
# static arm64-v8a idcard alone in the machine's busybox root (no loader, no library), on the
# PL011 (/dev/ttyAMA0, driver uart-pl011) with the simulated reader of the build machine at the
# wire's far end (tests/uart/rig_protocol.h says how it is told what to play):
#   ports names the line and its driver; probe finds the reader's speed; exchange gets its
#   answer; monitor --record passes a card read (COUNT exchanges of CARD_ANSWER's length)
#   through to the line and records it. The recording is printed between "rig: board
#   recording begins" and "rig: board recording ends", for rig.sh to replay on the build machine.
#
#   board-guest.sh COMMAND_HEX CARD_ANSWER_HEX COUNT          (IDCARD_UART_CONTROL set)
idcard=/rig/bin/idcard
line=/dev/ttyAMA0
command=$1 card=$2 count=$3
failed=0

fault() {
    echo "board: FAIL: $*"
    failed=1
}

# play MODE ANSWER_HEX: what the reader on the build machine answers from now on.
play() {
    exec 4<>"$IDCARD_UART_CONTROL"
    echo "play $1 20 $2" >&4
    read -r reply <&4
    exec 4>&-
    [ "$reply" = ok ] || fault "the reader took no 'play $1': $reply"
}

# expect NAME REGEX COMMAND...: COMMAND must succeed and print a line matching REGEX.
expect() {
    name=$1 regex=$2
    shift 2
    "$@" >"/tmp/board.$name" 2>&1
    status=$?
    sed "s/^/board: $name: /" "/tmp/board.$name"
    if [ $status -ne 0 ] || ! grep -qE "$regex" "/tmp/board.$name"; then
        fault "$name: exit $status, or no line /$regex/"
    fi
}

# A pseudo-terminal for the monitor's link.
mkdir -p /dev/pts
mount -t devpts devpts /dev/pts 2>/dev/null

echo "board: $($idcard --version)"
expect ports "^driver +uart-pl011" "$idcard" ports
grep -q "^port *$line" /tmp/board.ports || fault "ports does not name $line"
play answer aaaaaa9669000390009f
expect probe "found at [0-9]+ baud" "$idcard" probe "$line" "$command" --wait 500
expect exchange "^answer .*aaaaaa9669000390009f" "$idcard" exchange "$line" "$command"

play answer "$card"
"$idcard" monitor "$line" --link /tmp/reader --record /tmp/board.rec --log /tmp/board.monitor.log \
    >/tmp/board.monitor 2>&1 &
monitor=$!
n=0
while ! grep -q '^link: ' /tmp/board.monitor 2>/dev/null && [ $n -lt 200 ]; do
    sleep 0.1
    n=$((n + 1))
done
expect card_read "answered +$count of $count" "$idcard" exchange /tmp/reader "$command" \
    --count "$count" --interval 50
kill -TERM $monitor
wait $monitor
cat /tmp/board.monitor
[ -s /tmp/board.rec ] || fault "the monitor recorded nothing"
echo "rig: board recording begins"
cat /tmp/board.rec
echo "rig: board recording ends"
[ $failed -eq 0 ] && echo "board: every step passed"
exit $failed
