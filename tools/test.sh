#!/usr/bin/env bash
# Builds the library with its tests and runs the whole suite: native tests against simulated
# readers on pseudo-terminals, and the Java tests through a real JVM.
#   bash tools/test.sh              the normal build, in build/
#   bash tools/test.sh --sanitize   AddressSanitizer + UndefinedBehaviorSanitizer, in build-asan/
#   bash tools/test.sh --thread     ThreadSanitizer, in build-tsan/: the native tests whose cases
#                                   run threads of their own (label threads)
#   bash tools/test.sh --uart       the uart cases on the kernel's 16550 and PL011 drivers, in
#                                   emulated machines (tests/uart/rig.sh), after the normal build
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/deps.sh

mode=normal
case "${1:-}" in
    "") ;;
    --sanitize) mode=sanitize ;;
    --thread) mode=thread ;;
    --uart) mode=uart ;;
    *)
        echo "tools/test.sh: unknown argument '$1' (none, --sanitize, --thread or --uart)" >&2
        exit 2
        ;;
esac
if [ "$#" -gt 1 ]; then
    echo "tools/test.sh: one argument at most, not '$*'" >&2
    exit 2
fi

idcard_ensure_packages "${IDCARD_BUILD_PACKAGES[@]}" "${IDCARD_TEST_PACKAGES[@]}"

jobs=$(nproc)
targets=()
if [ "$mode" = sanitize ]; then
    dir=build-asan
    cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Debug -DIDCARD_SANITIZE=ON -DIDCARD_BENCH=OFF >/dev/null
    # The Java tests load the library into a JVM, which does not run under the sanitizers' runtime.
    # The soak runs as CI's step of its own (tools/soak.sh).
    ctest_args=(-LE '^(java|soak|figures)$')
    export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
elif [ "$mode" = thread ]; then
    dir=build-tsan
    cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DIDCARD_THREAD_SANITIZE=ON \
        -DIDCARD_BENCH=OFF >/dev/null
    # Only the programs of label threads are built and run: a race needs threads to show.
    targets=(--target thread_tests)
    ctest_args=(-L threads)
    export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"
else
    dir=build
    cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    # The soak runs as CI's step of its own (tools/soak.sh).
    ctest_args=(-LE '^(soak|figures)$')
fi
cmake --build "$dir" -j "$jobs" "${targets[@]}"
if [ "$mode" = uart ]; then
    exec bash tests/uart/rig.sh
fi
# (Label figures: cases that only print what a line costs, out of the pass; `ctest -L figures -V`.)
# Many tests wait out real time limits on their own pseudo-terminals; run them side by side.
ctest --test-dir "$dir" --output-on-failure -j "$((jobs > 8 ? jobs : 8))" "${ctest_args[@]}"
