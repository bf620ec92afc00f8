#!/usr/bin/env bash
# The project's soak (tests/soak/): the C names, IdCardReader and the fixed entry on many
# pseudo-terminals at once, each exchange under a fault drawn from a seeded stream, every outcome
# held to the contract, memory, descriptors and threads held flat.
#
#   bash tools/soak.sh [--seconds N] [--seed S] [--lines N] [--only c|java]
#       a run of N seconds (600), on N lines of the C names (a process each) and N of the Java
#       entries (24); a new seed unless one is given
#   bash tools/soak.sh --seed S --replay c:LINE:EXCHANGE | java:LINE:EXCHANGE
#       one exchange of a run again, as a mismatch line names it
#   bash tools/soak.sh --plant NAME [--seconds N]
#       a throwaway copy of the tree with a fault planted in the library (tests/soak/plants/NAME.patch:
#       last-byte-dropped, reason-swapped, descriptor-leaked), built in build-plant/NAME/, and a
#       soak of N seconds (90) on it, which must fail; status 0 when it did
#
# --build DIR takes another build folder (build), --source DIR another tree for it (.). Status 0
# when the soak passed (for --plant: when it failed), 1 otherwise.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=
seed=
lines=24
only=
replay=
plant=
build=build
source=.
usage() {
    sed -n '2,17p' "$0" | sed 's/^# \{0,1\}//' >&2
    exit 2
}
while [ $# -gt 0 ]; do
    case "$1" in
        --seconds) seconds=$2; shift 2 ;;
        --seed) seed=$2; shift 2 ;;
        --lines) lines=$2; shift 2 ;;
        --only) only=$2; shift 2 ;;
        --replay) replay=$2; shift 2 ;;
        --plant) plant=$2; shift 2 ;;
        --build) build=$2; shift 2 ;;
        --source) source=$2; shift 2 ;;
        *) usage ;;
    esac
done
case "$only" in "" | c | java) ;; *) usage ;; esac

# Builds the soak's programs in $1 (configured from $2).
build_soak() {
    cmake -S "$2" -B "$1" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build "$1" -j "$(nproc)" --target idcard-soak idcard_soak_java >/dev/null
}

if [ -n "$plant" ]; then
    patch_file=tests/soak/plants/$plant.patch
    [ -f "$patch_file" ] || { echo "tools/soak.sh: no plant $plant (tests/soak/plants/)" >&2; exit 2; }
    dir=build-plant/$plant
    rm -rf "$dir"
    mkdir -p "$dir/src"
    git ls-files -z --cached --others --exclude-standard | tar --null -T - -cf - | tar -xf - -C "$dir/src"
    if ! patch -s -p1 -d "$dir/src" --forward <"$patch_file"; then
        echo "tools/soak.sh: $patch_file no longer applies to the library: mend the plant" >&2
        exit 1
    fi
    echo "soak with the fault $plant planted (build $dir/build):"
    build_soak "$dir/build" "$dir/src"
    set +e
    bash "$0" --build "$dir/build" --source "$dir/src" --seconds "${seconds:-90}" --lines 12 \
        ${seed:+--seed "$seed"} ${only:+--only "$only"} >"$dir/soak.log" 2>&1
    status=$?
    set -e
    # What caught it: the mismatches, resources past their bounds.
    grep 'MISMATCH\|grew past\|soak: seed\|passed\|FAILED' "$dir/soak.log" | head -20 || true
    caught=$(grep -c 'MISMATCH\|grew past' "$dir/soak.log" || true)
    if [ "$status" -ne 0 ] && [ "$caught" -gt 0 ]; then
        echo "tools/soak.sh: the planted fault $plant failed the soak ($caught lines name it): as it must"
        exit 0
    fi
    echo "tools/soak.sh: the planted fault $plant went unnoticed" >&2
    exit 1
fi

build_soak "$build" "$source"
c_soak=("$build/tests/idcard-soak")
read -r -a java_soak <"$build/tests/soak-java-command.txt"

if [ -n "$replay" ]; then
    [ -n "$seed" ] || { echo "tools/soak.sh: --replay needs the run's --seed" >&2; exit 2; }
    side=${replay%%:*}
    case "$side" in
        c) exec "${c_soak[@]}" --seed "$seed" --replay "${replay#*:}" ;;
        java) exec "${java_soak[@]}" --seed "$seed" --replay "${replay#*:}" ;;
        *) usage ;;
    esac
fi

seed=${seed:-$(( $(date +%s%N) % 1000000000000 ))}
args=(--seconds "${seconds:-600}" --seed "$seed" --lines "$lines")
echo "soak: seed $seed, ${seconds:-600} s, $lines lines each side"
pids=()
if [ "$only" != java ]; then
    "${c_soak[@]}" "${args[@]}" > >(sed -u 's/^/[c] /') 2>&1 &
    pids+=($!)
fi
if [ "$only" != c ]; then
    "${java_soak[@]}" "${args[@]}" > >(sed -u 's/^/[java] /') 2>&1 &
    pids+=($!)
fi
status=0
for pid in "${pids[@]}"; do wait "$pid" || status=1; done
exit "$status"
