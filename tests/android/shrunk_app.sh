#!/usr/bin/env bash
# The AAR in an app that a shrinker has been over, as an app's release build leaves it: the small
# app of tests/android/shrunk_app/, compiled with `javac --release 8` against the AAR's
# classes.jar, shrunk, optimised and obfuscated by ProGuard (Debian's proguard-cli, which reads
# the rules R8 does) with only the AAR's proguard.txt and a keep on the app's main, then run on
# this machine's JVM under -Xcheck:jni with the host build's library, against the simulated
# reader: every way into the native code. Then each keep rule of proguard.txt, and each member
# line of a rule, is left out in turn: the app must fail without it. The rules the documents
# give an app that builds the library itself ("-keep ..." lines) must be the AAR's.
#
#   bash tests/android/shrunk_app.sh [AAR [BUILD_DIR]]
#
# AAR: by default the one tools/android.sh packed; BUILD_DIR: the host build (build/) with the
# library, the simulated reader and the sample decoder. serialOpen runs in a private mount
# namespace with a pseudo-terminal over /dev/ttyS0 (tests/java/with_pty_as_ttyS0.sh), or is
# skipped where none can be made.
set -euo pipefail
cd "$(dirname "$0")/../.."
source tools/deps.sh
idcard_ensure_packages "${IDCARD_SHRUNK_APP_PACKAGES[@]}"
source tests/java/jni_check.sh

aar=${1:-$(ls build/android/IdentityCardUart-*.aar 2>/dev/null | head -1)}
build=$(cd "${2:-build}" && pwd)
[ -f "$aar" ] || { echo "no AAR (${aar:-build/android/IdentityCardUart-*.aar}): run tools/android.sh" >&2; exit 1; }
aar=$(readlink -f "$aar")
simreader=$build/sim/idcard-simreader
decoder=$build/tools/libsample_decoder.so
for need in "$build/libIdentityCardUart.so" "$simreader" "$decoder"; do
    [ -f "$need" ] || { echo "no $need: build the host library first (bash tools/test.sh)" >&2; exit 1; }
done
javac=$(readlink -f "$(command -v javac)")
jdk=$(dirname "$(dirname "$javac")")
main=com.example.shrunk.ShrunkApp

