#!/usr/bin/env bash
# Runs one command of the idcard tool and checks its exit status and output.
#
#   expect.sh [SETUP...] STATUS -e REGEX [-e REGEX ...] [-n REGEX ...] -- IDCARD ARGS...
#
# STATUS is the exit status expected; every -e REGEX (grep -E) must match a line of the
# output, and no -n REGEX may match one. The output is the command's standard output and
# standard error together, followed by what the helpers below printed (each part under a
# "--- ..." line), so one case can check the simulated reader's log or the monitor's too.
#
# SETUP:
#   --sim "WORDS"     start "IDCARD sim WORDS" first on a pseudo-terminal of its own; every
#                     @DEV@ in ARGS becomes the device path it reports. Its standard output and error
#                     follow under "--- sim" once it has been stopped (or has stopped itself:
#                     "--- sim ended by itself" when it was gone before the stop).
#   --monitor         with --sim: put "IDCARD monitor" between the command and the reader;
#                     @DEV@ becomes the monitor's link, and its log follows under
#                     "--- monitor log" (and "--- link removed" when the link went with it),
#                     then what it recorded (--record) under "--- monitor recording".
#   --freeze-sim      with --sim: stop the reader (SIGSTOP) once it is up, so it reads nothing
#                     and the line fills; it is let go again before it is stopped.
#   --hold            with --sim: another program (sleep) holds the reader's line open too, as a
#                     terminal program left open would; it is ended with the reader.
#   --exclusive-holder  with --sim: "IDCARD monitor DEVICE --exclusive" holds the reader's line
#                     exclusively while the command runs; it is stopped with the reader.
#   --without-sys-admin  run the command (and --after) without CAP_SYS_ADMIN (capsh), as an
#                     app runs: a process that has it (root) passes a line held exclusively.
#   --stty "WORDS"    run "stty -F DEVICE WORDS" on the reader's line before the command.
#   --stdin TEXT      give TEXT as the command's standard input (otherwise /dev/null).
#   --tty             run the command on a terminal of its own (util-linux script).
#   --descriptors N   start the command with no descriptors but the standard three open, and
#                     room for N more (ulimit -n 3+N).
#   --small-fs KB     run the command in a private mount namespace with a tmpfs of KB kilobytes
#                     of its own on @TMP@/small, to fill; mounting takes root, so without it the
#                     case is skipped (status 77) and says so.
#   --interrupt MS    send Ctrl-C's signal (SIGINT) to the command after MS milliseconds.
#   --interrupt-when REGEX  with --interrupt: count the MS from the moment a line of the
#                     command's output matches REGEX (grep -E), not from its start, so that
#                     a slow start cannot move the signal to an earlier stage of the command.
#   --after "SHELL"   run SHELL (through bash) after the command; its output follows under
#                     "--- after".
#   --stdout WHERE    the command's standard output goes elsewhere, its standard error alone is
#                     the output: "gone", a pipe whose reader has already left; "head", a pipe
#                     whose reader takes the first line and leaves (it follows under "--- head");
#                     "full", /dev/full, where every write fails (no space left on device).
#   @TMP@ in ARGS (and in --sim and --after) is a fresh directory for files; @DEV@ in --after
#   is the device, as in ARGS; an ARG @EMPTY@ is an empty argument (which CMake's lists drop).
set -uo pipefail

sim="" monitor=0 hold=0 exclusive_holder=0 without_sys_admin=0 freeze=0 after="" stty_words="" stdin_text="" stdin_given=0 tty=0 interrupt_ms=""
interrupt_when="" descriptors="" stdout_to="" small_fs=""
while [ "$#" -gt 0 ]; do
    case "$1" in
    --sim) sim=$2; shift 2 ;;
    --monitor) monitor=1; shift ;;
    --hold) hold=1; shift ;;
    --exclusive-holder) exclusive_holder=1; shift ;;
    --without-sys-admin) without_sys_admin=1; shift ;;
    --freeze-sim) freeze=1; shift ;;
    --stty) stty_words=$2; shift 2 ;;
    --stdin) stdin_text=$2; stdin_given=1; shift 2 ;;
    --tty) tty=1; shift ;;
    --descriptors) descriptors=$2; shift 2 ;;
    --small-fs) small_fs=$2; shift 2 ;;
    --interrupt) interrupt_ms=$2; shift 2 ;;
    --interrupt-when) interrupt_when=$2; shift 2 ;;
    --after) after=$2; shift 2 ;;
    --stdout) stdout_to=$2; shift 2 ;;
    *) break ;;
    esac
