#!/usr/bin/env bash
# Runs the idcard examples of the documents that need no reader and checks that each prints
# exactly what the document shows.
#
#   doc_examples.sh BUILD_DIR FILE.md...
#
# An example is a line "$ idcard ..." inside a ``` block, followed by the lines it prints, up to
# a blank line, the next "$ " line or the end of the block; a last line "[exit N]" is the exit
# status (0 when there is none). Standard output and standard error are taken together. Not run:
# examples that talk to a reader or a person (a /dev/pts/ path, a "# ..." remark on the command
# line, "^C" or "..." among the lines), and any that names an existing device other than
# /dev/null, so that no real serial line is ever opened. "build/" in an example stands for
# BUILD_DIR. Each runs in an empty folder of its own.
set -uo pipefail
build=$(cd "$1" && pwd)
shift
# In a cross build IDCARD_EMULATOR holds the command (words) that runs the tool.
export IDCARD_TOOL=$build/tools/idcard IDCARD_EMULATOR=${IDCARD_EMULATOR:-}
work=$(mktemp -d "${TMPDIR:-/tmp}/idcard-docs.XXXXXX")
trap 'rm -rf "$work"' EXIT

checked=0 skipped=0 failed=0

check() { # file, line number, command, expected text
    local file=$1 at=$2 command=$3 expected=$4 want=0 word
    command=${command//build\//$build/}
    expected=${expected//build\//$build/}
    if [[ $expected =~ (^|$'\n')\[exit\ ([0-9]+)\]$ ]]; then
        want=${BASH_REMATCH[2]}
        expected=${expected%$'\n'"[exit $want]"}
        [ "$expected" = "[exit $want]" ] && expected=""
    fi
    for word in $command; do
        if [[ $word == /dev/* ]] && [ "$word" != /dev/null ] && [ -e "$word" ]; then
            echo "skipped $file:$at: $word exists here, and no real device is opened"
            skipped=$((skipped + 1))
            return
        fi
    done
    local dir=$work/$checked got status
    mkdir -p "$dir"
    got=$(cd "$dir" && bash -c 'read -r -a run <<<"$IDCARD_EMULATOR"
        idcard() { "${run[@]}" "$IDCARD_TOOL" "$@"; }
        '"$command" 2>&1 </dev/null)
    status=$?
    checked=$((checked + 1))
    if [ "$got" != "$expected" ] || [ "$status" -ne "$want" ]; then
        failed=$((failed + 1))
        echo "FAIL $file:$at: \$ $command"
        diff <(printf '%s\n[exit %s]\n' "$expected" "$want") \
            <(printf '%s\n[exit %s]\n' "$got" "$status") | sed 's/^/    /'
    fi
}

for file in "$@"; do
    in_block=0 command="" expected="" at=0 n=0
    flush() {
        if [ -n "$command" ]; then
            if [[ $command == *"/dev/pts/"* || $command == *" # "* || $command == *"  #"* ||
                $expected == *"^C"* || $expected == *"..."* ]]; then
                skipped=$((skipped + 1))
            else
                check "$file" "$at" "$command" "$expected"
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