work=$(mktemp -d)
stalled_pid=
cleanup() {
    [ -n "$stalled_pid" ] && kill "$stalled_pid" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT
jvm=(java -Xcheck:jni -Djava.library.path="$build" -cp "$work/shrunk.jar" "$main")

# ---- The app, against the AAR's classes only ----------------------------------------------
(cd "$work" && jar --extract --file "$aar" classes.jar proguard.txt)
python3 tests/android/java8_library.py "$jdk/lib/ct.sym" "$work/java8.jar" >/dev/null
mkdir "$work/app"
javac --release 8 -Xlint:all -Xlint:-options -Werror -cp "$work/classes.jar" -d "$work/app" \
    $(find tests/android/shrunk_app -name '*.java')
jar --create --file "$work/app.jar" -C "$work/app" .

# A terminal nobody reads: a long command never drains into it.
coproc STALLED {
    exec python3 -c 'import os, sys
master, slave = os.openpty()
print(os.ttyname(slave), flush=True)
sys.stdin.read()'
}
stalled_pid=$STALLED_PID
read -r -t 10 stalled <&"${STALLED[0]}"
[ -c "$stalled" ] || { echo "no stalled terminal: $stalled" >&2; exit 1; }

# shrink RULES OUT_JAR: ProGuard over the app and the AAR's classes with RULES.
shrink() {
    cat >"$work/shrink.pro" <<EOF
-injars $work/app.jar
-injars $work/classes.jar(!META-INF/**)
-outjars $2
-libraryjars $work/java8.jar
-optimizationpasses 5
-include $1
-keep public class $main { public static void main(java.lang.String[]); }
EOF
    rm -f "$2"
    proguard @"$work/shrink.pro" >"$work/proguard.log" 2>&1 ||
        { cat "$work/proguard.log" >&2; return 2; }
}

# run_app COMMAND...: appends the run's output to $work/app.log; 0 when every check passed.
run_app() {
    local status=0
    timeout 120 "$@" >"$work/run.log" 2>&1 || status=$?
    if grep -E "$IDCARD_JNI_WARNINGS" "$work/run.log" >/dev/null; then
        echo "-Xcheck:jni reported JNI problems" >>"$work/run.log"
        status=1
    fi
    cat "$work/run.log" >>"$work/app.log"
    return $status
}

# Every way in, with RULES. 0: all passed; 77: passed, but the /dev/ttyS0 part was skipped;
# 1: a check failed; 2: ProGuard refused the rules.
app_passes() {
    local status=0
    : >"$work/app.log"
    shrink "$1" "$work/shrunk.jar" || return 2
    run_app "${jvm[@]}" reader "$simreader" "$decoder" "$stalled" || return 1
    run_app bash tests/java/with_pty_as_ttyS0.sh "$simreader" -- "${jvm[@]}" ttyS0 || status=$?
    [ $status -eq 0 ] || [ $status -eq 77 ] || return 1
    return $status
}

# ---- With the AAR's rules -----------------------------------------------------------------
status=0
app_passes "$work/proguard.txt" || status=$?
cat "$work/app.log"
case $status in
    0) ;;
    77) echo "shrunk app: serialOpen skipped (no private mount namespace with /dev/ttyS0 here)" ;;
    *) echo "shrunk app: FAILED with the AAR's proguard.txt" >&2; exit 1 ;;
esac
# The shrinker did its work: the library's own classes are renamed.
jar --list --file "$work/shrunk.jar" >"$work/shrunk.list"
if grep -q ReaderCleaner "$work/shrunk.list"; then
    echo "shrunk app: the shrinker renamed nothing (ReaderCleaner is still there)" >&2
    exit 1
fi
echo "shrunk app: every check passed ($(grep -c '\.class$' "$work/shrunk.list") classes left)"

# ---- The rules the documents tell an app without the AAR to write are the AAR's -------------
# (each rule on one line, spaces collapsed)
one_line_rules() {
    awk '/^[[:space:]]*#/ || !NF { next }
        /^-/ && rule != "" { print rule; rule = "" }
        { rule = rule " " $0 }
        /}/ { print rule; rule = "" }
        END { if (rule != "") print rule }' "$@" | tr -s ' \t' ' ' | sed 's/^ //; s/ $//'
}
one_line_rules "$work/proguard.txt" >"$work/rules.one"
documented=0
while read -r rule; do
    documented=$((documented + 1))
    grep -qxF -- "$rule" "$work/rules.one" ||
        { echo "shrunk app: a documented rule is not the AAR's: $rule" >&2; exit 1; }
done < <(grep -h '^-keep' README.md docs/*.md | one_line_rules)
echo "shrunk app: the $documented rules the documents give are the AAR's"

# ---- Each rule, and each member line of a rule, left out ----------------------------------
mapfile -t lines <"$work/proguard.txt"
plants=() # sed addresses
start=
for ((i = 0; i < ${#lines[@]}; i++)); do
    line=${lines[i]} n=$((i + 1))
    if [ -z "$start" ] && [[ $line == -* ]]; then
        if [[ $line == *'{'* ]] && [[ $line != *'}'* ]]; then
            start=$n
        else
            plants+=("$n,$n")
        fi
    elif [ -n "$start" ]; then
        if [[ $line == *'}'* ]]; then
            plants+=("$start,$n")
            start=
        elif [[ $line =~ [^[:space:]] ]] && [[ $line != *'#'* ]]; then
            plants+=("$n,$n")
        fi
    fi
done
caught=0 missed=0
for range in "${plants[@]}"; do
    first=${lines[$((${range%,*} - 1))]}
    what="rule \"$first\""
    [ "${range%,*}" = "${range#*,}" ] && [[ $first != -* ]] && what="member line \"${first#"${first%%[![:space:]]*}"}\""
    sed "${range}d" "$work/proguard.txt" >"$work/planted.txt"
    set +e
    app_passes "$work/planted.txt"
    planted=$?
    set -e
    if [ $planted -eq 2 ]; then
        echo "without the $what: ProGuard refused the rules" >&2
        exit 1
    elif [ $planted -eq 0 ] || [ $planted -eq 77 ]; then
        echo "without the $what: MISSED, the shrunk app still passed" >&2
        missed=$((missed + 1))
    else
        echo "without the $what: caught ($(grep -m1 '^FAILED\|Exception\|Error' "$work/app.log" || tail -1 "$work/app.log"))"
        caught=$((caught + 1))
    fi
done
echo "shrunk app: $caught planted missing rules caught, $missed missed"
[ $missed -eq 0 ]
