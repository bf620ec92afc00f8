#!/usr/bin/env bash
# Makes build/IdentityCardUart-testing-VERSION.jar, the jar an app's desktop JUnit tests use:
# the library's Java classes and the test kit (java/testing/) as Java 8 class files, and under
# native/linux-x86_64/ and native/linux-aarch64/ the host libIdentityCardUart.so, the kit's
# libIdentityCardUartSim.so and the Android log library the first needs (found beside it
# through $ORIGIN), with libraries.txt naming them. The aarch64 ones are cross-built with
# Debian's g++-aarch64-linux-gnu in BUILD_DIR/jar-aarch64/. Its manifest states the oldest glibc
# and the libstdc++ symbol version the libraries need.
#
#   bash tools/testing-jar.sh [BUILD_DIR]     (default build/, configured and built as needed)
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/deps.sh
idcard_ensure_packages "${IDCARD_BUILD_PACKAGES[@]}" chrpath binutils g++-aarch64-linux-gnu \
    binutils-aarch64-linux-gnu

dir=${1:-build}
[ -f "$dir/CMakeCache.txt" ] || cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$dir" --target IdentityCardUart IdentityCardUartSim -j "$(nproc)"
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$dir/CMakeCache.txt")

# The same libraries for aarch64: only what the jar holds is built there.
arm=$dir/jar-aarch64
mkdir -p "$arm"
arm_args=$(idcard_target_liblog aarch64-linux-gnu arm64 "$arm") || exit 1
# shellcheck disable=SC2086 # the arguments are words
cmake -S . -B "$arm" -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchain-aarch64-linux-gnu.cmake" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DIDCARD_TESTS=OFF -DIDCARD_BENCH=OFF -DIDCARD_TOOLS=ON \
    $arm_args >"$arm/configure.log" || { cat "$arm/configure.log" >&2; exit 1; }
cmake --build "$arm" --target IdentityCardUart IdentityCardUartSim -j "$(nproc)"

stage=$dir/testing-jar
rm -rf "$stage"
mkdir -p "$stage/classes"

# The library's own classes and the kit's; nothing else is on the class path.
find java/com java/testing -name '*.java' -print0 |
    xargs -0 javac --release 8 -Xlint:all,-options -Werror -encoding UTF-8 -d "$stage/classes"

# stage_natives PLATFORM BUILD TOOLS_PREFIX LOADER: the libraries of one build, without their
# debugging sections, in native/PLATFORM/ with the list of them. The host library looks for
# liblog beside itself first: its search path ($ORIGIN) replaces the build's, which is longer.
# Only what the system gives every Linux machine of that processor may be left for it to find.
stage_natives() {
    local platform=$1 build=$2 tools=$3 loader=$4 lib needed
    local natives=$stage/files/native/$platform
    local sim liblog soname
    mkdir -p "$natives"
    sim=$(find "$build/sim/jni" -name libIdentityCardUartSim.so -not -path '*/planted/*' | head -1)
    liblog=$(sed -n 's/^IDCARD_LIBLOG:FILEPATH=//p' "$build/CMakeCache.txt")
    "${tools}strip" --strip-debug -o "$natives/libIdentityCardUart.so" "$build/libIdentityCardUart.so"
    chrpath -r '$ORIGIN' "$natives/libIdentityCardUart.so" >/dev/null
    "${tools}strip" --strip-unneeded -o "$natives/libIdentityCardUartSim.so" "$sim"
    soname=$("${tools}objdump" -p "$liblog" | awk '$1 == "SONAME" { print $2 }')
    cp "$(readlink -f "$liblog")" "$natives/$soname"
    for lib in "$natives"/*.so*; do
        for needed in $("${tools}objdump" -p "$lib" | awk '$1 == "NEEDED" { print $2 }'); do
            case "$needed" in
            libc.so.6 | libm.so.6 | libdl.so.2 | libpthread.so.0 | "$loader" | \
                libstdc++.so.6 | libgcc_s.so.1) ;;
            *) [ -f "$natives/$needed" ] ||
                { echo "testing-jar: $platform/$(basename "$lib") needs $needed, which the jar lacks" >&2; exit 1; } ;;
            esac
        done
    done
    (cd "$natives" && ls) >"$stage/libraries.txt"
    mv "$stage/libraries.txt" "$natives/"
}
stage_natives linux-x86_64 "$dir" "" ld-linux-x86-64.so.2
stage_natives linux-aarch64 "$arm" aarch64-linux-gnu- ld-linux-aarch64.so.1

# needs PLATFORM SYMBOL-PREFIX: the newest version of the prefix the platform's libraries ask.
needs() {
    objdump -T "$stage/files/native/$1"/*.so* | grep -o "$2[0-9.]*" | sed "s/^$2//" | sort -uV |
        tail -1
}
glibc=$(needs linux-x86_64 GLIBC_)
glibcxx=GLIBCXX_$(needs linux-x86_64 GLIBCXX_)
arm_glibc=$(needs linux-aarch64 GLIBC_)
arm_glibcxx=GLIBCXX_$(needs linux-aarch64 GLIBCXX_)
cat >"$stage/manifest.txt" <<EOF
Implementation-Title: IdentityCardUart testing
Implementation-Version: $version
Native-Platform: Linux x86_64, glibc $glibc or later, libstdc++ with $glibcxx; Linux aarch64, glibc $arm_glibc or later, libstdc++ with $arm_glibcxx
EOF
jar_file=$dir/IdentityCardUart-testing-$version.jar
rm -f "$jar_file"
jar --create --file "$jar_file" --manifest "$stage/manifest.txt" \
    -C "$stage/classes" . -C "$stage/files" native
echo "$jar_file: Java 8 classes, natives for Linux x86_64 with glibc $glibc or later and a libstdc++ with $glibcxx, and for Linux aarch64 with glibc $arm_glibc and $arm_glibcxx"
