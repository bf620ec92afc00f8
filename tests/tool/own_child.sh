# Sourced by the tool's test scripts. Bash reaps a background child as soon as it ends, and the
# suite starts so many processes that numbers wrap within a minute: a number kept for a child
# that has ended may already belong to another test's process (a frozen reader let go by a stray
# SIGCONT, or ended by a stray SIGINT). Signal a number only while it is still a child of this
# script.

# Whether process PID is a running child of this shell (one that has ended is not).
own_child() {
    local stat state parent
    [ -n "$1" ] || return 1
    stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
    # Fields after the command name, which is in parentheses and may hold spaces: state, parent.
    read -r state parent _ <<<"${stat##*) }"
    [ "$parent" = "$$" ] && [ "$state" != Z ]
}

# kill [SIGNAL] PID, only for a child of this shell; false when it is not (or no longer) one.
signal_own_child() {
    local sig=$1 pid=$2
    own_child "$pid" && kill "$sig" "$pid" 2>/dev/null
}

# await_line FILE REGEX [TENTHS]: waits until FILE has a line matching REGEX (a program's first
# lines), up to TENTHS tenths of a second (100: 10 s); otherwise says so with what FILE holds.
await_line() {
    local i
    for i in $(seq "${3:-100}"); do
        grep -qE "$2" "$1" 2>/dev/null && return 0
        sleep 0.1
    done
    echo "no line '$2' in $1:" >&2
    cat "$1" >&2
    return 1
}