done
want_status=$1
shift
regexes=() absent=()
while [ "$#" -gt 0 ] && [ "$1" != "--" ]; do
    case "$1" in
    -e) regexes+=("$2") ;;
    -n) absent+=("$2") ;;
    *) echo "expect.sh: expected -e REGEX or -n REGEX, got '$1'" >&2; exit 2 ;;
    esac
    shift 2
done
shift  # the --
idcard=$1
shift

# shellcheck source=tests/tool/own_child.sh
source "$(dirname "${BASH_SOURCE[0]}")/own_child.sh"

if [ -n "$small_fs" ] && [ "$(id -u)" -ne 0 ]; then
    echo "skipped: --small-fs takes a tmpfs of its own, which only root may mount" \
        "(this runs as $(id -un))"
    exit 77
fi
tmp=$(mktemp -d "${TMPDIR:-/tmp}/idcard-expect.XXXXXX")
sim_pid="" monitor_pid="" hold_pid="" exclusive_pid=""
stop() { # pid: SIGINT, then wait for it
    [ -n "$1" ] || return 0
    signal_own_child -CONT "$1"
    signal_own_child -INT "$1"
    wait "$1" 2>/dev/null
}
cleanup() {
    if signal_own_child -TERM "$hold_pid"; then
        wait "$hold_pid" 2>/dev/null
    fi
    stop "$monitor_pid"
    stop "$exclusive_pid"
    stop "$sim_pid"
    rm -rf "$tmp"
}
trap cleanup EXIT

# In a cross build the tool is a program for another processor: IDCARD_EMULATOR holds the
# command (words) that runs it; empty for a native build.
read -r -a run <<<"${IDCARD_EMULATOR:-}"

# Starts "$@" in the background with its output in $tmp/$name.out/.err and waits for its first
# line; sets started_pid and first_line.
start_helper() {
    local name=$1
    shift
    "$@" >"$tmp/$name.out" 2>"$tmp/$name.err" </dev/null &
    started_pid=$!
    first_line=""
    for _ in $(seq 100); do
        first_line=$(head -n 1 "$tmp/$name.out")
        [ -n "$first_line" ] && return 0
        own_child "$started_pid" || break
        sleep 0.1
    done
    echo "expect.sh: '$*' did not start:" >&2
    cat "$tmp/$name.out" "$tmp/$name.err" >&2
    exit 1
}

args=("$@")
args=("${args[@]//@TMP@/$tmp}")
args=("${args[@]/#@EMPTY@/}")
if [ -n "$sim" ]; then
    read -r -a sim_words <<<"${sim//@TMP@/$tmp}"
    start_helper sim "${run[@]}" "$idcard" sim "${sim_words[@]}"
    sim_pid=$started_pid
    dev=${first_line#device: }
    [ "$dev" != "$first_line" ] || { echo "expect.sh: unexpected sim line '$first_line'" >&2; exit 1; }
    [ -z "$stty_words" ] || stty -F "$dev" $stty_words
    [ "$freeze" -eq 0 ] || signal_own_child -STOP "$sim_pid"
    if [ "$hold" -eq 1 ]; then
        sleep 600 <"$dev" >/dev/null 2>&1 &
        hold_pid=$!
    fi
    if [ "$exclusive_holder" -eq 1 ]; then
        start_helper holder "${run[@]}" "$idcard" monitor "$dev" --link "$tmp/held" --exclusive
        exclusive_pid=$started_pid
    fi
    if [ "$monitor" -eq 1 ]; then
        start_helper monitor "${run[@]}" "$idcard" monitor "$dev" --link "$tmp/link" \
            --log "$tmp/monitor.log" --record "$tmp/monitor.rec"
        monitor_pid=$started_pid
        dev=$tmp/link
    fi
    args=("${args[@]//@DEV@/$dev}")
fi

command=("${run[@]}" "$idcard" "${args[@]}")
if [ -n "$descriptors" ]; then
    # shellcheck disable=SC2016 # $0, $@ and $BASHPID are the inner shell's
    command=(bash -c 'for fd in /proc/$BASHPID/fd/*; do
            fd=${fd##*/}; [ "$fd" -gt 2 ] && eval "exec $fd>&-"
        done
        ulimit -n $((3 + $0)) && exec "$@"' "$descriptors" "${command[@]}")
fi
if [ -n "$small_fs" ]; then
    mkdir "$tmp/small"
    # shellcheck disable=SC2016 # $0, $1 and $@ are the inner shell's
    command=(unshare --mount --propagation private bash -c \
        'mount -t tmpfs -o "size=${0}k" tmpfs "$1" && shift && exec "$@"' \
        "$small_fs" "$tmp/small" "${command[@]}")
fi
without=()
# shellcheck disable=SC2016 # $0 and $@ are the shell's that capsh starts
[ "$without_sys_admin" -eq 0 ] || without=(capsh --drop=cap_sys_admin -- -c 'exec "$0" "$@"')
command=("${without[@]}" "${command[@]}")
if [ "$tty" -eq 1 ]; then
    quoted=$(printf '%q ' "${command[@]}")
    command=(script -qefc "$quoted" /dev/null)
fi
[ "$stdin_given" -eq 1 ] && printf '%s' "$stdin_text" >"$tmp/stdin" || : >"$tmp/stdin"

# Job control gives the background command its own process group and the default action
# for SIGINT, as a command started from an interactive shell has.
set -m
case "$stdout_to" in
"") "${command[@]}" <"$tmp/stdin" >"$tmp/command.out" 2>&1 & ;;
full) "${command[@]}" <"$tmp/stdin" >/dev/full 2>"$tmp/command.out" & ;;
gone | head)
    mkfifo "$tmp/stdout"
    if [ "$stdout_to" = gone ]; then
        exec {reader}<>"$tmp/stdout" {out}>"$tmp/stdout"  # a reader for the open, then none
        exec {reader}<&-
    else
        head -n 1 <"$tmp/stdout" >"$tmp/head.out" &
        exec {out}>"$tmp/stdout"
    fi
    "${command[@]}" <"$tmp/stdin" >&"$out" 2>"$tmp/command.out" &
    exec {out}>&-
    ;;
