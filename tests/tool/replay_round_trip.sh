#!/usr/bin/env bash
# A recording replays as it was taken: the monitor records an exchange against the simulated
# reader's SCENARIO; "idcard sim replay" then serves that recording, the same exchange runs
# against it through a second monitor, and the second recording must hold the same chunks (the
# same bytes, in the same pieces, the same directions) with each pause before a reader's chunk
# within 20 ms of the recorded one.
#
#   replay_round_trip.sh IDCARD SCENARIO COMMAND_HEX
set -uo pipefail
idcard=$1 scenario=$2 command=$3
here=$(cd "$(dirname "$0")" && pwd)
source "$here/own_child.sh"
work=$(mktemp -d)
pids=()
cleanup() {
    local pid
    for pid in "${pids[@]}"; do signal_own_child -TERM "$pid"; done
    wait 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

# record NAME HEX SIM_WORDS...: serves the reader, runs the exchange of HEX through a monitor
# recording into $work/NAME.rec, stops both; the reader's exit status is in $work/NAME.status.
record() {
    local name=$1 hex=$2 sim mon
    shift 2
    "$idcard" sim "$@" >"$work/$name.sim" 2>"$work/$name.sim.log" &
    sim=$!
    pids+=("$sim")
    await_line "$work/$name.sim" '^device: ' || return 1
    local dev
    dev=$(sed -n 's/^device: //p' "$work/$name.sim")
    "$idcard" monitor "$dev" --link "$work/$name.link" --record "$work/$name.rec" \
        --log "$work/$name.monitor.log" >"$work/$name.monitor" 2>&1 &
    mon=$!
    pids+=("$mon")
    await_line "$work/$name.monitor" '^link: ' || return 1
    "$idcard" exchange "$work/$name.link" "$hex" >"$work/$name.exchange" 2>&1
    # The pieces of an answer refused at once may still be on their way.
    sleep 0.3
    signal_own_child -TERM "$mon"
    signal_own_child -TERM "$sim"
    wait "$mon" 2>/dev/null
    wait "$sim" 2>/dev/null
    echo $? >"$work/$name.status"
    return 0
}

record first "$command" "$scenario" || exit 1
record again "$command" replay "$work/first.rec" || exit 1
# Another command: told, the line dropped at once, and the replay's status says so.
record other aaaaaa96690003ffffff --on-mismatch hangup replay "$work/first.rec" || exit 1

# The chunks of a recording as "DIRECTION HEX GAP_US", the gap measured from the chunk before.
chunks() {
    awk 'NR > 1 && $0 !~ /^#/ && NF == 3 { print $2, $3, $1 - last; last = $1 }' "$1"
}
chunks "$work/first.rec" >"$work/first.chunks"
chunks "$work/again.rec" >"$work/again.chunks"
status=0
if [ ! -s "$work/first.chunks" ]; then
    echo "the monitor recorded nothing" >&2
    status=1
fi
if ! diff <(cut -d' ' -f1,2 "$work/first.chunks") <(cut -d' ' -f1,2 "$work/again.chunks") \
    >"$work/diff"; then
    echo "the replay's chunks differ from the recording's (< recorded, > replayed):" >&2
    cat "$work/diff" >&2
    status=1
fi
# Only the reader's pauses are the replay's to keep; the app's are the exchange's own.
if ! paste -d' ' "$work/first.chunks" "$work/again.chunks" | awk '
    $1 == "reader>app" && NF == 6 {
        d = $6 - $3; if (d < 0) d = -d
        if (d > 20000) { printf "chunk %d: pause %d us recorded, %d us replayed\n", NR, $3, $6; bad = 1 }
    }
    END { exit bad }' >&2; then
    status=1
fi
if [ "$(cat "$work/again.status")" != 0 ]; then
    echo "the replay that matched ended with status $(cat "$work/again.status"), not 0" >&2
    status=1
fi
if [ "$(cat "$work/other.status")" != 1 ] ||
    ! grep -q "command 1 differs from the recording: received aaaaaa96690003ffffff" \
        "$work/other.sim.log"; then
    echo "the replay of another command ended with status $(cat "$work/other.status"), not 1:" >&2
    cat "$work/other.sim.log" >&2
    status=1
fi
if [ $status -ne 0 ]; then
    for f in first.rec again.rec again.sim.log; do
        echo "--- $f" >&2
        cat "$work/$f" >&2
    done
else
    worst=$(paste -d' ' "$work/first.chunks" "$work/again.chunks" | awk '
        $1 == "reader>app" { d = $6 - $3; if (d < 0) d = -d; if (d > w) w = d } END { print w + 0 }')
    echo "scenario $scenario: $(wc -l <"$work/first.chunks") chunks replayed alike," \
        "the reader's pauses within $worst us of the recorded ones"
fi
exit $status
