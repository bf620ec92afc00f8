#!/usr/bin/env bash
# One-command demonstration of libIdentityCardUart, with no hardware: builds the library, the
# simulated card reader, the sample decoder and the idcard tool into build-demo/, compiles the
# Java declarations and the sample application (java/sample/), starts simulated readers on
# pseudo-terminals and runs the sample through IdCardReader and the fixed JNI entries as an
# Android app would.
#
#   bash tools/demo.sh
#
# As root it installs the Debian packages it lacks; otherwise it prints the install line.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
source tools/deps.sh

dir=build-demo
command_frame=aaaaaa96690003a001a2

now_ns() { date +%s%N; }
took() { # start_ns -> "1.23 s"
    local ns=$(($(now_ns) - $1))
    printf '%d.%02d s' $((ns / 1000000000)) $((ns % 1000000000 / 10000000))
}

cat <<'EOF'
libIdentityCardUart demonstration
=================================
libIdentityCardUart is the native library an Android app loads to talk to an identity-card
reader over a serial line. This builds it and runs a small Java program
(java/sample/com/example/idcard/ReaderDemo.java) that calls it through JNI exactly as an app
does: first through IdCardReader, the app's own API, then through the fixed entries. Instead
of a real reader it talks to simulated readers on pseudo-terminals, so no hardware is needed.

EOF

idcard_ensure_packages "${IDCARD_BUILD_PACKAGES[@]}"

mkdir -p "$dir"
log=$dir/demo-build.log
: >"$log"
run_logged() {
    if ! "$@" >>"$log" 2>&1; then
        echo "failed: $*" >&2
        echo "--- last lines of $log:" >&2
        tail -n 30 "$log" >&2
        exit 1
    fi
}

t=$(now_ns)
printf 'Building the library, the simulated reader, the sample decoder and the tool in %s/ ... ' \
    "$dir"
run_logged cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DIDCARD_TESTS=OFF -DIDCARD_BENCH=OFF -DIDCARD_TOOLS=ON
run_logged cmake --build "$dir" -j "$(nproc)" \
    --target IdentityCardUart idcard-simreader idcard sample_decoder
echo "done in $(took "$t")"

t=$(now_ns)
printf 'Compiling the Java declarations and the sample application ... '
rm -rf "$dir/java"
run_logged javac -Xlint:all -d "$dir/java" \
    $(find java/com -name '*.java') java/sample/com/example/idcard/ReaderDemo.java
echo "done in $(took "$t")"

simreader=$dir/sim/idcard-simreader
tool=$dir/tools/idcard
decoder=$root/$dir/tools/libsample_decoder.so

# The simulated readers read the keep-alive pipe as their standard input: when this script
# ends, however it ends, the pipe closes and they stop by themselves.
tmp=$(mktemp -d "${TMPDIR:-/tmp}/idcard-demo.XXXXXX")
pids=()
cleanup() {
    local pid
    for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    rm -rf "$tmp"
}
trap cleanup EXIT
mkfifo "$tmp/keepalive"
exec 9<>"$tmp/keepalive"

start_reader() { # scenario -> prints the reader's device path
    local scenario=$1 out=$tmp/$1.out word path
    mkfifo "$out"
    "$simreader" "$scenario" <"$tmp/keepalive" >"$out" 2>"$tmp/$scenario.err" 9>&- &
    pids+=($!)
    if ! read -r -t 10 word path <"$out" || [ "$word" != SLAVE ]; then
        echo "the simulated reader ($scenario) did not start:" >&2
        cat "$tmp/$scenario.err" >&2
        exit 1
    fi
    echo "$path"
}

t=$(now_ns)
echo "Starting two simulated readers on pseudo-terminals:"
# start_reader runs in this shell (not a subshell), so its pid stays in pids for the cleanup.
start_reader answer >"$tmp/answer.dev"
answering=$(cat "$tmp/answer.dev")
echo "  $answering  answers every command with the frame aaaaaa9669000390009f"
start_reader silent >"$tmp/silent.dev"
silent=$(cat "$tmp/silent.dev")
echo "  $silent  never answers"
echo "ready in $(took "$t")"

echo
echo "Running the Java sample: java com.example.idcard.ReaderDemo"
echo "----------------------------------------------------------------------------------------"
t=$(now_ns)
status=0
java -Djava.library.path="$dir" -cp "$dir/java" com.example.idcard.ReaderDemo \
    --reader "$answering" \
    --missing-device "$tmp/no-reader-here" \
    --silent-reader "$silent" \
    --decoder "$decoder" 9>&- || status=$?
echo "----------------------------------------------------------------------------------------"
echo "The Java sample finished in $(took "$t")."

echo
echo "The same exchange from the command line, with the idcard tool:"
echo "  \$ $tool exchange $answering $command_frame"
"$tool" exchange "$answering" "$command_frame" 9>&- | sed 's/^/  /' || status=1

echo
if [ "$status" -eq 0 ]; then
    echo "Demonstration complete."
else
    echo "Demonstration FAILED: a step did not behave as expected (see above)." >&2
fi
echo
echo "Next:"
printf '  %-36s %s\n' "bash tools/test.sh" "the whole test suite" \
    "$tool --help" "the command-line tool (for a real reader too)" \
    "$tool sim answer" "a simulated reader to try the tool against"
exit "$status"