*) echo "expect.sh: --stdout gone, head or full, not '$stdout_to'" >&2; exit 2 ;;
esac
pid=$!
set +m
if [ -n "$interrupt_ms" ]; then
    if [ -n "$interrupt_when" ]; then
        for _ in $(seq 1500); do
            grep -Eq -- "$interrupt_when" "$tmp/command.out" && break
            kill -0 "$pid" 2>/dev/null || break
            sleep 0.02
        done
    fi
    sleep "$(printf '%d.%03d' $((interrupt_ms / 1000)) $((interrupt_ms % 1000)))"
    signal_own_child -INT "$pid"
fi
wait "$pid"
status=$?
# A terminal ends its lines with \r\n, and a progress line is redrawn after \r and cleared
# with ESC [ K: each drawing becomes a line of its own.
output=$(sed 's/\x1b\[K//g' "$tmp/command.out" | tr '\r' '\n')
[ "$stdout_to" != head ] || output+=$'\n--- head\n'$(cat "$tmp/head.out")
after=${after//@TMP@/$tmp}
[ -z "$sim" ] || after=${after//@DEV@/$dev}
[ -z "$after" ] || output+=$'\n--- after\n'$("${without[@]}" bash -c "$after" 2>&1)

if [ -n "$monitor_pid" ]; then
    stop "$monitor_pid"
    monitor_pid=""
    output+=$'\n--- monitor\n'$(cat "$tmp/monitor.out" "$tmp/monitor.err")
    output+=$'\n--- monitor log\n'$(cat "$tmp/monitor.log")
    output+=$'\n--- monitor recording\n'$(cat "$tmp/monitor.rec" 2>/dev/null)
    [ -e "$tmp/link" ] || [ -L "$tmp/link" ] || output+=$'\n--- link removed'
fi
if [ -n "$sim_pid" ]; then
    # A reader that ends by itself (after a hang-up) is given a moment to do so.
    for _ in $(seq 20); do
        own_child "$sim_pid" || break
        sleep 0.05
    done
    if own_child "$sim_pid"; then
        stop "$sim_pid"
        output+=$'\n--- sim'
    else
        wait "$sim_pid" 2>/dev/null
        output+=$'\n--- sim ended by itself'
    fi
    sim_pid=""
    output+=$'\n'$(cat "$tmp/sim.out" "$tmp/sim.err")
fi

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
for re in "${absent[@]}"; do
    if grep -Eq -- "$re" <<<"$output"; then
        echo "FAIL: a line matches what must not be there: $re"
        ok=0
    fi
done
[ "$ok" -eq 1 ]
