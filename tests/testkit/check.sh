#!/usr/bin/env bash
# Checks the testing jar as an app's build uses it: an app's JUnit 5 suite (src/ here, outside
# the build tree) compiled and run with nothing but the jar and JUnit on the class path (no
# java.library.path, no build folder) under -Xcheck:jni passes; the natives' private folder is
# gone once the JVM has exited; the classes are Java 8's; the host library exports what it
# always did, for Linux x86_64 and aarch64; another platform is told what the jar supports and
# the suite skips there; a noexec temporary folder is named; and the same suite fails on a jar
# whose kit answers wrongly (a fault planted in the kit's bridge).
#
#   bash tests/testkit/check.sh [BUILD_DIR]    (after tools/testing-jar.sh; default build/)
set -uo pipefail
cd "$(dirname "$0")/../.."
here=tests/testkit
dir=${1:-build}
jar=$(ls "$dir"/IdentityCardUart-testing-*.jar 2>/dev/null | head -1)
junit=/usr/share/java/junit-platform-console-standalone.jar
[ -f "$jar" ] || { echo "no testing jar in $dir: run tools/testing-jar.sh" >&2; exit 1; }
[ -f "$junit" ] || { echo "no JUnit 5 console launcher ($junit): install junit5" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
finding() {
    echo "FAIL: $*" >&2
    status=1
}

# The app's suite, compiled against the jar alone.
find "$here/src" -name '*.java' -print0 |
    xargs -0 javac -encoding UTF-8 -Xlint:all,-try -Werror -cp "$jar:$junit" -d "$work/classes" ||
    exit 1

# run_suite JAR LOG: the suite on that jar, with a temporary folder of its own.
run_suite() {
    mkdir -p "$work/tmp-$2"
    bash tests/java/run_junit.sh --java java --launcher "$junit" --classes "$work/classes:$1" \
        --library-path '' --log "$work/$2.log" --jvm "-Djava.io.tmpdir=$work/tmp-$2" \
        -- --select-package com.example.cardapp >/dev/null
}

if run_suite "$jar" good; then
    grep -E '^\[ +[0-9]+ tests (successful|failed) +\]' "$work/good.log"
else
    cat "$work/good.log" >&2
    finding "the app's suite failed on $jar"
fi
left=$(ls -A "$work/tmp-good")
[ -z "$left" ] || finding "the extracted natives were left behind: $left"

# Every class is Java 8's (major version 52).
mkdir -p "$work/unpacked"
(cd "$work/unpacked" && jar --extract --file "$OLDPWD/$jar")
while IFS= read -r -d '' class; do
    major=$(od -An -j6 -N2 -tu1 "$class" | awk '{ print $1 * 256 + $2 }')
    [ "$major" = 52 ] || finding "${class#"$work/unpacked/"} is class version $major, not 52"
done < <(find "$work/unpacked" -name '*.class' -print0)
for platform in "linux-x86_64:Advanced Micro Devices X86-64" "linux-aarch64:AArch64"; do
    natives=$work/unpacked/native/${platform%%:*}
    for lib in libIdentityCardUart.so libIdentityCardUartSim.so liblog.so.0 libraries.txt; do
        [ -f "$natives/$lib" ] || finding "the jar has no ${platform%%:*}/$lib"
    done
    for lib in "$natives"/*.so*; do
        machine=$(readelf -h "$lib" | sed -n 's/^ *Machine: *//p')
        [ "$machine" = "${platform#*:}" ] ||
            finding "${platform%%:*}/$(basename "$lib") is for '$machine', not ${platform#*:}"
    done
    bash tests/check_exports.sh "$natives/libIdentityCardUart.so" libIdentityCardUart.map >/dev/null ||
        finding "the jar's ${platform%%:*} libIdentityCardUart.so exports other names than libIdentityCardUart.map"
    runpath=$(objdump -p "$natives/libIdentityCardUart.so" | awk '$1 == "RUNPATH" { print $2 }')
    [ "$runpath" = '$ORIGIN' ] || finding "the jar's ${platform%%:*} library searches '$runpath', not \$ORIGIN"
done
tr -d '\r\n ' <"$work/unpacked/META-INF/MANIFEST.MF" |
    grep -q 'Native-Platform:Linuxx86_64,glibc[0-9.]*orlater,libstdc++withGLIBCXX_[0-9.]*;Linuxaarch64,glibc[0-9.]*orlater' ||
    finding "the manifest states no glibc for each platform"

# Another platform: the kit says it does not run there, and which ones it runs on; the suite's
# tests that ask skip there, and none fails.
probe=$(java -Dos.name=Windows -Dos.arch=amd64 -cp "$work/classes:$jar" \
    com.example.cardapp.PlatformProbe 2>&1)
expected="supported: false
the simulated reader runs on Linux x86_64 and Linux aarch64 JVMs only, not on Windows amd64 (assumeTrue(SimulatedReader.isSupported()) skips a test there)"
[ "$probe" = "$expected" ] || finding "on another platform: '$probe'"
mkdir -p "$work/tmp-windows"
bash tests/java/run_junit.sh --java java --launcher "$junit" --classes "$work/classes:$jar" \
    --library-path '' --log "$work/windows.log" \
    --jvm "-Djava.io.tmpdir=$work/tmp-windows" --jvm -Dos.name=Windows --jvm -Dos.arch=amd64 \
    -- --select-class com.example.cardapp.KitAnswersTest >/dev/null
grep -qE '^\[ +[1-9][0-9]* tests aborted +\]' "$work/windows.log" &&
    grep -qE '^\[ +0 tests failed +\]' "$work/windows.log" ||
    { cat "$work/windows.log" >&2; finding "on another platform the suite did not skip"; }

# A temporary folder mounted noexec: the kit names it and the property that picks another. As
# root only, in a mount namespace of its own.
if [ "$(id -u)" -eq 0 ] && unshare -m true 2>/dev/null; then
    mkdir -p "$work/noexec"
    probe=$(unshare -m bash -c 'mount -t tmpfs -o noexec tmpfs "$1" && shift &&
        java -Djava.io.tmpdir="$0" -cp "$1" com.example.cardapp.PlatformProbe' \
        "$work/noexec" "$work/noexec" "$work/classes:$jar" 2>&1)
    echo "$probe" | grep -q "^libIdentityCardUartSim.so: cannot be loaded from $work/noexec/idcarduart-[0-9a-f]*: $work/noexec is mounted noexec. Set the java.io.tmpdir property" ||
        finding "from a noexec folder: '$probe'"
else
    echo "the noexec folder case needs root and unshare: left out"
fi

# The planted fault: the kit's bridge drops the last byte of every answer.
cmake --build "$dir" --target IdentityCardUartSim_planted >/dev/null || exit 1
mkdir -p "$work/planted/native/linux-x86_64"
cp "$jar" "$work/planted.jar"
cp "$(find "$dir/sim/jni/planted" -name libIdentityCardUartSim.so)" \
    "$work/planted/native/linux-x86_64/"
jar --update --file "$work/planted.jar" -C "$work/planted" native
if run_suite "$work/planted.jar" planted; then
    finding "the app's suite passed on a kit that answers one byte short"
elif ! grep -qE '^\[ +[1-9][0-9]* tests failed +\]' "$work/planted.log"; then
    cat "$work/planted.log" >&2
    finding "the suite on the planted fault did not fail by its tests"
else
    echo "with the planted fault: $(grep -E '^\[ +[0-9]+ tests failed' "$work/planted.log")"
fi
[ $status -eq 0 ] && echo "testing jar checked: $jar"
exit $status
