#!/usr/bin/env bash
# Every command that 'idcard --help' lists explains itself: 'idcard COMMAND --help' exits 0 with
# "usage: idcard COMMAND ..." first and an example (or the scenario table), and
# 'idcard help COMMAND' says the same. The list is the tool's own, so a command added to it is
# checked with no change here.
#
#   help_cases.sh IDCARD
set -uo pipefail
# In a cross build IDCARD_EMULATOR holds the command (words) that runs the tool.
read -r -a run <<<"${IDCARD_EMULATOR:-}"
idcard() { "${run[@]}" "$1" "${@:2}"; }
tool=$1

listed=$(idcard "$tool" --help | sed -n '/^commands:$/,/^$/{s/^  \([a-z-]*\) .*/\1/p}')
[ -n "$listed" ] || { echo "FAIL: 'idcard --help' lists no commands"; exit 1; }
status=0
for cmd in $listed; do
    text=$(idcard "$tool" "$cmd" --help 2>&1)
    said=$?
    if [ "$said" -ne 0 ]; then
        echo "FAIL $cmd: 'idcard $cmd --help' exited $said"
        status=1
    elif [[ $(head -n 1 <<<"$text") != "usage: idcard $cmd "* ]]; then
        echo "FAIL $cmd: its help does not begin with 'usage: idcard $cmd ': $(head -n 1 <<<"$text")"
        status=1
    elif ! grep -Eq '^(example|scenarios)' <<<"$text"; then
        echo "FAIL $cmd: its help has no example"
        status=1
    elif [ "$(idcard "$tool" help "$cmd" 2>&1)" != "$text" ]; then
        echo "FAIL $cmd: 'idcard help $cmd' differs from 'idcard $cmd --help'"
        status=1
    else
        echo "ok $cmd"
    fi
done
exit $status
