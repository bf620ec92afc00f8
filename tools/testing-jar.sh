#!/usr/bin/env bash
# Makes build/IdentityCardUart-testing-VERSION.jar, the jar an app's desktop JUnit tests use:
# the library's Java classes and the test kit (java/testing/) as Java 8 class files, and under
# native/linux-x86_64/ the host libIdentityCardUart.so, the kit's libIdentityCardUartSim.so and
# the Android log library the first needs (found beside it through $ORIGIN), with
# libraries.txt naming them. Its manifest states the oldest glibc and the libstdc++ symbol
# version the libraries need.
#
#   bash tools/testing-jar.sh [BUILD_DIR]     (default build/, configured and built as needed)
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/deps.sh
idcard_ensure_packages "${IDCARD_BUILD_PACKAGES[@]}" chrpath binutils

dir=${1:-build}
[ -f "$dir/CMakeCache.txt" ] || cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$dir" --target IdentityCardUart IdentityCardUartSim -j "$(nproc)"
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$dir/CMakeCache.txt")
liblog=$(sed -n 's/^IDCARD_LIBLOG:FILEPATH=//p' "$dir/CMakeCache.txt")
sim=$(find "$dir/sim/jni" -name libIdentityCardUartSim.so | head -1)

stage=$dir/testing-jar
rm -rf "$stage"
natives=$stage/files/native/linux-x86_64
mkdir -p "$stage/classes" "$natives"

# The library's own classes and the kit's; nothing else is on the class path.
find java/com java/testing -name '*.java' -print0 |
    xargs -0 javac --release 8 -Xlint:all,-options -Werror -encoding UTF-8 -d "$stage/classes"

# The libraries, without their debugging sections. The host library looks for liblog beside
# itself first: its search path ($ORIGIN) replaces the build's, which is longer.
strip --strip-debug -o "$natives/libIdentityCardUart.so" "$dir/libIdentityCardUart.so"
chrpath -r '$ORIGIN' "$natives/libIdentityCardUart.so" >/dev/null
strip --strip-unneeded -o "$natives/libIdentityCardUartSim.so" "$sim"
soname=$(objdump -p "$liblog" | awk '$1 == "SONAME" { print $2 }')
cp "$(readlink -f "$liblog")" "$natives/$soname"
# Only what the system gives every Linux x86_64 machine may be left for it to find.
for lib in "$natives"/*.so*; do
    for needed in $(objdump -p "$lib" | awk '$1 == "NEEDED" { print $2 }'); do
        case "$needed" in
        libc.so.6 | libm.so.6 | libdl.so.2 | libpthread.so.0 | ld-linux-x86-64.so.2 | \
            libstdc++.so.6 | libgcc_s.so.1) ;;
        *) [ -f "$natives/$needed" ] ||
            { echo "testing-jar: $(basename "$lib") needs $needed, which the jar lacks" >&2; exit 1; } ;;
        esac
    done
done
(cd "$natives" && ls) >"$stage/libraries.txt"
mv "$stage/libraries.txt" "$natives/"

glibc=$(objdump -T "$natives"/*.so* | grep -o 'GLIBC_[0-9.]*' | sed 's/GLIBC_//' | sort -uV | tail -1)
glibcxx=$(objdump -T "$natives"/*.so* | grep -o 'GLIBCXX_[0-9.]*' | sort -uV | tail -1)
cat >"$stage/manifest.txt" <<EOF
Implementation-Title: IdentityCardUart testing
Implementation-Version: $version
Native-Platform: Linux x86_64, glibc $glibc or later, libstdc++ with $glibcxx
EOF
jar_file=$dir/IdentityCardUart-testing-$version.jar
rm -f "$jar_file"
jar --create --file "$jar_file" --manifest "$stage/manifest.txt" \
    -C "$stage/classes" . -C "$stage/files" native
echo "$jar_file: Java 8 classes, natives for Linux x86_64 with glibc $glibc or later and a libstdc++ with $glibcxx"
