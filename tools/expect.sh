#!/usr/bin/env bash
# Runs one command of the idcard tool and checks its exit status and output.
#
#   expect.sh [--sim SCENARIO] STATUS -e REGEX [-e REGEX ...] -- IDCARD ARGS...
#
# STATUS is the exit status expected; every REGEX (grep -E) must match a line of the command's
# standard output and standard error together. With --sim, "IDCARD sim SCENARIO" is started
# first on a pseudo-terminal of its own and every @DEV@ in ARGS is replaced by its device path.
set -uo pipefail

sim=""
if [ "${1:-}" = "--sim" ]; then
    sim=$2
    shift 2
fi
want_status=$1
shift
regexes=()
while [ "$#" -gt 0 ] && [ "$1" != "--" ]; do
    [ "$1" = "-e" ] || { echo "expect.sh: expected -e REGEX, got '$1'" >&2; exit 2; }
    regexes+=("$2")
    shift 2
done
shift  # the --
idcard=$1
shift

sim_pid=""
cleanup() {
    if [ -n "$sim_pid" ]; then
        kill "$sim_pid" 2>/dev/null
        wait "$sim_pid" 2>/dev/null
    fi
}
trap cleanup EXIT

args=("$@")
# In a cross build the tool is a program for another processor: IDCARD_EMULATOR holds the
# command (words) that runs it; empty for a native build.
read -r -a run <<<"${IDCARD_EMULATOR:-}"
if [ -n "$sim" ]; then
    coproc SIM { exec "${run[@]}" "$idcard" sim "$sim"; }
    sim_pid=$SIM_PID
    line=""
    read -r -t 10 -u "${SIM[0]}" line || true
    dev=${line#device: }
    if [ -z "$line" ] || [ "$dev" = "$line" ]; then
        echo "expect.sh: 'idcard sim $sim' did not report its device (got '$line')" >&2
        exit 1
    fi
    args=("${args[@]//@DEV@/$dev}")
fi

output=$("${run[@]}" "$idcard" "${args[@]}" 2>&1)
status=$?
printf '%s\n' "$output"
echo "--- exit status $status"

ok=1
if [ "$status" -ne "$want_status" ]; then
    echo "FAIL: exit status $status, expected $want_status"
    ok=0
fi
for re in "${regexes[@]}"; do
    if ! grep -Eq -- "$re" <<<"$output"; then
        echo "FAIL: no line matches: $re"
        ok=0
    fi
done
[ "$ok" -eq 1 ]
