#!/usr/bin/env bash
# Builds libIdentityCardUart.so for the ABIs at the API level of tools/android/facts.txt through
# the project's CMakeLists.txt (its Android path) and packs
# build/android/IdentityCardUart-<version>.aar, its libraries stripped; the unstripped ones, for
# symbolizing a crash report, in build/android/symbols/<abi>/.
#
#   bash tools/android.sh
#
# With ANDROID_NDK_HOME (or ANDROID_NDK_ROOT) set it builds with that NDK's own CMake toolchain
# file. Without, it builds with Debian's clang and lld (cmake/android-toolchain.cmake) over a
# sysroot assembled from Android's platform files (tools/android/sysroot.sh): the folder named by
# IDCARD_ANDROID_PLATFORM, else the repository's own (tools/android/platform/files.tar.xz). Such an AAR is for
# checking (tests/android_check.sh checks either); build the one you ship with an NDK.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)
source tools/deps.sh
source tools/android/abis.sh

api=$IDCARD_ANDROID_API
out=build/android
ndk=${ANDROID_NDK_HOME:-${ANDROID_NDK_ROOT:-}}

idcard_ensure_packages "${IDCARD_ANDROID_PACKAGES[@]}"
# Libraries of this machine have no place on an Android link line.
unset LIBRARY_PATH CPATH C_INCLUDE_PATH CPLUS_INCLUDE_PATH

# The platform files: the folder IDCARD_ANDROID_PLATFORM names, else the repository's own.
platform_folder() {
    local dir=${IDCARD_ANDROID_PLATFORM:-}
    if [ -z "$dir" ]; then
        # The repository's own, kept as one archive (files.tar.xz), unpacked once per build.
        dir=$out/platform
        if [ ! -d "$dir/bionic" ]; then
            rm -rf "$dir" && mkdir -p "$dir" &&
                tar -xJf "$repo/tools/android/platform/files.tar.xz" -C "$dir" || return 1
        fi
    fi
    if [ -d "$dir/bionic" ]; then
        (cd "$dir" && pwd)
        return
    fi
    {
        echo "Android's platform files (bionic/, liblog/, jni/) are not in $dir."
        echo "Set IDCARD_ANDROID_PLATFORM to their folder, or set ANDROID_NDK_HOME to an NDK to"
        echo "build with it instead."
    } >&2
    return 1
}

mkdir -p "$out"
if [ -n "$ndk" ]; then
    strip=$ndk/toolchains/llvm/prebuilt/linux-x86_64/bin/llvm-strip
    toolchain=$ndk/build/cmake/android.toolchain.cmake
    [ -f "$toolchain" ] || { echo "$toolchain is missing: is $ndk an NDK?" >&2; exit 1; }
    echo "Building with the NDK in $ndk"
    toolchain_args=(-DCMAKE_TOOLCHAIN_FILE="$toolchain" -DANDROID_STL=c++_static)
else
    idcard_ensure_packages "${IDCARD_ANDROID_NO_NDK_PACKAGES[@]}"
    strip=llvm-strip
    platform=$(platform_folder)
    echo "Building without an NDK, from $platform (for checking; ship an AAR built with an NDK)"
    # The C++ headers of the libc++ that belongs to this clang (libc++-dev's own choice).
    llvm=$(clang -dumpversion | cut -d. -f1)
    libcxx=$(idcard_unpacked_package "libc++-$llvm-dev")/usr/lib/llvm-$llvm/include/c++/v1
    libgcc_arm=$(idcard_unpacked_package "$IDCARD_ANDROID_LIBGCC_ARM_PACKAGE")
    libgcc_arm=$libgcc_arm/usr/lib/gcc-cross/arm-linux-gnueabi/$IDCARD_ANDROID_GCC/libgcc.a
    [ -f "$libcxx/__config" ] || { echo "no libc++ headers in $libcxx" >&2; exit 1; }
    [ -f "$libgcc_arm" ] || { echo "no libgcc.a at $libgcc_arm" >&2; exit 1; }
    bash tools/android/sysroot.sh "$platform" "$libcxx" "$libgcc_arm" "$repo/$out/sysroot" "$api"
    toolchain_args=(-DCMAKE_TOOLCHAIN_FILE="$repo/cmake/android-toolchain.cmake"
        -DIDCARD_ANDROID_SYSROOT="$repo/$out/sysroot" -DANDROID_STL=c++_static)
fi

for abi in "${IDCARD_ANDROID_ABIS[@]}"; do
    echo "== $abi"
    rm -rf "${out:?}/$abi"
    cmake -S . -B "$out/$abi" "${toolchain_args[@]}" -DANDROID_ABI="$abi" \
        -DANDROID_PLATFORM="android-$api" -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$out/$abi.log" ||
        { cat "$out/$abi.log"; exit 1; }
    cmake --build "$out/$abi" --target IdentityCardUart -j "$(nproc)"
done
cache=$out/${IDCARD_ANDROID_ABIS[0]}/CMakeCache.txt
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$cache")

# The AAR, as the Android Gradle plugin packs a library module.
aar=$out/aar
rm -rf "$aar"
mkdir -p "$aar/classes"
sed "s/@API@/$api/" tools/android/AndroidManifest.xml >"$aar/AndroidManifest.xml"
cp tools/android/proguard.txt "$aar/"
: >"$aar/R.txt"
find java/com -name '*.java' -print0 | xargs -0 javac --release 8 -Xlint:-options -d "$aar/classes"
jar --create --file "$aar/classes.jar" -C "$aar/classes" .
rm -rf "$aar/classes"
# The libraries go in stripped, as an app ships them; the unstripped ones, whose symbols and
# debug information symbolize a crash report from the field, are kept beside the AAR with the
# same build ID.
rm -rf "$out/symbols"/*/libIdentityCardUart.so
for abi in "${IDCARD_ANDROID_ABIS[@]}"; do
    mkdir -p "$aar/jni/$abi" "$out/symbols/$abi"
    cp "$out/$abi/libIdentityCardUart.so" "$out/symbols/$abi/"
    "$strip" --strip-unneeded -o "$aar/jni/$abi/libIdentityCardUart.so" \
        "$out/$abi/libIdentityCardUart.so"
done
file=$out/IdentityCardUart-$version.aar
rm -f "$file"
(cd "$aar" && jar --create --no-manifest --file "$repo/$file" .)
echo "$file"
