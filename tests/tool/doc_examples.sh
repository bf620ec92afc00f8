#!/usr/bin/env bash
# Runs the idcard examples of the documents and checks that each prints what the document shows.
#
#   doc_examples.sh BUILD_DIR FILE.md...
#
# An example is a line "$ idcard ..." inside a ``` block, followed by the lines it prints, up to
# a blank line, the next "$ " line or the end of the block; a last line "[exit N]" is the exit
# status (0 when there is none). Standard output and standard error are taken together. "build/"
# in an example stands for BUILD_DIR. Each runs in an empty folder of its own.
#
# An example that talks to a reader (a /dev/pts/N path) runs against "idcard sim WORDS" started
# for it: WORDS are named in a remark on the command line ("# idcard sim silent"), "answer" when
# there is none; the reader's device takes the place of every /dev/pts/N of the command. A "^C"
# among the lines printed is Ctrl-C's signal, sent two seconds after the start. Such output is
# compared with times, times of day, process numbers and pseudo-terminal numbers masked. Not run:
# an example with any other remark on its command line (the remark says why it is not run), and
# any that names an existing device other than /dev/null, so that no real serial line is ever
# opened. An example that leaves lines out ("...") must carry such a remark.
#
# An example whose output holds what varies from run to run (what the mask below changes: times,
# times of day, process and pseudo-terminal numbers) ends with the line "[times, device and
# process numbers vary]", after any "[exit N]", and only such an example does: run or not, one
# that lacks the mark, or carries it with nothing that varies, fails.
set -uo pipefail
build=$(cd "$1" && pwd)
shift
# In a cross build IDCARD_EMULATOR holds the command (words) that runs the tool.
export IDCARD_TOOL=$build/tools/idcard IDCARD_EMULATOR=${IDCARD_EMULATOR:-}
work=$(mktemp -d "${TMPDIR:-/tmp}/idcard-docs.XXXXXX")
trap 'rm -rf "$work"' EXIT

checked=0 skipped=0 failed=0
vary_mark='[times, device and process numbers vary]'
# shellcheck source=tests/tool/own_child.sh
source "$(dirname "${BASH_SOURCE[0]}")/own_child.sh"

