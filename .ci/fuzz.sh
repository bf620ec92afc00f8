#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (-fsanitize=fuzzer,address,undefined) and runs each
# for a bounded time on a working copy of its checked-in seed corpus, after replaying its kept
# regression inputs. Fails on any finding; prints the executions per target.
#
#   bash .ci/fuzz.sh                    every target, 60 s each, in build-fuzz/
#   bash .ci/fuzz.sh recvdata hex       some targets
#
# Environment: IDCARD_FUZZ_SECONDS (time per target, default 60), IDCARD_FUZZ_JOBS (build jobs).
# A finding's input is left in build-fuzz/findings/; keep it under tests/fuzz/regressions/<target>/.
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD
dir=$src/build-fuzz
fuzzdir=$src/tests/fuzz
seconds=${IDCARD_FUZZ_SECONDS:-60}
jobs=${IDCARD_FUZZ_JOBS:-$(nproc)}
targets=("$@")

# ---- Packages (the root build also needs javac's jni.h, liblog and GoogleTest) ---------------
source "$src/tools/deps.sh"
idcard_ensure_packages cmake make clang-14 libclang-rt-14-dev llvm-14 googletest libgtest-dev \
    openjdk-17-jdk-headless android-liblog-dev

# ---- Build -----------------------------------------------------------------------------------
mkdir -p "$dir"
cmake -S "$src" -B "$dir" -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DIDCARD_FUZZ=ON -DIDCARD_BENCH=OFF -DIDCARD_TOOLS=OFF \
    >"$dir/configure.log" 2>&1 || { cat "$dir/configure.log" >&2; exit 1; }
# The targets: CMake's list (tests/fuzz.cmake), as the configure wrote it.
mapfile -t all_targets <"$dir/fuzz/targets.txt"
[ ${#targets[@]} -eq 0 ] && targets=("${all_targets[@]}")
for t in "${targets[@]}"; do
    [[ " ${all_targets[*]} " == *" $t "* ]] ||
        { echo "no fuzz target $t (the targets: ${all_targets[*]})" >&2; exit 2; }
done
cmake --build "$dir" --target fuzz_targets -j "$jobs"

# ---- Run -------------------------------------------------------------------------------------
symbolizer=/usr/lib/llvm-14/bin/llvm-symbolizer
[ -x "$symbolizer" ] && export ASAN_SYMBOLIZER_PATH=$symbolizer
export ASAN_OPTIONS=abort_on_error=1:detect_leaks=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
findings=$dir/findings
mkdir -p "$findings"
work_root=$(mktemp -d)
trap 'rm -rf "$work_root"' EXIT

declare -A execs rate status
failed=0
for t in "${targets[@]}"; do
    bin=$dir/fuzz/${t}_fuzz
    [ -x "$bin" ] || { echo "no fuzz target $t" >&2; exit 2; }
    printf '\n==== fuzz %s: %s s ====\n' "$t" "$seconds"
    log=$dir/fuzz-$t.log

    # Kept regression inputs first: each runs once and must pass.
    regressions=("$fuzzdir/regressions/$t"/*)
    inputs=()
    for f in "${regressions[@]}"; do
        [ -f "$f" ] && [[ "$(basename "$f")" != README* ]] && inputs+=("$f")
    done
    if [ ${#inputs[@]} -gt 0 ] && ! "$bin" "${inputs[@]}" >"$log.regressions" 2>&1; then
        tail -40 "$log.regressions"
        echo "fuzz $t: a kept regression input fails again (log: $log.regressions)" >&2
        status[$t]="regression fails"
        failed=1
        continue
    fi

    work=$work_root/$t
    mkdir -p "$work"
    cp "$fuzzdir/corpus/$t"/* "$work"/
    args=(-max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=4096
        -print_final_stats=1 -artifact_prefix="$findings/$t-")
    [ -f "$fuzzdir/$t.dict" ] && args+=(-dict="$fuzzdir/$t.dict")
    set +e
    "$bin" "${args[@]}" "$work" >"$log" 2>&1
    rc=$?
    set -e
    execs[$t]=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    rate[$t]=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
    corpus=$(find "$work" -type f | wc -l)
    if [ "$rc" -ne 0 ] || grep -q -E '^(==[0-9]+==ERROR|SUMMARY: )|runtime error:' "$log"; then
        grep -E -A30 'ERROR|runtime error|check failed|deadly signal' "$log" | head -80
        echo "fuzz $t: finding (exit $rc); input saved as:" >&2
        ls -1 "$findings/$t-"* 2>/dev/null >&2 || true
        status[$t]="FINDING"
        failed=1
    else
        status[$t]="no finding"
    fi
    tail -3 "$log"
    echo "fuzz $t: ${execs[$t]:-?} executions (${rate[$t]:-?}/s)," \
        "corpus $corpus inputs, ${status[$t]}"
done

printf '\n==== fuzz summary (%s s per target) ====\n' "$seconds"
pass=0
for t in "${targets[@]}"; do
    printf '%-12s %12s executions %8s/s  %s\n' "$t" "${execs[$t]:-?}" "${rate[$t]:-?}" \
        "${status[$t]:-not run}"
    [ "${status[$t]:-}" = "no finding" ] && pass=$((pass + 1))
done
echo "fuzz: $pass passed, $((${#targets[@]} - pass)) failed"
exit $failed
