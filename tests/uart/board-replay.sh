#!/usr/bin/env bash
# A recording made on the board replays on the desk to the same bytes: "idcard sim replay"
# serves RECORDING (made by the board tool's monitor on the rig's PL011, tests/uart/board-guest.sh),
# the same card read (COUNT exchanges of COMMAND_HEX) runs against it through a monitor that
# records again, and both recordings must hold the same bytes each way (their pieces are the
# UART's and the pseudo-terminal's own), with every command matched.
#
#   board-replay.sh IDCARD RECORDING COMMAND_HEX COUNT
set -uo pipefail
idcard=$1 recording=$2 command=$3 count=$4
here=$(cd "$(dirname "$0")/.." && pwd)
source "$here/tool/own_child.sh"
work=$(mktemp -d)
pids=()
cleanup() {
    local pid
    for pid in "${pids[@]}"; do signal_own_child -TERM "$pid"; done
    wait 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

"$idcard" sim replay "$recording" >"$work/sim" 2>"$work/sim.log" &
sim=$!
pids+=("$sim")
await_line "$work/sim" '^device: ' || exit 1
dev=$(sed -n 's/^device: //p' "$work/sim")
"$idcard" monitor "$dev" --link "$work/link" --record "$work/again.rec" --log /dev/null \
    >"$work/monitor" 2>&1 &
monitor=$!
pids+=("$monitor")
await_line "$work/monitor" '^link: ' || exit 1
"$idcard" exchange "$work/link" "$command" --count "$count" --interval 50 >"$work/exchange" 2>&1
sleep 0.3
signal_own_child -TERM "$monitor"
signal_own_child -TERM "$sim"
wait "$monitor" 2>/dev/null
wait "$sim" 2>/dev/null
replay_status=$?

# The bytes of a recording one way, joined.
bytes() { awk -v way="$2" 'NR > 1 && $0 !~ /^#/ && NF == 3 && $2 == way { printf "%s", $3 }' "$1"; }
status=0
for way in app\>reader reader\>app; do
    recorded=$(bytes "$recording" "$way")
    replayed=$(bytes "$work/again.rec" "$way")
    if [ -z "$recorded" ] || [ "$recorded" != "$replayed" ]; then
        echo "$way: the replay's ${#replayed} hex digits are not the recording's ${#recorded}" >&2
        status=1
    fi
done
grep -q "answered $count of $count" "$work/exchange" ||
    { echo "the card read against the replay:" >&2; cat "$work/exchange" >&2; status=1; }
[ "$replay_status" = 0 ] ||
    { echo "the replay ended with status $replay_status:" >&2; cat "$work/sim.log" >&2; status=1; }
[ $status -eq 0 ] && echo "the board's recording replayed here to the same bytes:" \
    "$(($(bytes "$recording" 'reader>app' | wc -c) / 2)) bytes of answers in" \
    "$(grep -c ' reader>app ' "$recording") pieces"
exit $status