# Times ("0.3 ms", "  12.402 ms", "12.50 s"), times of day, process numbers and pseudo-terminal
# numbers vary from run to run.
mask() {
    sed -E 's#/dev/pts/[0-9]+#/dev/pts/N#g; s/ *[0-9]+\.[0-9]+ (ms|s)\b/ T \1/g;
        s/[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{6}/HH:MM:SS.micros/g; s/(process(es)?) [0-9]+/\1 P/g'
}

# Starts "idcard sim WORDS" in the background; sets sim_pid and sim_dev.
start_sim() {
    local out=$1
    shift
    bash -c 'read -r -a run <<<"$IDCARD_EMULATOR"; exec "${run[@]}" "$IDCARD_TOOL" sim "$@"' \
        sim "$@" >"$out" 2>/dev/null </dev/null &
    sim_pid=$!
    sim_dev=""
    for _ in $(seq 100); do
        sim_dev=$(sed -n '1s/^device: //p' "$out")
        [ -n "$sim_dev" ] && return 0
        own_child "$sim_pid" || break
        sleep 0.1
    done
    return 1
}

check() { # file, line number, command, expected text, sim words (empty: no reader)
    local file=$1 at=$2 command=$3 expected=$4 sim=$5 want=0 word interrupt=0
    local dir=$work/$checked got status
    # What an example makes under /tmp goes to its own folder, so runs side by side never meet;
    # the output shows /tmp again. Done before build/ is expanded, which may lie below /tmp.
    command=${command//\/tmp\//$dir/tmp/}
    command=${command//build\//$build/}
    expected=${expected//build\//$build/}
    if [[ $expected =~ (^|$'\n')\[exit\ ([0-9]+)\]$ ]]; then
        want=${BASH_REMATCH[2]}
        expected=${expected%$'\n'"[exit $want]"}
        [ "$expected" = "[exit $want]" ] && expected=""
    fi
    for word in $command; do
        if [[ $word == /dev/* ]] && [ "$word" != /dev/null ] && [[ $word != /dev/pts/* ]] &&
            [ -e "$word" ]; then
            echo "skipped $file:$at: $word exists here, and no real device is opened"
            skipped=$((skipped + 1))
            return
        fi
    done
    mkdir -p "$dir/tmp"
    if [[ $expected == *$'\n^C'* ]]; then
        interrupt=1
        expected=${expected/$'\n^C'/}
    fi
    sim_pid=""
    if [ -n "$sim" ]; then
        read -r -a words <<<"$sim"
        if ! start_sim "$dir.sim" "${words[@]}"; then
            failed=$((failed + 1))
            echo "FAIL $file:$at: 'idcard sim $sim' did not start"
            return
        fi
        command=$(sed -E "s#/dev/pts/[0-9]+#$sim_dev#g" <<<"$command")
    fi
    set -m
    (cd "$dir" && exec bash -c 'read -r -a run <<<"$IDCARD_EMULATOR"
        idcard() { "${run[@]}" "$IDCARD_TOOL" "$@"; }
        '"$command") >"$dir.out" 2>&1 </dev/null &
    local pid=$!
    set +m
    if [ "$interrupt" -eq 1 ]; then
        sleep 2
        # The command's process group, while its leader is still ours.
        own_child "$pid" && kill -INT -- "-$pid" 2>/dev/null
    fi
    wait "$pid"
    status=$?
    # On a machine so loaded that it starves the look for other holders of a line, the look
    # stops at its limit and says so; no example is about that.
    got=$(grep -v '^note: the look for other holders stopped after ' "$dir.out")
    got=${got//$dir\/tmp\//\/tmp\/}
    if [ -n "$sim_pid" ]; then
        signal_own_child -INT "$sim_pid"
        wait "$sim_pid" 2>/dev/null
        got=$(mask <<<"$got")
        expected=$(mask <<<"$expected")
    fi
    checked=$((checked + 1))
    if [ "$got" != "$expected" ] || [ "$status" -ne "$want" ]; then
        failed=$((failed + 1))
        echo "FAIL $file:$at: \$ $command${sim:+ (against idcard sim $sim)}"
        diff <(printf '%s\n[exit %s]\n' "$expected" "$want") \
            <(printf '%s\n[exit %s]\n' "$got" "$status") | sed 's/^/    /'
    fi
}

for file in "$@"; do
    in_block=0 command="" expected="" at=0 n=0
    flush() {
        if [ -n "$command" ]; then
            local remark="" sim="" marked=0
            if [[ $expected =~ (^|$'\n')"$vary_mark"$ ]]; then
                marked=1
                expected=${expected%"$vary_mark"}
                expected=${expected%$'\n'}
            fi
            local masked
            masked=$(mask <<<"$expected")
            if [ "$masked" != "$expected" ] && [ "$marked" -eq 0 ]; then
                failed=$((failed + 1))
                echo "FAIL $file:$at: its output varies from run to run: end it with $vary_mark"
            elif [ "$masked" = "$expected" ] && [ "$marked" -eq 1 ]; then
                failed=$((failed + 1))
                echo "FAIL $file:$at: marked $vary_mark, but nothing in its output varies"
            fi
            if [[ $command =~ ^(.*[^ ])\ +#\ (.*)$ ]]; then
                command=${BASH_REMATCH[1]}
                remark=${BASH_REMATCH[2]}
            fi
            [[ $command == *"/dev/pts/"* ]] && sim=answer
            if [[ $remark == "idcard sim "* ]]; then
                sim=${remark#idcard sim }
                remark=""
            fi
            if [ -n "$remark" ]; then
                skipped=$((skipped + 1))
            elif [[ $expected == *"..."* ]]; then
                failed=$((failed + 1))
                echo "FAIL $file:$at: it leaves lines out, but no remark says it is not run"
            else
                check "$file" "$at" "$command" "$expected" "$sim"
            fi
        fi
        command="" expected=""
    }
    while IFS= read -r line || [ -n "$line" ]; do
        n=$((n + 1))
        if [[ $line == '```'* ]]; then
            flush
            in_block=$((1 - in_block))
            continue
        fi
        [ "$in_block" -eq 1 ] || continue
        if [[ $line == '$ idcard '* ]]; then
            flush
            command=${line#'$ '}
            at=$n
        elif [[ $line == '$ '* || -z $line ]]; then
            flush
        elif [ -n "$command" ]; then
            expected+=${expected:+$'\n'}$line
        fi
    done <"$file"
    flush
done

echo "doc examples: $checked checked, $skipped not run, $failed failed"
[ "$failed" -eq 0 ] && [ "$checked" -gt 0 ]
