#!/usr/bin/env bash
# Runs COMMAND in a private mount namespace where /dev/ttyS0 is a pseudo-terminal served by the
# simulated card reader (echo scenario), so code that insists on /dev/ttyS0 can be tested without
# ever touching this machine's real serial port. The mount is seen by COMMAND only and goes away
# with it. Exits 77 (skipped) with a message where such a namespace cannot be made. In the
# emulated-UART rig's machines COMMAND runs on their own /dev/ttyS0 instead.
#
# usage: with_pty_as_ttyS0.sh SIMREADER -- COMMAND [ARG]...
#
# COMMAND gets IDCARD_TTYS0_SLAVE, the pseudo-terminal's own path, in its environment.
set -euo pipefail

skip() {
    echo "SKIPPED: $*"
    exit 77
}

[ $# -ge 3 ] && [ "$2" = "--" ] || {
    echo "usage: with_pty_as_ttyS0.sh SIMREADER -- COMMAND [ARG]..." >&2
    exit 2
}
simreader=$1
shift 2

# Inside one of the emulated-UART rig's machines /dev/ttyS0 is the machine's own UART, with the
# simulated reader on the host at its far end: COMMAND runs on it as it is.
if [ "${IDCARD_UART_LINE:-}" = /dev/ttyS0 ] && grep -q 'idcard\.rig=' /proc/cmdline; then
    echo "with_pty_as_ttyS0.sh: /dev/ttyS0 is this emulated machine's UART"
    exec "$@"
fi

if [ "${IDCARD_TTYS0_NAMESPACE:-}" != 1 ]; then
    [ "$EUID" -eq 0 ] ||
        skip "a private mount namespace needs root (running as uid $EUID); /dev/ttyS0 tests not run"
    command -v unshare >/dev/null ||
        skip "unshare (util-linux) is not installed; /dev/ttyS0 tests not run"
    [ -e /dev/ttyS0 ] ||
        skip "there is no /dev/ttyS0 here to mount a pseudo-terminal over; /dev/ttyS0 tests not run"
    if ! err=$(unshare --mount --propagation private true 2>&1); then
        skip "cannot create a mount namespace ($err); /dev/ttyS0 tests not run"
    fi
    IDCARD_TTYS0_NAMESPACE=1 exec unshare --mount --propagation private \
        bash "$0" "$simreader" -- "$@"
fi

# Inside the namespace. Nothing done from here on is visible outside it.
mount --make-rprivate /

coproc PEER { exec "$simreader" --verbose echo; }
peer_pid=$PEER_PID
stop_peer() { kill -TERM "$peer_pid" 2>/dev/null && wait "$peer_pid" 2>/dev/null || true; }
trap stop_peer EXIT

read -r -t 10 word slave <&"${PEER[0]}" || {
    echo "with_pty_as_ttyS0.sh: the simulated reader did not report its line" >&2
    exit 1
}
[ "$word" = SLAVE ] && [ -c "$slave" ] || {
    echo "with_pty_as_ttyS0.sh: unexpected line from the simulated reader: $word $slave" >&2
    exit 1
}

mount --bind "$slave" /dev/ttyS0
# Never go on unless /dev/ttyS0 is now the pseudo-terminal.
if [ "$(stat -L -c %t:%T "$slave")" != "$(stat -L -c %t:%T /dev/ttyS0)" ]; then
    echo "with_pty_as_ttyS0.sh: /dev/ttyS0 is not the pseudo-terminal after the bind mount" >&2
    exit 1
fi
echo "with_pty_as_ttyS0.sh: /dev/ttyS0 is $slave in this mount namespace"

export IDCARD_TTYS0_SLAVE=$slave
status=0
"$@" || status=$?
exit "$status"
